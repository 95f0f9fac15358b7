/*
 * Chooses the release to offer from a catalog's list and turns a missing release, package or
 * version into an error the user can read. Selection filters by channel and platform key, then
 * keeps the highest version in a single pass. The require functions take the result of a lookup or
 * parse and pass on either its value or the message. No state is kept between calls.
 */
#include "platform/release_selection.hpp"

#include <algorithm>
#include <utility>

#include "product_config.hpp"

namespace halvoren {

namespace {

// The product ships for 64-bit Windows only; the key names that target, not the host.
constexpr std::string_view TARGET_OS = "windows";
constexpr std::string_view TARGET_ARCH = "x86_64";

}  // namespace

std::string platform_key() {
    std::string key(TARGET_OS);
    key += '-';
    key += TARGET_ARCH;
    return key;
}

std::optional<Release> select_release(const std::vector<Release>& releases,
                                      std::string_view channel) {
    const std::string key = platform_key();
    const bool admits_beta = channel == "beta";
    // Points into `releases`, so only the winner is copied, at the return.
    const Release* best = nullptr;
    // Empty both before the first candidate and when the best one has an unparsable version, which
    // is why the loop tests `best` for null instead.
    std::optional<Version> best_version;
    for (const Release& release : releases) {
        if ((release.channel != "stable" && !admits_beta) || !release.packages.contains(key)) {
            continue;
        }
        std::optional<Version> version = parse_version(release.version);
        // `<=` so that of equal candidates the later one wins.
        if (best == nullptr || compare_versions(best_version, version) <= 0) {
            best = &release;
            best_version = std::move(version);
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

Result<Release> require_release(std::optional<Release> release) {
    if (!release) {
        return std::unexpected(
            command_error("No hay una versión publicada para este sistema y canal."));
    }
    return std::move(*release);
}

Result<Package> require_platform_package(const Package* package) {
    if (package == nullptr) {
        return fail("Este sistema no es compatible con la publicación.");
    }
    return *package;
}

Result<Version> require_release_version(std::optional<Version> version) {
    if (!version) {
        return fail("La versión publicada no es válida.");
    }
    return std::move(*version);
}

std::optional<std::string> installed_version_label(std::string registry_version,
                                                   std::string_view release_version,
                                                   const Package& package) {
    const std::string_view expected =
        package.native_version ? std::string_view(*package.native_version) : release_version;
    if (registry_version == expected) {
        return std::string(release_version);
    }
    const std::optional<Version> version = parse_version(registry_version);
    if (!version) {
        return std::nullopt;
    }
    return format_version(*version);
}

bool keep_app(std::string_view id) {
    return std::ranges::find(product::RETIRED_APP_IDS, id) == product::RETIRED_APP_IDS.end();
}

}  // namespace halvoren
