/*
 * Tests the strict catalog and envelope readers and the writer against JSON held as text. Many
 * reader tests take one complete catalog, replace a piece of it and check whether it still reads
 * and, if not, what the error names; a shared helper runs those tables. Writer tests compare exact
 * compact text, and the last one reads written output back. The pieces are found by searching the
 * raw text, with its spaces and line breaks, so reformatting the sample catalog breaks the edits.
 */
#include "catalog/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// A catalog with every kind of member: one application with one release and one package.
// The edits below change one piece of it at a time; each `from` occurs exactly once.
const std::string good_catalog = R"({
  "schemaVersion": 1,
  "revision": 7,
  "generatedAt": 1700000000,
  "expiresAt": 1800000000,
  "apps": [
    {
      "id": "telar",
      "name": "Telar",
      "tagline": "Proyectos y tareas.",
      "description": "Tableros y listas.",
      "category": "Organización",
      "icon": "/apps/telar.svg",
      "accent": "#4f6bed",
      "webUrl": "https://halvoren.com/apps/telar",
      "status": "published",
      "releases": [
        {
          "version": "1.2.0",
          "channel": "stable",
          "notes": "Novedades",
          "publishedAt": "2026-01-05",
          "packages": {
            "windows-x86_64": {
              "url": "https://updates.halvoren.com/telar-1.2.0.msi",
              "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
              "signature": "firma",
              "size": 1024,
              "kind": "msi",
              "executable": "{programfiles}/Telar/telar.exe",
              "productCode": "{8D4B5E35-7B4F-4A43-9D1E-0C7B1A1F2C3D}",
              "uninstallExecutable": null,
              "nativeVersion": "1.2.0.0"
            }
          }
        }
      ]
    }
  ]
})";

// The signature is only sample text: the reader needs both members to be strings and does not
// verify them.
const std::string good_envelope = R"({"payload": "e30=", "signature": "firma"})";

// Replaces the single occurrence of `from`. An absent or repeated piece is reported as a failure
// without stopping the test, so a stale table entry can't pass unnoticed.
std::string edit(const std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "not unique: " << from;
    std::string edited = text;
    // `replace` throws for a position of npos, so when the piece is absent the text is returned
    // unchanged.
    return at == std::string::npos ? edited : edited.replace(at, from.size(), to);
}

// One replacement in the sample catalog together with its expected result.
struct Edit {
    const char* name;
    std::string from;
    std::string to;
    const char* names;  // what the error must name (record, field); nullptr: the edit reads
};

void check_edits(const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        // Each edit is applied to the untouched sample, so the entries don't depend on each other.
        const auto read = parse_catalog(edit(good_catalog, e.from, e.to));
        if (e.names == nullptr) {
            // The message after `<<` is built only when the expectation fails, which is exactly
            // when there is an error to read.
            EXPECT_TRUE(read.has_value()) << e.name << ": " << read.error().what;
        } else {
            // Leaves the helper at the first edit that reads by mistake, since the next check
            // needs an error to look at.
            ASSERT_FALSE(read.has_value()) << e.name;
            // A partial match is enough, so `names` can be a record, a field or a longer piece of
            // the message.
            EXPECT_NE(read.error().what.find(e.names), std::string::npos)
                << e.name << ": " << read.error().what;
        }
    }
}

TEST(CatalogReader, ReadsEveryField) {
    const auto catalog = parse_catalog(good_catalog);
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(catalog.has_value()) << catalog.error().what;
    EXPECT_EQ(catalog->schema_version, 1U);
    EXPECT_EQ(catalog->revision, 7U);
    EXPECT_EQ(catalog->generated_at, 1700000000U);
    EXPECT_EQ(catalog->expires_at, 1800000000U);
    ASSERT_EQ(catalog->apps.size(), 1U);
    const Application& app = catalog->apps[0];
    EXPECT_EQ(app.id, "telar");
    EXPECT_EQ(app.category, "Organización");
    EXPECT_EQ(app.icon, "/apps/telar.svg");
    EXPECT_EQ(app.accent, "#4f6bed");
    EXPECT_EQ(app.web_url, "https://halvoren.com/apps/telar");
    EXPECT_EQ(app.status, "published");
    ASSERT_EQ(app.releases.size(), 1U);
    const Release& release = app.releases[0];
    EXPECT_EQ(release.version, "1.2.0");
    EXPECT_EQ(release.published_at, "2026-01-05");
    ASSERT_EQ(release.packages.size(), 1U);
    // The release is const, so `at` is used instead of `[]`; it throws if the platform key is
    // absent.
    const Package& package = release.packages.at("windows-x86_64");
    EXPECT_EQ(package.size, 1024U);
    EXPECT_EQ(package.kind, "msi");
    EXPECT_EQ(package.executable, "{programfiles}/Telar/telar.exe");
    EXPECT_EQ(package.product_code, "{8D4B5E35-7B4F-4A43-9D1E-0C7B1A1F2C3D}");
    EXPECT_EQ(package.uninstall_executable, std::nullopt);  // null
    EXPECT_EQ(package.package_id, std::nullopt);            // absent
    EXPECT_EQ(package.native_version, "1.2.0.0");
}

TEST(CatalogReader, RefusesUnknownKeysAtEveryLevel) {
    // An unknown key is inserted beside a known one, and the error must name the record that holds
    // it, not the outermost one. "webURL" replaces an optional key whose absence alone would not
    // fail, so the refusal shows that letter case counts.
    check_edits({
        {"catalog", R"("revision": 7,)", R"("revision": 7, "extra": 1,)", "struct Catalog"},
        {"application", R"("id": "telar",)", R"("id": "telar", "extra": 1,)", "struct Application"},
        {"release", R"("notes": "Novedades",)", R"("notes": "Novedades", "extra": 1,)",
         "struct Release"},
        {"package", R"("size": 1024,)", R"("size": 1024, "extra": 1,)", "struct Package"},
        {"case counts", R"("webUrl":)", R"("webURL":)", "struct Application"},
        {"extra null is still extra", R"("kind": "msi",)", R"("kind": "msi", "x": null,)",
         "struct Package"},
    });
    // The envelope has its own reader, so it is tested outside the catalog helper.
    EXPECT_FALSE(parse_catalog_envelope(R"({"payload": "e30=", "signature": "s", "extra": 1})"));
}

TEST(CatalogReader, RefusesRepeatedKeysEvenAfterNull) {
    // A null counts as a first occurrence, so a null followed by a value is still a repeat.
    // Later-wins holds only for platform keys directly inside "packages": a field repeated within
    // a package is refused, also when the platform key itself is "packages". The last entry puts
    // an empty "packages" before the real one, and the member itself may not repeat.
    check_edits({
        {"catalog", R"("revision": 7,)", R"("revision": 7, "revision": 7,)",
         "struct Catalog: repeated key \"revision\""},
        {"webUrl after null", R"("webUrl":)", R"("webUrl": null, "webUrl":)", "webUrl"},
        {"webUrl twice", R"("webUrl": "https://halvoren.com/apps/telar",)",
         R"("webUrl": "https://halvoren.com/apps/telar", "webUrl": null,)", "webUrl"},
        {"release", R"("notes": "Novedades",)", R"("notes": "", "notes": "Novedades",)", "notes"},
        {"package, optional after null", R"("uninstallExecutable": null,)",
         R"("uninstallExecutable": null, "uninstallExecutable": null,)", "uninstallExecutable"},
        {"package, beside a later-wins platform key", R"("kind": "msi",)",
         R"("kind": "msi", "kind": "msi",)", "kind"},
        // A platform key may be any text, even the member's own name: its package stays strict.
        {"package under the platform key \"packages\"",
         R"("windows-x86_64": {
              "url": )",
         R"("packages": {
              "url": "https://updates.halvoren.com/x.msi", "url": )",
         "url"},
        {"packages member twice", R"("publishedAt": "2026-01-05",)",
         R"("publishedAt": "2026-01-05", "packages": {},)", "packages"},
    });
    EXPECT_FALSE(
        parse_catalog_envelope(R"({"payload": null, "payload": "e30=", "signature": "s"})"));
}

TEST(CatalogReader, RefusesMissingRequiredFieldsAtEveryLevel) {
    // Some entries remove a field and others give it the wrong type. A null does not stand in for
    // a required text, and an optional text accepts null but not a number or false.
    check_edits({
        {"catalog schemaVersion", R"("schemaVersion": 1,)", "", "struct Catalog"},
        {"catalog expiresAt", R"("expiresAt": 1800000000,)", "", "struct Catalog"},
        {"application status", R"("status": "published",)", "", "struct Application"},
        {"application accent", R"("accent": "#4f6bed",)", "", "struct Application"},
        {"release publishedAt", R"("publishedAt": "2026-01-05",)", "", "struct Release"},
        {"package size", R"("size": 1024,)", "", "struct Package"},
        {"package signature", R"("signature": "firma",)", "", "struct Package"},
        {"required text null", R"("name": "Telar")", R"("name": null)", "struct Application"},
        {"text as number", R"("channel": "stable")", R"("channel": 1)", "struct Release"},
        {"optional text as number", R"("webUrl": "https://halvoren.com/apps/telar")",
         R"("webUrl": 1)", "struct Application"},
        {"optional text as false", R"("uninstallExecutable": null)",
         R"("uninstallExecutable": false)", "struct Package"},
    });
    // A null is not taken as an empty list.
    EXPECT_FALSE(parse_catalog(
        R"({"schemaVersion": 1, "revision": 0, "generatedAt": 0, "expiresAt": 0, "apps": null})"));
    // Unlike `releases`, `apps` has no default, so leaving it out is an error that names it.
    const auto no_apps =
        parse_catalog(R"({"schemaVersion": 1, "revision": 0, "generatedAt": 0, "expiresAt": 0})");
    ASSERT_FALSE(no_apps.has_value());
    EXPECT_NE(no_apps.error().what.find("apps"), std::string::npos) << no_apps.error().what;
    EXPECT_FALSE(parse_catalog_envelope(R"({"payload": "e30="})"));
    EXPECT_FALSE(parse_catalog_envelope(R"({"signature": "s"})"));
}

TEST(CatalogReader, IntegersAreUnsignedPlainAndWithinTheirWidth) {
    const std::string fields[] = {R"("schemaVersion": 1)", R"("revision": 7)",
                                  R"("generatedAt": 1700000000)", R"("expiresAt": 1800000000)",
                                  R"("size": 1024)"};
    for (const std::string& field : fields) {
        // Keeps the quoted key with its colon, so "size": 1024 gives "size": and a new value can
        // be added after it.
        const std::string key = field.substr(0, field.find(':') + 1);
        // Fractions, signs, exponents and quoted digits are refused even where the value is a
        // whole number, as with 1.0 and -0. The last entry is 2^64, one more than a 64-bit field
        // can hold.
        for (const char* bad :
             {"1.0", "-1", "-0", "\"1\"", "1e2", "1E2", "true", "null", "18446744073709551616"}) {
            EXPECT_FALSE(parse_catalog(edit(good_catalog, field, key + " " + bad)))
                << key << " " << bad;
        }
        // `schema_version` has 32 bits and the other four fields have 64, so its largest value is
        // 2^32 - 1 and theirs 2^64 - 1.
        const char* widest = key == R"("schemaVersion":)" ? "4294967295" : "18446744073709551615";
        EXPECT_TRUE(parse_catalog(edit(good_catalog, field, key + " " + widest))) << key;
        EXPECT_TRUE(parse_catalog(edit(good_catalog, field, key + " 0"))) << key;
    }
    // 2^32 would fit a 64-bit field, so this shows that the limit follows the field's own width.
    EXPECT_FALSE(parse_catalog(
        edit(good_catalog, R"("schemaVersion": 1)", R"("schemaVersion": 4294967296)")));

    // The value must arrive exactly: a reader that went through a double would round it to 2^64.
    const auto widest =
        parse_catalog(edit(good_catalog, R"("size": 1024)", R"("size": 18446744073709551615)"));
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(widest->apps[0].releases[0].packages.at("windows-x86_64").size, UINT64_MAX);
}

TEST(CatalogReader, OnlyJsonWhiteSpaceMayFollowTheValue) {
    // Together these hold JSON's four white space characters: space, tab, carriage return and line
    // feed.
    for (const char* tail : {"\n", " \t\r\n"}) {
        EXPECT_TRUE(parse_catalog(good_catalog + tail)) << testing::PrintToString(tail);
        EXPECT_TRUE(parse_catalog_envelope(good_envelope + tail)) << testing::PrintToString(tail);
    }
    // The form feed and the no-break space (0xC2 0xA0 in UTF-8) look blank but are not JSON white
    // space. "{}" would be a second value.
    for (const char* tail : {"x", ",", "{}", "\f", "\n}", "\xc2\xa0", "\n//"}) {
        EXPECT_FALSE(parse_catalog(good_catalog + tail)) << testing::PrintToString(tail);
        EXPECT_FALSE(parse_catalog_envelope(good_envelope + tail)) << testing::PrintToString(tail);
    }
    // The NUL needs an explicit length, because appending the literal "\0" would add nothing.
    EXPECT_FALSE(parse_catalog(good_catalog + std::string(1, '\0')));
    // These three bytes are the UTF-8 byte order mark, which the reader does not skip.
    EXPECT_FALSE(parse_catalog("\xEF\xBB\xBF" + good_catalog));
    EXPECT_FALSE(parse_catalog(""));
    EXPECT_FALSE(parse_catalog_envelope(""));
    // White space alone holds no value to read.
    EXPECT_FALSE(parse_catalog_envelope(" \n"));
}

TEST(CatalogReader, ReleasesMayBeMissingButNotNull) {
    // The piece runs from the comma before "releases" to the end of its list. It is the
    // application's last member, so taking the comma with it leaves valid JSON, and the
    // replacements below begin with a comma to put it back.
    const std::string releases_to_end =
        good_catalog.substr(good_catalog.find(R"(,
      "releases")"),
                            good_catalog.find("\n    }\n  ]\n}") - good_catalog.find(R"(,
      "releases")"));
    const auto without = parse_catalog(edit(good_catalog, releases_to_end, ""));
    ASSERT_TRUE(without.has_value()) << without.error().what;
    EXPECT_TRUE(without->apps[0].releases.empty());

    // An empty list reads, while null and an object are refused as the wrong type, although
    // leaving the member out is allowed.
    check_edits({
        {"releases empty", releases_to_end, R"(, "releases": [])", nullptr},
        {"releases null", releases_to_end, R"(, "releases": null)", "struct Application"},
        {"releases an object", releases_to_end, R"(, "releases": {})", "struct Application"},
    });
}

TEST(CatalogReader, WebUrlNullAndMissingBothMeanNone) {
    // The first replacement sets null; the second removes the member with its comma.
    for (const std::string& replacement : {std::string(R"("webUrl": null,)"), std::string()}) {
        const auto read = parse_catalog(
            edit(good_catalog, R"("webUrl": "https://halvoren.com/apps/telar",)", replacement));
        ASSERT_TRUE(read.has_value()) << read.error().what;
        EXPECT_EQ(read->apps[0].web_url, std::nullopt);
    }
}

TEST(CatalogReader, PackagesAreHeldInByteOrderAndARepeatedKeyKeepsTheLater) {
    // The text stops before the size, so each package gets its own number and can be told apart
    // after reading.
    const std::string package_of = R"({"url": "u", "sha256": "h", "signature": "s", "size": )";
    const std::string tail = R"(, "kind": "k", "executable": "e"})";
    const std::string packages =
        R"("packages": {"windows-x86_64": )" + package_of + "1" + tail + R"(, "darwin-aarch64": )" +
        package_of + "2" + tail + R"(, "Zeta": )" + package_of + "3" + tail + R"(, "\u00e9": )" +
        package_of + "4" + tail + R"(, "windows-x86_64": )" + package_of + "5" + tail + "}";
    // The slice begins at the key, without the comma before it, and ends before the line that
    // closes the release, so it holds the whole member.
    const auto start = good_catalog.find(R"("packages": {)");
    const auto end = good_catalog.find("\n        }\n      ]");
    const auto read =
        parse_catalog(edit(good_catalog, good_catalog.substr(start, end - start), packages));
    ASSERT_TRUE(read.has_value()) << read.error().what;

    std::vector<std::pair<std::string, std::uint64_t>> walked;
    for (const auto& [platform, package] : read->apps[0].releases[0].packages) {
        walked.emplace_back(platform, package.size);
    }
    // Upper-case "Z" (0x5A) sorts before "d" (0x64) and "w" (0x77), and "é" comes last because it
    // begins with 0xC3. Size 5 shows that the later windows package replaced the earlier one.
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"Zeta", 3}, {"darwin-aarch64", 2}, {"windows-x86_64", 5}, {"\xc3\xa9", 4}};
    EXPECT_EQ(walked, expected);
}

TEST(CatalogReader, ReleaseNeedsPackagesButTheyMayBeEmpty) {
    // This slice includes the comma, because removing the last member must remove it too.
    const auto start = good_catalog.find(R"(,
          "packages": {)");
    const auto end = good_catalog.find("\n        }\n      ]");
    const std::string packages = good_catalog.substr(start, end - start);
    // The error for a null package names the package record, while an absent or mistyped map is
    // charged to the release.
    check_edits({
        {"without packages", packages, "", "struct Release"},
        {"packages null", packages, R"(, "packages": null)", "struct Release"},
        {"packages a list", packages, R"(, "packages": [])", "struct Release"},
        {"a package null", packages, R"(, "packages": {"windows-x86_64": null})", "struct Package"},
    });
    const auto empty = parse_catalog(edit(good_catalog, packages, R"(, "packages": {})"));
    ASSERT_TRUE(empty.has_value()) << empty.error().what;
    EXPECT_TRUE(empty->apps[0].releases[0].packages.empty());
}

TEST(CatalogReader, RefusesRecordsWrittenAsArrays) {
    EXPECT_FALSE(parse_catalog(R"([1, 0, 0, 0, []])"));
    EXPECT_FALSE(parse_catalog_envelope(R"(["e30=", "firma"])"));
    // Each array lists its values in the fields' declared order and is placed before the valid
    // entry, so the array shape is what gets it refused.
    check_edits({
        {"application", R"("apps": [)",
         R"("apps": [["a", "A", "t", "d", "c", "/apps/a.svg", "#000000", null, "web", []],)",
         "struct Application"},
        {"release", R"("releases": [)", R"("releases": [["1.0.0", "stable", "", "", {}],)",
         "struct Release"},
        {"package", R"("packages": {)",
         R"("packages": {"linux-x86_64": ["u", "h", "s", 1, "deb", "e", null, null, "p", null],)",
         "struct Package"},
    });
}

TEST(Envelope, ReadsAndWritesInDeclaredOrder) {
    // The members are given in reverse: reading accepts that, and writing returns them to the
    // declared order.
    const auto envelope = parse_catalog_envelope(R"({"signature": "firma", "payload": "e30="})");
    ASSERT_TRUE(envelope.has_value()) << envelope.error().what;
    EXPECT_EQ(*envelope, (Envelope{"e30=", "firma"}));
    EXPECT_EQ(json::write_compact(envelope_to_json(*envelope)),
              R"({"payload":"e30=","signature":"firma"})");

    // Two wrong types, two values that are not objects and one key in the wrong letter case. Each
    // error must name the record, even when the whole text is a bare null.
    for (const char* bad :
         {R"({"payload": 1, "signature": "s"})", R"({"payload": "e30=", "signature": null})",
          "null", "\"e30=\"", R"({"Payload": "e30=", "signature": "s"})"}) {
        const auto read = parse_catalog_envelope(bad);
        ASSERT_FALSE(read.has_value()) << bad;
        EXPECT_NE(read.error().what.find("struct Envelope"), std::string::npos)
            << read.error().what;
    }
}

TEST(CatalogWriter, WritesDeclaredOrderNullsListsAndObjects) {
    const auto catalog = parse_catalog(good_catalog);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().what;
    // The sample gives null for "uninstallExecutable" and leaves "packageId" out; both are written
    // as null, so the two forms can't be told apart afterwards.
    EXPECT_EQ(json::write_compact(catalog_to_json(*catalog)),
              R"({"schemaVersion":1,"revision":7,"generatedAt":1700000000,"expiresAt":1800000000,)"
              R"("apps":[{"id":"telar","name":"Telar","tagline":"Proyectos y tareas.",)"
              R"("description":"Tableros y listas.","category":"Organización",)"
              R"("icon":"/apps/telar.svg","accent":"#4f6bed",)"
              R"("webUrl":"https://halvoren.com/apps/telar","status":"published",)"
              R"("releases":[{"version":"1.2.0","channel":"stable","notes":"Novedades",)"
              R"("publishedAt":"2026-01-05","packages":{"windows-x86_64":{)"
              R"("url":"https://updates.halvoren.com/telar-1.2.0.msi",)"
              R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
              R"("signature":"firma","size":1024,"kind":"msi",)"
              R"("executable":"{programfiles}/Telar/telar.exe",)"
              R"("productCode":"{8D4B5E35-7B4F-4A43-9D1E-0C7B1A1F2C3D}",)"
              R"("uninstallExecutable":null,"packageId":null,"nativeVersion":"1.2.0.0"}}}]}]})");

    // Unset texts are written as "" and not left out, while the unset optional address becomes
    // null.
    Application bare;
    bare.id = "a";
    bare.status = "coming_soon";
    // `emplace_back` returns the new release, so its version can be set in place; its package map
    // stays empty and is written as {}.
    bare.releases.emplace_back().version = "1.0.0";
    EXPECT_EQ(json::write_compact(application_to_json(bare)),
              R"({"id":"a","name":"","tagline":"","description":"","category":"","icon":"",)"
              R"("accent":"","webUrl":null,"status":"coming_soon","releases":[{"version":)"
              R"("1.0.0","channel":"","notes":"","publishedAt":"","packages":{}}]})");
    EXPECT_EQ(json::write_compact(catalog_to_json(Catalog{})),
              R"({"schemaVersion":0,"revision":0,"generatedAt":0,"expiresAt":0,"apps":[]})");
}

TEST(CatalogWriter, WhatIsWrittenReadsBackTheSame) {
    Catalog catalog = *parse_catalog(good_catalog);
    // The largest values show that no digits are lost between writing and reading.
    catalog.revision = UINT64_MAX;
    catalog.schema_version = UINT32_MAX;
    Application& added = catalog.apps.emplace_back();
    added.id = "sin-versiones";
    // The quote, the backslash and the control character 0x01 must be escaped in JSON; the
    // accented letters and the no-break space test text beyond ASCII.
    added.name = "Ñandú \"\\\u00a0\x01";
    added.status = "web";
    // `[]` adds an empty package for the new platform. Its empty native version must come back as
    // an empty text and not as null, since the comparison below tells the two apart.
    Package& package = catalog.apps[0].releases[0].packages["darwin-aarch64"];
    package.package_id = "p";
    package.native_version = "";
    // Writing can fail, so the result is checked before its text is parsed.
    const auto written = json::write_pretty(catalog_to_json(catalog));
    ASSERT_TRUE(written.has_value());
    const auto reread = parse_catalog(*written);
    ASSERT_TRUE(reread.has_value()) << reread.error().what;
    // The defaulted comparison goes through the fields of the nested records too, so one lost or
    // changed on the way fails here.
    EXPECT_EQ(*reread, catalog);
}

}  // namespace
}  // namespace halvoren
