/*
 * Runs the commands against a State built in a temporary folder, with the two system calls
 * replaced by lambdas that log into a Recorder and answer as its flags say. A test puts
 * installations or operations straight into the state, calls the command, then compares the
 * message, the state and the log. The files are real, so refused paths and failed writes come from
 * the file system itself and not from a stub.
 */
#include "lib/inline_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::read_test_file;
using testing::TestFolder;
using testing::write_test_file;

namespace fs = std::filesystem;

// What the commands asked of the system, and what the system answers.
struct Recorder {
    // Calls are logged before the answer is given, so a call that fails is counted too.
    std::vector<std::string> opened_urls;
    std::vector<std::pair<fs::path, fs::path>> started;  // program, working folder
    bool open_url_succeeds = true;
    bool start_succeeds = true;
};

class InlineCommands : public ::testing::Test {
protected:
    void SetUp() override {
        Services services;
        // Captures the fixture and not a copy of the flag, so a test can switch the answer after
        // SetUp has run.
        services.open_url = [this](const std::string& url) {
            recorder.opened_urls.push_back(url);
            return recorder.open_url_succeeds;
        };
        services.start_detached = [this](const fs::path& program, const fs::path& folder) {
            recorder.started.emplace_back(program, folder);
            return recorder.start_succeeds;
        };
        auto made = init_state(
            product_launcher_config(), std::move(services),
            [this] { return std::optional(root.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // A fatal failure in SetUp skips the test body, so no test runs with a null state.
        ASSERT_TRUE(made) << made.error().message;
        state = std::move(*made);
    }

    fs::path settings_file() const { return state->data_dir / "settings.json"; }

    // Adds to the list in memory with no check of the id or the path. Tests rely on that to give
    // one id two records or to record an empty path.
    void add_installation(const std::string& app_id, const fs::path& executable) {
        state->installations.with([&](std::vector<Installation>& list) {
            list.push_back(Installation{.app_id = app_id,
                                        .name = std::nullopt,
                                        .version = "1.0.0",
                                        .executable = executable.string(),
                                        .kind = "nsis",
                                        .installed_at = 1,
                                        .managed = true,
                                        .uninstall_executable = std::nullopt,
                                        .product_code = std::nullopt});
        });
    }

    // The returned pointer shares its flag with the map, so a test sees what cancel_install
    // stores. Use it once per id: emplace leaves an existing entry alone, and the second flag
    // would be connected to nothing.
    std::shared_ptr<CancelFlag> start_operation(const std::string& app_id) {
        auto flag = std::make_shared<CancelFlag>(false);
        state->operations.with([&](auto& operations) { operations.emplace(app_id, flag); });
        return flag;
    }

    // Members are destroyed in reverse order: the state, whose services write to the recorder,
    // goes before the recorder and the folder.
    TestFolder root;
    Recorder recorder;
    std::shared_ptr<State> state;
};

// save_settings

TEST_F(InlineCommands, SaveSettingsRefusesAnyOtherValueAndChangesNothing) {
    const Settings before = state->settings.copy();
    // Wrong case, a trailing space, empty text and unknown names. All but one of the pairs have a
    // single bad half, so each check must refuse by itself; "auto" with "nightly" fails both.
    const std::pair<const char*, const char*> cases[] = {
        {"Dark", "stable"},  {"light", "Beta"},   {"system", "nightly"}, {"", "stable"},
        {"dark ", "stable"}, {"auto", "nightly"}, {"light", ""},
    };
    for (const auto& [theme, channel] : cases) {
        SCOPED_TRACE(std::string(theme) + "/" + channel);
        const auto saved = save_settings(*state, {theme, channel, false, false, 9});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "Preferencia no válida.");
        EXPECT_EQ(state->settings.copy(), before);
        // Also relies on building the state without writing settings.json.
        EXPECT_FALSE(fs::exists(settings_file()));
    }
}

TEST_F(InlineCommands, SaveSettingsStoresEachAcceptedValueAndKeepsTheDeviceId) {
    const std::string device_id = state->settings.copy().device_id;
    for (const char* theme : {"light", "dark", "system"}) {
        // The six pairs share one state and one file, so each pass must replace what the previous
        // pass stored.
        for (const char* channel : {"stable", "beta"}) {
            SCOPED_TRACE(std::string(theme) + "/" + channel);
            const auto saved = save_settings(*state, {theme, channel, false, true, 42});
            ASSERT_TRUE(saved) << saved.error().message;
            // Filled by position, with device_id last. The change has no such field, so the value
            // read before the loop must come through every save.
            const Settings expected{theme, channel, false, true, 42, device_id};
            EXPECT_EQ(*saved, expected);
            EXPECT_EQ(state->settings.copy(), expected);
            EXPECT_EQ(read_settings_file(state->data_dir), expected);
        }
    }
    const auto cleared = save_settings(*state, {"dark", "beta", true, false, std::nullopt});
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(read_settings_file(state->data_dir).company_id);
    // The raw text is checked too: a cleared company is written as a null member, not left out.
    EXPECT_NE(read_test_file(settings_file()).find("\"companyId\": null"), std::string::npos);
}

TEST_F(InlineCommands, SaveSettingsKeepsTheNewValuesInMemoryWhenTheFileCannotBeReplaced) {
    // A folder with something in it cannot be replaced by a file.
    fs::create_directories(settings_file());
    write_test_file(settings_file() / "keep", "x");
    const std::string device_id = state->settings.copy().device_id;

    const auto saved = save_settings(*state, {"dark", "beta", false, false, 3});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "No se pudo sustituir el archivo de estado.");
    // The error and the new values are both expected: the assignments come before the write, and
    // nothing rolls them back.
    EXPECT_EQ(state->settings.copy(), (Settings{"dark", "beta", false, false, 3, device_id}));
    // The failed write leaves what stood in its way untouched.
    EXPECT_EQ(read_test_file(settings_file() / "keep"), "x");
}

// open_app

TEST_F(InlineCommands, OpenAppStartsTheFirstRecordsExecutableInItsFolder) {
    fs::create_directories(root / "apps" / "ostrana");
    write_test_file(root / "apps" / "ostrana" / "ostrana.exe", "MZ");
    add_installation("ostrana", root / "apps" / "ostrana" / "ostrana.exe");
    // This second file does not exist, so choosing the later record would end in the "moved"
    // message instead of a start.
    add_installation("ostrana", root / "elsewhere.exe");

    ASSERT_TRUE(open_app(*state, "ostrana"));
    ASSERT_EQ(recorder.started.size(), 1u);
    EXPECT_EQ(recorder.started[0].first, root / "apps" / "ostrana" / "ostrana.exe");
    EXPECT_EQ(recorder.started[0].second, root / "apps" / "ostrana");
}

TEST_F(InlineCommands, OpenAppFollowsLinksToTheExecutable) {
    write_test_file(root / "real.exe", "MZ");
    fs::create_symlink(root / "real.exe", root / "link.exe");
    add_installation("linked", root / "link.exe");
    ASSERT_TRUE(open_app(*state, "linked"));
    ASSERT_EQ(recorder.started.size(), 1u);
    // The file check looks at the link's target, but the path handed on is the link itself,
    // unresolved. The working folder is therefore the link's folder too.
    EXPECT_EQ(recorder.started[0].first, root / "link.exe");
}

TEST_F(InlineCommands, OpenAppRefusesWhileAnOperationRunsEvenWithTheExecutableInPlace) {
    write_test_file(root / "ostrana.exe", "MZ");
    add_installation("ostrana", root / "ostrana.exe");
    // The flag is dropped here; the map's own pointer keeps the entry, and the entry alone is what
    // blocks.
    start_operation("ostrana");
    const auto opened = open_app(*state, "ostrana");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Espera a que termine la instalación.");
    EXPECT_TRUE(recorder.started.empty());
}

TEST_F(InlineCommands, OpenAppFailuresStartNothing) {
    const std::string moved =
        "La aplicación ya no está en su ubicación. Actualiza las instalaciones.";
    // Exists and is named like a program, but is not a regular file.
    fs::create_directories(root / "folder.exe");
    write_test_file(root / "present.exe", "MZ");
    // Only where the system makes symbolic links (wine makes none).
    const bool links = testing::make_symlink(root / "gone.exe", root / "dangling.exe");
    // gone.exe is never created, so this record and the dangling link both lead to nothing.
    add_installation("missing", root / "gone.exe");
    add_installation("folder", root / "folder.exe");
    add_installation("dangling", root / "dangling.exe");
    // An empty path already fails the file check, so it gets the "moved" message and not the one
    // about a missing folder.
    add_installation("empty", "");
    add_installation("present", root / "present.exe");
    start_operation("other");  // an operation on another application blocks nothing

    struct Case {
        const char* app_id;
        bool start_succeeds;
        std::string message;
    };
    // "Not/Valid" is answered like an unknown id because open_app only looks ids up and does not
    // check their form. "other" has an operation but no record, which shows that the operation
    // check comes first.
    std::vector<Case> cases = {
        {"unknown", true, "La aplicación no está instalada."},
        {"Not/Valid", true, "La aplicación no está instalada."},
        {"other", true, "Espera a que termine la instalación."},
        {"missing", true, moved},
        {"folder", true, moved},
        {"empty", true, moved},
        {"present", false, "El sistema no pudo abrir esta aplicación."},
    };
    // The "dangling" record is added whether or not the link could be made, so the count of five
    // below holds on both kinds of system.
    if (links) cases.push_back({"dangling", true, moved});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app_id);
        recorder.start_succeeds = c.start_succeeds;
        recorder.started.clear();
        const auto opened = open_app(*state, c.app_id);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, c.message);
        // A refused call must not reach start_detached. Only "present" gets that far: it is logged
        // once, then fails.
        EXPECT_EQ(recorder.started.size(), c.start_succeeds ? 0u : 1u);
    }
    EXPECT_EQ(state->installations.copy().size(), 5u);  // records stay until the next snapshot
}

TEST_F(InlineCommands, OpenAppRefusesAnExecutableWithoutAFolder) {
    // A bare file name exists relative to the working folder but names no folder of its own.
    const fs::path previous = fs::current_path();
    fs::current_path(root.path());
    write_test_file(root / "bare.exe", "MZ");
    add_installation("bare", "bare.exe");
    const auto opened = open_app(*state, "bare");
    // The working folder belongs to the whole process, so it is put back before the assertions: a
    // failing ASSERT returns from the test at once.
    fs::current_path(previous);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Ruta de aplicación no válida.");
    EXPECT_TRUE(recorder.started.empty());
}

// open_link

TEST_F(InlineCommands, OpenLinkHandsTheNormalisedAddressToTheOpener) {
    // In the first case scheme and host turn lower case, the default port 443 goes and the space
    // becomes %20. The second passes unchanged with its query and fragment. The third loses its
    // outer spaces and gains the root path.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://Halvoren.com:443/a b", "https://halvoren.com/a%20b"},
        {"https://www.halvoren.com/cuenta?x=1#y", "https://www.halvoren.com/cuenta?x=1#y"},
        {"  https://halvoren.com  ", "https://halvoren.com/"},
    };
    for (const auto& [given, opened] : cases) {
        SCOPED_TRACE(given);
        recorder.opened_urls.clear();
        ASSERT_TRUE(open_link(*state, given));
        EXPECT_EQ(recorder.opened_urls, std::vector<std::string>{opened});
    }
}

TEST_F(InlineCommands, OpenLinkRefusesOtherAddressesWithoutCallingTheOpener) {
    // The first three only resemble the service's host: its name in the path, at the front of a
    // longer host, and at the end without a dot before it. The next two have the right host but
    // the wrong scheme or a user name, and the last does not parse.
    const struct {
        const char* url;
        const char* message;
    } cases[] = {
        {"https://example.com/halvoren.com", "El enlace no pertenece a Halvoren."},
        {"https://halvoren.com.example.com/", "El enlace no pertenece a Halvoren."},
        {"https://nothalvoren.com/", "El enlace no pertenece a Halvoren."},
        {"http://halvoren.com/", "Solo se permiten direcciones HTTPS sin credenciales."},
        {"https://user@halvoren.com/", "Solo se permiten direcciones HTTPS sin credenciales."},
        {"not a url", "La URL no es válida."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto opened = open_link(*state, c.url);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, c.message);
    }
    // The log is not cleared between cases, so one check after the loop covers them all.
    EXPECT_TRUE(recorder.opened_urls.empty());
}

TEST_F(InlineCommands, OpenLinkReportsAnOpenerFailure) {
    recorder.open_url_succeeds = false;
    const auto opened = open_link(*state, "https://halvoren.com/ayuda");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "No se pudo abrir el navegador predeterminado.");
    // Exactly one call: a failed opener is reported, not tried again.
    EXPECT_EQ(recorder.opened_urls.size(), 1u);
}

// cancel_install

TEST_F(InlineCommands, CancelInstallSetsOnlyTheRunningOperationsFlag) {
    const auto ostrana = start_operation("ostrana");
    const auto other = start_operation("other");
    cancel_install(*state, "ostrana");
    EXPECT_TRUE(ostrana->load());
    EXPECT_FALSE(other->load());
    // Cancelling removes no entry, so the application still counts as busy for open_app.
    EXPECT_EQ(state->operations.copy().size(), 2u);

    // Nothing runs for these: nothing changes, and no id form is required.
    cancel_install(*state, "idle");
    cancel_install(*state, "Not/Valid");
    cancel_install(*state, "");
    EXPECT_FALSE(other->load());
    EXPECT_EQ(state->operations.copy().size(), 2u);
}

}  // namespace
}  // namespace halvoren
