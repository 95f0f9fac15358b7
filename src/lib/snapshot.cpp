#include "lib/snapshot.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "catalog/records.hpp"
#include "manager/probes.hpp"
#include "platform/package_checks.hpp"
#include "platform/release_selection.hpp"
#include "product_config.hpp"
#include "state/local_files.hpp"
#include "support/path_text.hpp"

namespace halvoren {
namespace {

auto has_id(std::string_view id) {
    return [id](const Application& app) { return app.id == id; };
}

// The version the registry shows for the application; none without a registry.
std::optional<std::string> registry_version(State& state, const Application& app,
                                            const Package& package) {
    if (state.services.uninstall_registry == nullptr) {
        return std::nullopt;
    }
    return find_registry_version(app, package, *state.services.uninstall_registry);
}

// Looks for one catalog application at its published place: refreshes the version of its first
// record, or records it as found. Anything missing on the way just means it is not found.
// The first record of each application id in the list, by position.
using FirstRecords = std::unordered_map<std::string, std::size_t>;

void find_installed(State& state, const Application& app, std::string_view channel,
                    const std::string& platform, std::vector<Installation>& list,
                    FirstRecords& first_records) {
    const std::optional<Release> release = select_release(app.releases, channel);
    if (!release) {
        return;
    }
    const auto package_entry = release->packages.find(platform);
    if (package_entry == release->packages.end()) {
        return;
    }
    const Package& package = package_entry->second;
    const Result<std::filesystem::path> path =
        resolve_install_path(state.apps_dir, package.executable);
    if (!path || look_at_file(*path) != FileLook::regular_file) {
        return;
    }
    std::optional<std::string> found_version = registry_version(state, app, package);
    std::optional<std::string> version;
    if (found_version) {
        version = installed_version_label(std::move(*found_version), release->version, package);
    }

    const auto record = first_records.find(app.id);
    if (record != first_records.end()) {
        if (found_version) {
            list[record->second].version = std::move(version);
        }
        return;
    }
    first_records.emplace(app.id, list.size());
    list.push_back(Installation{
        .app_id = app.id,
        .name = app.name,
        .version = std::move(version),
        .executable = path_to_utf8(*path),
        .kind = package.kind,
        .installed_at = 0,
        .managed = false,
        .uninstall_executable = std::nullopt,
        .product_code = package.product_code,
    });
}

// Shown for an installed application that the catalog does not list.
Application local_only_entry(const Installation& installation) {
    return Application{
        .id = installation.app_id,
        .name = installation.name.value_or(installation.app_id),
        .tagline = "Instalada en este equipo.",
        .description =
            "Esta aplicación sigue disponible localmente aunque ya no figure en el "
            "catálogo remoto.",
        .category = "Instaladas",
        .icon = "/brand/mark.svg",
        .accent = "#3b83f6",
        .web_url = std::nullopt,
        .status = "coming_soon",
        .releases = {},
    };
}

}  // namespace

FileLook classify_file_look(std::filesystem::file_status status, std::error_code error) {
    // Some libraries report a missing file with the type alone, others with an error as well.
    if (status.type() == std::filesystem::file_type::not_found ||
        error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::too_many_symbolic_link_levels) {
        return FileLook::gone;
    }
    if (error) {
        return FileLook::unknown;
    }
    return status.type() == std::filesystem::file_type::regular ? FileLook::regular_file
                                                                : FileLook::gone;
}

FileLook look_at_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return classify_file_look(status, error);
}

Result<Snapshot> build_snapshot(State& state, const Clock& clock) {
    // One lock at a time, in the order settings, catalog, installations, catalog, settings.
    const std::string channel =
        state.settings.with([](const Settings& settings) { return settings.channel; });
    const std::vector<Application> listed =
        state.catalog.with([](const Catalog& catalog) { return catalog.apps; });

    // The installations lock stays held across the file checks, the registry probe and the
    // write, so installs and uninstalls never write installations.json at the same time.
    Result<std::vector<Installation>> updated = state.installations.with(
        [&](std::vector<Installation>& list) -> Result<std::vector<Installation>> {
            // A record is only dropped when its file is certainly gone: a path that cannot be
            // examined right now keeps it.
            std::erase_if(list, [](const Installation& installation) {
                return look_at_file(path_from_utf8(installation.executable)) == FileLook::gone;
            });
            const std::string platform = platform_key();
            FirstRecords first_records;
            for (std::size_t i = 0; i < list.size(); ++i) {
                first_records.try_emplace(list[i].app_id, i);
            }
            for (const Application& app : listed) {
                find_installed(state, app, channel, platform, list, first_records);
            }
            // Written when its bytes change; a failure keeps the changes above in memory.
            HALVOREN_TRY(update_installations_file(state.data_dir / INSTALLATIONS_FILE, list));
            return list;
        });
    std::vector<Installation> installations = HALVOREN_TRY(std::move(updated));

    // The catalog again: it may have been replaced meanwhile, and this copy is the one shown.
    Catalog catalog = state.catalog.copy();
    if (std::ranges::none_of(catalog.apps, has_id(product::PINNED_APP_ID))) {
        const Catalog builtin = HALVOREN_TRY(builtin_catalog());
        for (const Application& app : builtin.apps) {
            if (app.id == product::PINNED_APP_ID) {
                catalog.apps.push_back(app);
            }
        }
    }
    // A set of the ids listed so far: a few hundred installations against a few hundred
    // applications would otherwise cost a comparison for every pair.
    std::unordered_set<std::string> listed_ids;
    for (const Application& app : catalog.apps) {
        listed_ids.insert(app.id);
    }
    for (const Installation& installation : installations) {
        if (listed_ids.insert(installation.app_id).second) {
            catalog.apps.push_back(local_only_entry(installation));
        }
    }
    std::erase_if(catalog.apps, [](const Application& app) { return !keep_app(app.id); });

    Snapshot snapshot{
        .catalog = std::move(catalog),
        .installations = std::move(installations),
        .settings = state.settings.copy(),
        .platform = platform_key(),
        .version = std::string(product::version),
        .catalog_trusted = state.catalog_trusted.load(),
        .catalog_expired = false,
        .api_url = state.config.api_base,
        .releases_url = state.config.catalog_base,
    };
    snapshot.catalog_expired =
        snapshot.catalog_trusted && unix_now(clock) >= snapshot.catalog.expires_at;
    return snapshot;
}

std::optional<std::string> snapshot_json_text(const Snapshot& snapshot) {
    using json::KeyOrder;
    // Roughly 1.4 KB an application and 400 bytes an installation.
    json::TextWriter out(
        json::TextWriter::Style::compact,
        1536 * snapshot.catalog.apps.size() + 512 * snapshot.installations.size() + 1024);
    // Members in byte order of their keys, as the page has always received them.
    out.begin_object();
    out.key("apiUrl");
    out.string(snapshot.api_url);
    out.key("catalog");
    write_catalog(out, snapshot.catalog, KeyOrder::sorted);
    out.key("catalogExpired");
    out.boolean(snapshot.catalog_expired);
    out.key("catalogTrusted");
    out.boolean(snapshot.catalog_trusted);
    out.key("installations");
    out.begin_array();
    for (const Installation& installation : snapshot.installations) {
        write_installation(out, installation, KeyOrder::sorted);
    }
    out.end_array();
    out.key("platform");
    out.string(snapshot.platform);
    out.key("releaseSigningConfigured");
    out.boolean(true);
    out.key("releasesUrl");
    out.string(snapshot.releases_url);
    out.key("selfUpdateConfigured");
    out.boolean(true);
    out.key("settings");
    write_settings(out, snapshot.settings, KeyOrder::sorted);
    out.key("version");
    out.string(snapshot.version);
    out.end_object();
    return std::move(out).take();
}

}  // namespace halvoren
