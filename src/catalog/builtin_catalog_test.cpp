/*
 * Holds the embedded catalog to its expected content and form. Most tests walk the parsed records
 * through one shared copy, while the text test compares the raw bytes with the source file and
 * checks the order of the members, which the records no longer show. The last test feeds faulty
 * texts to the same reader. A change to the catalog's rows therefore usually needs a change to the
 * lists and counts here.
 */
#include "catalog/builtin_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "builtin_catalog_text.hpp"
#include "product_config.hpp"
#include "support/link_policy.hpp"

namespace halvoren {
namespace {

using embedded::BUILTIN_CATALOG_TEXT;

// Parses once, on first use, and keeps the result for the tests that follow. If reading fails, the
// failure is reported in the test that called first and an empty catalog is returned, so loops
// over it simply do nothing.
const Catalog& catalog() {
    static const Catalog read = [] {
        auto result = builtin_catalog();
        // The message is evaluated only when the check fails, which matters because error() may
        // not be called on a result that holds a value.
        EXPECT_TRUE(result.has_value()) << result.error().message;
        return result.value_or(Catalog{});
    }();
    return read;
}

TEST(BuiltinCatalog, ReadsAsAnUntrustedCatalogWithoutReleases) {
    ASSERT_TRUE(builtin_catalog().has_value());
    EXPECT_EQ(catalog().schema_version, 1U);
    EXPECT_EQ(catalog().revision, 0U);
    EXPECT_EQ(catalog().generated_at, 0U);
    EXPECT_EQ(catalog().expires_at, 0U);
    for (const Application& app : catalog().apps) {
        EXPECT_TRUE(app.releases.empty()) << app.id;
    }
}

TEST(BuiltinCatalog, ListsTheFamilyInOrderWithThePinnedApplicationLast) {
    std::vector<std::string> ids;
    for (const Application& app : catalog().apps) {
        ids.push_back(app.id);
    }
    const std::vector<std::string> expected = {"telar",     "corrillo", "talonario", "clientela",
                                               "cuadrante", "pregon",   "arqueo",    "mostrador",
                                               "archivero", "catalejo", "ostrana"};
    EXPECT_EQ(ids, expected);
    // Has to be fatal: back() on an empty list is undefined.
    ASSERT_EQ(catalog().apps.size(), 11U);
    EXPECT_EQ(catalog().apps.back().id, product::PINNED_APP_ID);
}

TEST(BuiltinCatalog, IdentifiersAreWellFormedUniqueAndNotRetired) {
    // States the rule of is_valid_app_id a second time, independently of that function.
    // regex_match requires the whole identifier to fit, not just a part of it.
    const std::regex id_form("[a-z0-9-]{1,64}");
    std::set<std::string> seen;
    for (const Application& app : catalog().apps) {
        EXPECT_TRUE(std::regex_match(app.id, id_form)) << app.id;
        // insert reports false in `second` when the identifier is already in the set, which is how
        // a repeat is found.
        EXPECT_TRUE(seen.insert(app.id).second) << "repeated: " << app.id;
        EXPECT_EQ(std::ranges::find(product::RETIRED_APP_IDS, app.id),
                  product::RETIRED_APP_IDS.end())
            << "retired: " << app.id;
    }
}

TEST(BuiltinCatalog, RowsShareFiveCategoriesAndCarryTheirOwnIconsAndColours) {
    const std::regex accent_form("#[0-9a-fA-F]{6}");
    std::set<std::string> categories;
    int svg = 0;
    int png = 0;
    for (const Application& app : catalog().apps) {
        categories.insert(app.category);
        EXPECT_FALSE(app.name.empty() || app.tagline.empty() || app.description.empty()) << app.id;
        EXPECT_TRUE(std::regex_match(app.accent, accent_form)) << app.id << " " << app.accent;
        // The icon's path must be built from the row's own identifier, as in /apps/telar.svg for
        // telar, so a row cannot borrow another's icon.
        if (app.icon == "/apps/" + app.id + ".svg") {
            ++svg;
        } else if (app.icon == "/apps/" + app.id + ".png") {
            ++png;
        } else {
            ADD_FAILURE() << app.id << " has the icon " << app.icon;
        }
    }
    EXPECT_EQ(categories.size(), 5U);
    // With the three below this makes 11, one icon for each application.
    EXPECT_EQ(svg, 8);
    EXPECT_EQ(png, 3);
}

TEST(BuiltinCatalog, WebRowsLinkToTheServiceAndTheTenthIsAnnounced) {
    ASSERT_EQ(catalog().apps.size(), 11U);
    for (std::size_t row = 0; row < catalog().apps.size(); ++row) {
        const Application& app = catalog().apps[row];
        // Rows count from zero, so 9 is the tenth, catalejo. It must have no link, while each
        // other row must have one that the link policy accepts.
        if (row == 9) {
            EXPECT_EQ(app.status, "coming_soon");
            EXPECT_EQ(app.web_url, std::nullopt);
            continue;
        }
        EXPECT_EQ(app.status, "web") << app.id;
        ASSERT_TRUE(app.web_url.has_value()) << app.id;
        const auto link = require_service_link(*app.web_url);
        EXPECT_TRUE(link.has_value()) << *app.web_url << ": " << link.error().message;
    }
}

TEST(BuiltinCatalog, TextIsTheSourceFileIndentedByTwoSpacesWithOneFinalLineFeed) {
    // Opened as binary so that line endings arrive untranslated; otherwise a carriage return in
    // the file could go unnoticed in the comparison.
    std::ifstream file(HALVOREN_SOURCE_DIR "/src/catalog/builtin_catalog.json", std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const std::string source{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(BUILTIN_CATALOG_TEXT, source);

    ASSERT_TRUE(BUILTIN_CATALOG_TEXT.ends_with("}\n"));
    EXPECT_FALSE(BUILTIN_CATALOG_TEXT.ends_with("\n\n"));
    EXPECT_EQ(BUILTIN_CATALOG_TEXT.find('\r'), std::string_view::npos);
    EXPECT_EQ(BUILTIN_CATALOG_TEXT.find('\t'), std::string_view::npos);

    // Written again two spaces per level, one member per line, the text comes out unchanged;
    // that also holds the members to their order in the file.
    const auto ordered = json::OrderedValue::parse(BUILTIN_CATALOG_TEXT, nullptr,
                                                   /*allow_exceptions=*/false);
    ASSERT_FALSE(ordered.is_discarded());
    // The writer adds no final line feed, so one is appended. Should writing fail, the empty
    // fallback leaves only that line feed and the comparison fails.
    EXPECT_EQ(json::write_pretty(ordered).value_or("") + "\n", BUILTIN_CATALOG_TEXT);

    std::vector<std::string> keys;
    for (const auto& member : ordered.items()) {
        keys.push_back(member.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "revision", "generatedAt",
                                              "expiresAt", "apps"}));
    const std::vector<std::string> app_keys = {"id",       "name",    "tagline", "description",
                                               "category", "accent",  "icon",    "webUrl",
                                               "status",   "releases"};
    // Each application must list all ten members in this order, including webUrl in the row that
    // has no link.
    for (const auto& app : ordered["apps"]) {
        keys.clear();
        for (const auto& member : app.items()) {
            keys.push_back(member.key());
        }
        EXPECT_EQ(keys, app_keys);
    }
}

TEST(BuiltinCatalog, AnUnreadableTextGivesTheFixedMessage) {
    // One case each for a stray byte after the end, an unknown member in an otherwise complete
    // catalog, and no text at all.
    for (const std::string& faulty :
         {std::string(BUILTIN_CATALOG_TEXT) + "x",
          std::string(R"({"schemaVersion": 1, "revision": 0, "generatedAt": 0, "expiresAt": 0,)"
                      R"( "apps": [], "extra": 1})"),
          std::string()}) {
        const auto read = read_builtin_catalog(faulty);
        ASSERT_FALSE(read.has_value());
        // The same words are expected in all three cases, as the reader's own description is
        // dropped.
        EXPECT_EQ(read.error().message, "El catálogo incluido no es válido.");
        EXPECT_EQ(read.error().status, std::nullopt);
        EXPECT_EQ(read.error().captcha, std::nullopt);
    }
}

}  // namespace
}  // namespace halvoren
