/*
 * Exercises the local state files against real folders on disk: text goes in through a test helper
 * and comes back through the readers, or records go out through the writers and the resulting
 * bytes are compared. Settings and installations share the staged write, so its failures are
 * tested once with an injected file layer that can fail a chosen step and counts writes and open
 * files. Two rules run through the tests: a read accepts a whole file or falls back entirely, and
 * a failed save leaves the destination as it was.
 */
#include "state/local_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "faulty_file_ops.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::read_test_file;
using testing::TestFolder;
using testing::write_test_file;

// Differs from the defaults in every field, so a read that silently fell back to them cannot
// compare equal to it.
const Settings stored{"dark", "beta", false, false, 42, "dev-1"};

// The device identifier is random, so only its length can be compared: 36 is the text form of a
// UUID, 32 hexadecimal digits and 4 hyphens.
bool is_default(const Settings& settings) {
    return settings.theme == "system" && settings.channel == "stable" &&
           settings.check_on_startup && settings.close_to_tray && !settings.company_id &&
           settings.device_id.size() == 36;
}

// One bad field rejects the whole record: the valid theme "dark" beside a bad companyId is dropped
// too, and the defaults apply to everything.
TEST(SettingsFile, ReadsTheFileOrFallsBackToDefaults) {
    // Absent and null are different for closeToTray: absent gives true, null rejects the record.
    // For companyId both mean none. In the array form values count by position, so
    // ["dark","beta",false] fails because the required deviceId, sixth in order, has no value.
    // Unknown keys are skipped, while a repeated known key is refused even when both values agree.
    const struct {
        const char* name;
        std::string content;
        std::optional<Settings> expected;  // none: the defaults
    } cases[] = {
        {"complete",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":false,"companyId":42,"deviceId":"dev-1"})",
         stored},
        {"closeToTray and companyId absent",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"deviceId":"dev-1"})",
         Settings{"dark", "beta", false, true, std::nullopt, "dev-1"}},
        {"companyId null",
         R"({"theme":"x","channel":"y","checkOnStartup":true,"companyId":null,"deviceId":"d"})",
         Settings{"x", "y", true, true, std::nullopt, "d"}},
        {"largest companyId",
         R"({"theme":"x","channel":"y","checkOnStartup":true,"companyId":18446744073709551615,"deviceId":"d"})",
         Settings{"x", "y", true, true, UINT64_MAX, "d"}},
        {"unknown theme kept, unknown keys skipped",
         R"({"extra":{"deep":[1,{"a":null}]},"theme":"neon","channel":"beta","checkOnStartup":false,"closeToTray":false,"companyId":42,"deviceId":"dev-1","x":1})",
         Settings{"neon", "beta", false, false, 42, "dev-1"}},
        {"array form", R"(["dark","beta",false,false,42,"dev-1"])", stored},
        {"array form, trailing optionals left out", R"(["dark","beta",false])", std::nullopt},
        {"no deviceId",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":false})",
         std::nullopt},
        {"repeated key",
         R"({"theme":"dark","theme":"dark","channel":"beta","checkOnStartup":false,"deviceId":"d"})",
         std::nullopt},
        {"companyId -1",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"companyId":-1,"deviceId":"d"})",
         std::nullopt},
        {"companyId 1.5",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"companyId":1.5,"deviceId":"d"})",
         std::nullopt},
        {"closeToTray null",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":null,"deviceId":"d"})",
         std::nullopt},
        {"wrong type", R"({"theme":"dark","channel":"beta","checkOnStartup":"no","deviceId":"d"})",
         std::nullopt},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"deviceId":"d"})",
         std::nullopt},
        {"trailing text",
         R"({"theme":"dark","channel":"beta","checkOnStartup":false,"deviceId":"d"} x)",
         std::nullopt},
        {"array with too many values", R"(["dark","beta",false,false,42,"dev-1",1])", std::nullopt},
        {"not a record", "null", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        write_test_file(folder / "settings.json", c.content);
        const Settings read = read_settings_file(folder.path());
        if (c.expected) {
            EXPECT_EQ(read, *c.expected) << c.name;
        } else {
            // Equality with default_settings() would fail here, since that call makes another
            // identifier.
            EXPECT_TRUE(is_default(read)) << c.name;
        }
        // Checked for rejected content as well: falling back must not overwrite a file that the
        // user might still repair by hand.
        EXPECT_EQ(read_test_file(folder / "settings.json"), c.content) << "never written back";
    }
}

// Two reads give two identifiers because nothing is stored by reading; an identifier only becomes
// lasting once the settings are saved.
TEST(SettingsFile, MissingFileGivesDefaultsWithANewDeviceIdEachTimeAndWritesNothing) {
    TestFolder folder;
    const Settings first = read_settings_file(folder.path());
    const Settings second = read_settings_file(folder.path());
    EXPECT_TRUE(is_default(first));
    EXPECT_TRUE(is_default(second));
    EXPECT_NE(first.device_id, second.device_id);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Spaces after a JSON value are legal, so both files hold the same valid record and only the size
// decides: 8388608 bytes are read, 8388609 give the defaults.
TEST(SettingsFile, SizeLimitIsInclusive) {
    const std::string record =
        R"({"theme":"dark","channel":"beta","checkOnStartup":false,"closeToTray":false,"companyId":42,"deviceId":"dev-1"})";
    for (const std::size_t size : {LOCAL_FILE_LIMIT, LOCAL_FILE_LIMIT + 1}) {
        TestFolder folder;
        // The padding is the target size less the record, which makes the file exactly `size`
        // bytes long.
        write_test_file(folder / "settings.json", record + std::string(size - record.size(), ' '));
        const Settings read = read_settings_file(folder.path());
        if (size == LOCAL_FILE_LIMIT) {
            EXPECT_EQ(read, stored);
        } else {
            EXPECT_TRUE(is_default(read));
        }
    }
}

TEST(SettingsFile, DefaultsAreWrittenAsEightLinesWithoutFinalNewline) {
    TestFolder folder;
    Settings settings = default_settings();
    // Replaces the random identifier so that the expected text can be written out in full.
    settings.device_id = "0b5f3c1e-8a2d-4c7e-9f10-2d3e4f5a6b7c";
    ASSERT_TRUE(write_settings_file(folder / "settings.json", settings).has_value());
    EXPECT_EQ(read_test_file(folder / "settings.json"),
              "{\n"
              "  \"theme\": \"system\",\n"
              "  \"channel\": \"stable\",\n"
              "  \"checkOnStartup\": true,\n"
              "  \"closeToTray\": true,\n"
              "  \"companyId\": null,\n"
              "  \"deviceId\": \"0b5f3c1e-8a2d-4c7e-9f10-2d3e4f5a6b7c\"\n"
              "}");
    // A successful save moves the staging file over the destination, so none may remain beside it.
    EXPECT_FALSE(std::filesystem::exists(folder / "settings.json.next"));
    EXPECT_EQ(read_settings_file(folder.path()), settings);
}

// Together with `found` this covers each optional field both set and absent, and both values of
// `managed`: name, version and product code are set here, and only the uninstall program is
// missing.
const Installation managed{
    "ostrana",     "Ostrana", "1.2.0",      "C:\\Apps\\Ostrana\\ostrana.exe",        "msi",
    1'700'000'000, true,      std::nullopt, "{0B5F3C1E-8A2D-4C7E-9F10-2D3E4F5A6B7C}"};
const Installation found{"lumen",      std::nullopt,
                         std::nullopt, "C:\\Lumen\\lumen.exe",
                         "nsis",       0,
                         false,        "C:\\Lumen\\uninstall.exe",
                         std::nullopt};

// Only the drive letter changes, so the written list keeps its length. An update that compared
// sizes instead of bytes would miss this change.
Installation found_elsewhere() {
    Installation moved = found;
    moved.executable = "D:\\Lumen\\lumen.exe";
    return moved;
}

// A single unusable record empties the whole list, even when the record before it is valid; the
// reader does not skip it and keep the rest.
TEST(InstallationsFile, ReadsTheWholeListOrNothing) {
    const std::string managed_json =
        R"({"appId":"ostrana","name":"Ostrana","version":"1.2.0","executable":"C:\\Apps\\Ostrana\\ostrana.exe","kind":"msi","installedAt":1700000000,"managed":true,"uninstallExecutable":null,"productCode":"{0B5F3C1E-8A2D-4C7E-9F10-2D3E4F5A6B7C}"})";
    // Leaves out name, version and productCode and adds an unknown key, yet must read as exactly
    // `found`. The array form below can likewise stop after eight of nine values, because the
    // ninth, productCode, is optional.
    const std::string found_json =
        R"({"appId":"lumen","executable":"C:\\Lumen\\lumen.exe","kind":"nsis","installedAt":0,"managed":false,"uninstallExecutable":"C:\\Lumen\\uninstall.exe","future":true})";
    const struct {
        const char* name;
        std::string content;
        std::vector<Installation> expected;
    } cases[] = {
        {"empty list", "[]", {}},
        {"two records in order", "[" + managed_json + "," + found_json + "]", {managed, found}},
        {"array form record",
         R"([["lumen",null,null,"C:\\Lumen\\lumen.exe","nsis",0,false,"C:\\Lumen\\uninstall.exe"]])",
         {found}},
        {"one record without kind",
         "[" + managed_json + R"(,{"appId":"x","executable":"e","installedAt":0,"managed":false}])",
         {}},
        {"installedAt 1.0",
         R"([{"appId":"x","executable":"e","kind":"msi","installedAt":1.0,"managed":false}])",
         {}},
        {"repeated key in a record",
         R"([{"appId":"x","appId":"y","executable":"e","kind":"msi","installedAt":1,"managed":false}])",
         {}},
        {"an object, not a list", managed_json, {}},
        {"not JSON", "[", {}},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        write_test_file(folder / "installations.json", c.content);
        EXPECT_EQ(read_installations_file(folder.path()), c.expected) << c.name;
    }
    // A missing file gives the same empty list as a rejected one, so callers cannot tell the two
    // apart from the result.
    TestFolder empty;
    EXPECT_TRUE(read_installations_file(empty.path()).empty());
}

TEST(InstallationsFile, WritesPrettyRecordsThatReadBack) {
    TestFolder folder;
    const auto file = folder / "installations.json";
    // An empty list is written as the two characters alone, with no line break between or after
    // them.
    ASSERT_TRUE(write_installations_file(file, {}).has_value());
    EXPECT_EQ(read_test_file(file), "[]");

    // Absent optionals are written as null instead of being left out, and each backslash of a path
    // is doubled by JSON escaping.
    ASSERT_TRUE(write_installations_file(file, {found}).has_value());
    EXPECT_EQ(read_test_file(file),
              "[\n"
              "  {\n"
              "    \"appId\": \"lumen\",\n"
              "    \"name\": null,\n"
              "    \"version\": null,\n"
              "    \"executable\": \"C:\\\\Lumen\\\\lumen.exe\",\n"
              "    \"kind\": \"nsis\",\n"
              "    \"installedAt\": 0,\n"
              "    \"managed\": false,\n"
              "    \"uninstallExecutable\": \"C:\\\\Lumen\\\\uninstall.exe\",\n"
              "    \"productCode\": null\n"
              "  }\n"
              "]");

    // The comparison is by position, so the order of the list has to survive the round trip.
    ASSERT_TRUE(write_installations_file(file, {managed, found}).has_value());
    EXPECT_EQ(read_installations_file(folder.path()), (std::vector<Installation>{managed, found}));
}

// An unchanged list costs a read, not a write; anything that makes the bytes differ is written.
TEST(InstallationsFile, UpdateWritesOnlyWhenTheBytesWouldChange) {
    const std::string current = installations_file_text({managed, found}).value();
    // The comparison is on bytes, not on records. A missing file and "[]" both read as an empty
    // list, yet the missing one must be created. A leading space changes no record but still
    // causes a write, and so does a file that is one byte too short or too long.
    const struct {
        const char* name;
        std::optional<std::string> on_disk;  // none: no file
        std::vector<Installation> list;
        bool written;
    } cases[] = {
        {"the same bytes", current, {managed, found}, false},
        {"a record gone", current, {managed}, true},
        {"a record changed", current, {managed, found_elsewhere()}, true},
        {"no file yet", std::nullopt, {managed, found}, true},
        {"an empty list over a missing file", std::nullopt, {}, true},
        {"the same records written otherwise", " " + current, {managed, found}, true},
        {"the same bytes and more", current + "\n", {managed, found}, true},
        {"a cut file", current.substr(0, current.size() - 1), {managed, found}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const auto file = folder / "installations.json";
        if (c.on_disk) {
            write_test_file(file, *c.on_disk);
        }
        testing::FaultyFileOps ops;
        ASSERT_TRUE(update_installations_file(file, c.list, ops).has_value());
        // Only whether a write took place is checked, not how many calls it took.
        EXPECT_EQ(ops.writes > 0, c.written);
        // Holds for the skipped write too: either way the file ends up with exactly the text of
        // the list.
        EXPECT_EQ(read_test_file(file), installations_file_text(c.list).value());
    }
}

TEST(InstallationsFile, UpdateFailsLikeTheWriteAndKeepsTheFile) {
    TestFolder folder;
    const auto file = folder / "installations.json";
    write_test_file(file, "old");
    testing::FaultyFileOps ops;
    // "old" differs from the new text, so the update goes on to write and fails at its last step,
    // the move over the destination.
    ops.fault = testing::Fault::replace;
    const auto updated = update_installations_file(file, {found}, ops);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().message, "No se pudo sustituir el archivo de estado.");
    EXPECT_EQ(read_test_file(file), "old");

    Installation broken = found;
    // The byte 0xFF cannot occur in UTF-8, so the list has no JSON text and the update ends with
    // an error instead of storing a damaged name.
    broken.name = "\xff";
    const auto unwritable = update_installations_file(file, {broken});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().message, "No se pudo guardar la configuración.");
    EXPECT_EQ(read_test_file(file), "old");
}

// Only the last extension of the file name goes: "archive.tar.gz" loses ".gz" but keeps ".tar". A
// leading dot starts no extension, a final dot counts as an empty one, and dots in folder names
// are ignored. Files in one folder that differ only in that extension, such as a.gz and a.json,
// therefore map to the same staging path.
TEST(StagingPath, ReplacesTheExtensionOfTheFileName) {
    const struct {
        const char* path;
        const char* staging;
    } cases[] = {
        {"settings.json", "settings.json.next"},
        {"catalog.signed.json", "catalog.signed.json.next"},
        {"dir.d/state", "dir.d/state.json.next"},
        {".hidden", ".hidden.json.next"},
        {"archive.tar.gz", "archive.tar.json.next"},
        {"trailing.", "trailing.json.next"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(staging_file_path(c.path), std::filesystem::path(c.staging)) << c.path;
    }
}

// The destination is touched only by the final move, so "old" survives a failure at every step. A
// failed open leaves no staging file; later failures leave one behind, which callers must expect
// to find.
TEST(StagedWrite, EachFailingStepHasItsMessageAndLeavesTheDestination) {
    const struct {
        testing::Fault fault;
        const char* message;
        bool staging_left;
    } cases[] = {
        {testing::Fault::open, "No se puede escribir en el directorio del Launcher.", false},
        {testing::Fault::write_error, "No se pudieron guardar los datos locales.", true},
        {testing::Fault::write_nothing, "No se pudieron guardar los datos locales.", true},
        {testing::Fault::flush, "No se pudieron guardar los datos locales.", true},
        {testing::Fault::replace, "No se pudo sustituir el archivo de estado.", true},
    };
    for (const auto& c : cases) {
        TestFolder folder;
        write_test_file(folder / "settings.json", "old");
        testing::FaultyFileOps ops;
        ops.fault = c.fault;
        const auto written = write_settings_file(folder / "settings.json", stored, ops);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().message, c.message);
        EXPECT_EQ(written.error().status, std::nullopt);
        EXPECT_EQ(read_test_file(folder / "settings.json"), "old");
        EXPECT_EQ(std::filesystem::exists(folder / "settings.json.next"), c.staging_left);
        // Each failing path has to close what it opened, or handles would pile up over repeated
        // failed saves.
        EXPECT_EQ(ops.open_files, 0);
    }
}

// The text is built before the staging file is opened, so the folder stays empty: neither the
// destination nor a staging copy appears.
TEST(StagedWrite, UnwritableTextFailsBeforeAnyFileIsTouched) {
    TestFolder folder;
    Installation broken = found;
    broken.executable = "\xff";
    const auto written = write_installations_file(folder / "installations.json", {broken});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "No se pudo guardar la configuración.");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(StagedWrite, DestinationThatCannotBeReplacedKeepsTheCompleteStagingFile) {
    TestFolder folder;
    // A folder with something in it stands where the file should go, which makes the real file
    // layer fail at the move without any injected fault.
    std::filesystem::create_directories(folder / "settings.json" / "occupied");
    const auto written = write_settings_file(folder / "settings.json", stored);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "No se pudo sustituir el archivo de estado.");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "settings.json"));
    // Everything before the move succeeded, so the staging file holds the complete new text and
    // not a part of it.
    EXPECT_EQ(read_test_file(folder / "settings.json.next"),
              *json::write_pretty(settings_to_json(stored)));
}

}  // namespace
}  // namespace halvoren
