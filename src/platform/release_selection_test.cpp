/*
 * Tests the choice of a release and the small conversions around it, mostly through tables of
 * inputs with the expected outcome. A helper builds releases whose notes act as labels, so a test
 * can tell which of several similar releases was chosen. The remaining tests cover the messages
 * for absent values, the version label for an installed application and the filter for retired
 * ids.
 */
#include "platform/release_selection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "product_config.hpp"

namespace halvoren {
namespace {

// Written out instead of taken from platform_key(), so the selection rows also fail if that key
// changes.
constexpr const char* windows = "windows-x86_64";

// A release with one package per key; the package's url tells releases apart in failures.
Release release(const char* version, const char* channel, std::vector<const char*> keys,
                const char* notes = "") {
    Release r{version, channel, notes, "2026-01-01", {}};
    for (const char* key : keys) {
        // operator[] creates the package entry on first use. An empty key list therefore leaves a
        // release with no packages, which the table uses as a case of its own.
        r.packages[key].url = std::string("https://example.com/") + version;
    }
    return r;
}

TEST(PlatformKey, IsTheProductTarget) { EXPECT_EQ(platform_key(), "windows-x86_64"); }

// Several rules are tried with the candidates in both orders, such as build metadata and
// unparsable versions, so that a result owed to position alone would show. Position decides only
// between equals: two releases "1.0.0" give the later, and so do two unparsable ones.
TEST(SelectRelease, ChoosesByChannelPlatformAndVersion) {
    const struct {
        const char* name;
        std::vector<Release> releases;
        const char* channel;
        // An empty value, written {} in the rows, means that no release may be chosen.
        std::optional<const char*> chosen;  // the chosen release's notes
    } cases[] = {
        {"beta user sees beta",
         {release("2.0.0-beta.1", "beta", {windows}, "b"),
          release("1.9.0", "stable", {windows}, "s")},
         "beta",
         "b"},
        {"stable user sees stable only",
         {release("2.0.0-beta.1", "beta", {windows}, "b"),
          release("1.9.0", "stable", {windows}, "s")},
         "stable",
         "s"},
        {"stable user, only beta releases", {release("2.0.0", "beta", {windows})}, "stable", {}},
        {"capitalised Beta admits stable only",
         {release("2.0.0", "beta", {windows}, "b"), release("1.0.0", "stable", {windows}, "s")},
         "Beta",
         "s"},
        {"padded beta admits stable only",
         {release("2.0.0", "beta", {windows}, "b"), release("1.0.0", "stable", {windows}, "s")},
         "beta ",
         "s"},
        {"unknown user channel admits stable only",
         {release("2.0.0", "beta", {windows}, "b"), release("1.0.0", "stable", {windows}, "s")},
         "",
         "s"},
        {"a release channel other than stable needs a beta user",
         {release("2.0.0", "nightly", {windows}, "n"), release("1.0.0", "stable", {windows}, "s")},
         "stable",
         "s"},
        {"numeric not text order",
         {release("1.10.0", "stable", {windows}, "10"), release("1.2.0", "stable", {windows}, "2")},
         "stable",
         "10"},
        {"release above its candidate",
         {release("1.0.0", "stable", {windows}, "final"),
          release("1.0.0-rc.1", "stable", {windows}, "rc")},
         "stable",
         "final"},
        {"same version: the later wins",
         {release("1.0.0", "stable", {windows}, "first"),
          release("1.0.0", "stable", {windows}, "second")},
         "stable",
         "second"},
        {"build metadata above none, listed first",
         {release("1.0.0+1", "stable", {windows}, "build"),
          release("1.0.0", "stable", {windows}, "plain")},
         "stable",
         "build"},
        {"build metadata above none, listed last",
         {release("1.0.0", "stable", {windows}, "plain"),
          release("1.0.0+1", "stable", {windows}, "build")},
         "stable",
         "build"},
        {"unparsable below a parsable one listed before",
         {release("0.0.1", "stable", {windows}, "ok"),
          release("v2.0.0", "stable", {windows}, "bad")},
         "stable",
         "ok"},
        {"unparsable below a parsable one listed after",
         {release("v2.0.0", "stable", {windows}, "bad"),
          release("0.0.1", "stable", {windows}, "ok")},
         "stable",
         "ok"},
        {"only unparsable: the last",
         {release("v2", "stable", {windows}, "first"), release("x", "stable", {windows}, "last")},
         "stable",
         "last"},
        {"newer release for other systems is passed over",
         {release("1.0.0", "stable", {"linux-x86_64", windows}, "old"),
          release("2.0.0", "stable", {"darwin-aarch64", "linux-x86_64", "windows-aarch64"}, "new")},
         "stable",
         "old"},
        {"key compared byte for byte",
         {release("2.0.0", "stable", {"Windows-x86_64", "windows-x86_64 "})},
         "stable",
         {}},
        {"no packages is never a candidate", {release("1.0.0", "stable", {})}, "beta", {}},
        {"no releases", {}, "stable", {}},
    };
    for (const auto& c : cases) {
        const std::optional<Release> chosen = select_release(c.releases, c.channel);
        if (!c.chosen) {
            EXPECT_EQ(chosen, std::nullopt) << c.name;
        } else {
            // Guards the dereference on the next line and ends the test if nothing was chosen.
            ASSERT_TRUE(chosen.has_value()) << c.name;
            // Notes are compared because the version cannot always identify the winner: in "same
            // version: the later wins" both releases are 1.0.0 and differ only in "first" and
            // "second".
            EXPECT_EQ(chosen->notes, *c.chosen) << c.name;
        }
    }
}

// The chosen release has a package for another system and an optional field set, so the comparison
// fails if selection keeps just the matching package or drops part of it.
TEST(SelectRelease, ReturnsAWholeCopy) {
    Release chosen = release("1.0.0", "stable", {"linux-x86_64", windows});
    chosen.packages[windows].native_version = "1.0.0.7";
    const std::vector<Release> releases = {release("0.9.0", "stable", {windows}), chosen};
    // An optional equals a plain value only when it holds one, so this also fails when nothing is
    // selected.
    EXPECT_EQ(select_release(releases, "stable"), chosen);
}

TEST(RequireRelease, TurnsNoneIntoMessages) {
    EXPECT_EQ(require_release(std::nullopt).error().message,
              "No hay una versión publicada para este sistema y canal.");
    EXPECT_EQ(require_release(release("1.0.0", "stable", {windows})).value().version, "1.0.0");

    EXPECT_EQ(require_platform_package(nullptr).error().message,
              "Este sistema no es compatible con la publicación.");
    Package package;
    package.url = "https://example.com/a.msi";
    EXPECT_EQ(require_platform_package(&package).value(), package);

    // The leading "v" keeps the text from parsing, so parse_version itself supplies the empty
    // optional that becomes the message.
    EXPECT_EQ(require_release_version(parse_version("v1.0.0")).error().message,
              "La versión publicada no es válida.");
    EXPECT_EQ(require_release_version(parse_version("1.0.0-rc.1")).value(),
              parse_version("1.0.0-rc.1"));
}

TEST(InstalledVersionLabel, PrefersTheReleaseWhenTheRegistryMatches) {
    Package native;
    native.native_version = "1.2.3.4";
    const Package plain;
    const struct {
        const char* registry;
        const char* release;
        // A reference, so the packages must be declared before the table and outlive it, as they
        // do in this test.
        const Package& package;
        std::optional<std::string> label;
    } cases[] = {
        {"1.2.3.4", "1.2.3", native, "1.2.3"},
        {"1.2.4", "1.2.3", native, "1.2.4"},
        {"1.2.3.5", "1.2.3", native, std::nullopt},
        {"1.2.3", "1.2.3", native, "1.2.3"},  // a version text of its own
        {"1.2.3", "1.2.3", plain, "1.2.3"},
        {"v1.2.3", "1.2.3", plain, std::nullopt},
        {"1.2.3 ", "1.2.3", plain, std::nullopt},
        {"2.0.0-rc.1+b.7", "1.2.3", plain, "2.0.0-rc.1+b.7"},
        {"1.2.3", "1.2.3+build", plain, "1.2.3"},
        {"7", "7", plain, "7"},  // equal to the release text, even unparsable
        {"", "", plain, ""},
        {"", "1.0.0", plain, std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make a trailing space visible in a failure, as in the "1.2.3 " row.
        EXPECT_EQ(installed_version_label(c.registry, c.release, c.package), c.label)
            << '"' << c.registry << "\" for " << c.release;
    }
}

// Each retired id is also changed slightly, by case, an added space and a lost first character,
// and every variant must be kept. This fails if the comparison ever becomes a prefix, trimmed or
// case-insensitive one.
TEST(KeepApp, DropsOnlyTheRetiredIds) {
    for (std::string_view id : product::RETIRED_APP_IDS) {
        EXPECT_FALSE(keep_app(id)) << id;
        std::string upper(id);
        for (char& c : upper) {
            // Changes ASCII letters only and does not depend on the locale, unlike std::toupper.
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        // Relies on each retired id having at least one lowercase letter; without one, `upper`
        // would equal the id and be dropped.
        EXPECT_TRUE(keep_app(upper)) << upper;
        EXPECT_TRUE(keep_app(std::string(id) + " ")) << id;
        // Needs a non-empty id, as substr(1) throws on an empty one. The shortened text must not
        // be a retired id itself.
        EXPECT_TRUE(keep_app(id.substr(1))) << id;
    }
    EXPECT_TRUE(keep_app(""));
    // Keeps the two product constants consistent: the pinned application must not appear in the
    // retired list.
    EXPECT_TRUE(keep_app(product::PINNED_APP_ID));
}

}  // namespace
}  // namespace halvoren
