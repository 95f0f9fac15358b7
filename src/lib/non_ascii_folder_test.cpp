// One application's whole life in folders whose names are not ASCII: installed from the loopback
// server, recorded, seen by the snapshot, started, and uninstalled, all through the commands the
// page calls. On Windows a UTF-8 text turned into a path through the ANSI code page names
// another folder ("José") or none at all (a CJK name), so each step would lose the application.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "download_fixture.hpp"
#include "fake_installer_calls.hpp"
#include "fake_shell.hpp"
#include "fake_uninstall_registry.hpp"
#include "https_server.hpp"
#include "lib/inline_commands.hpp"
#include "lib/snapshot.hpp"
#include "manager/install.hpp"
#include "manager/probes.hpp"
#include "manager/uninstall.hpp"
#include "platform/release_selection.hpp"
#include "snapshot_value.hpp"
#include "state/local_files.hpp"
#include "support/path_text.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

// "José 数据": a letter of the Western code pages and two of none of them.
constexpr const char* DATA_FOLDER = "Jos\xC3\xA9 \xE6\x95\xB0\xE6\x8D\xAE";
// "Aplicación 应用/Ñandú.exe", published under "$MANAGED".
constexpr const char* PUBLISHED_PART =
    "Aplicaci\xC3\xB3n \xE5\xBA\x94\xE7\x94\xA8/\xC3\x91\x61nd\xC3\xBA.exe";
constexpr const char* URL = "https://downloads.halvoren.com/nandu/nandu-2.0.0.exe";

// The installer stand-in as a program of this host, for the copies the test puts in place.
void copy_program(const fs::path& to) {
    fs::copy_file(fs::path(HALVOREN_FAKE_INSTALLER), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

TEST(NonAsciiFolders, InstallRecordSnapshotOpenAndUninstall) {
    testing::TestFolder folder;
    const fs::path root = folder.path() / path_from_utf8(DATA_FOLDER);
    const fs::path control = root / path_from_utf8("instalador \xE6\x8E\xA7\xE5\x88\xB6");
    fs::create_directories(control);
    testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", path_to_utf8(control));

    // The package is the installer stand-in itself, run as downloaded (an nsis installer).
    const std::string program = testing::read_test_file(fs::path(HALVOREN_FAKE_INSTALLER));
    ASSERT_FALSE(program.empty());
    testing::HttpsServer server([&](const testing::ServerRequest& request) {
        return testing::serve_file(program, request);
    });
    testing::FakeRegistry registry({});
    Services services = system_services();
    services.uninstall_registry = &registry;
    auto made = init_state(
        testing::loopback_config(server), services, [&] { return std::optional(root); },
        std::make_shared<Catalog>(builtin_catalog().value()));
    ASSERT_TRUE(made) << made.error().message;
    const std::shared_ptr<State> state = *made;

    Package package = testing::signed_msi(program, URL);
    package.kind = "nsis";
    package.executable = std::string("$MANAGED/") + PUBLISHED_PART;
    package.uninstall_executable = "uninstall.exe";
    Release release;
    release.version = "2.0.0";
    release.channel = "stable";
    release.packages.emplace(platform_key(), package);
    Application app;
    app.id = "nandu";
    app.name = "\xC3\x91\x61nd\xC3\xBA";
    app.status = "published";
    app.releases = {release};
    state->catalog.with([&](Catalog& catalog) {
        catalog.apps = {app};
        catalog.expires_at = 4102444800;
    });
    state->catalog_trusted = true;

    const fs::path exe = state->apps_dir / path_from_utf8(PUBLISHED_PART);
    // The recorded text: the host's separator after the root, the published part as it is.
    const std::string exe_text = path_to_utf8(state->apps_dir) +
                                 std::string(1, static_cast<char>(fs::path::preferred_separator)) +
                                 PUBLISHED_PART;
    const fs::path uninstaller = exe.parent_path() / "uninstall.exe";
    // What the installer leaves: the uninstaller (put in place now, since the stand-in creates
    // only empty files) and the application, which the stand-in creates.
    fs::create_directories(exe.parent_path());
    copy_program(uninstaller);
    testing::write_test_file(control / "create", path_to_utf8(exe) + "\n");

    // Install: the download lands in the data folder, runs, and the record names the files.
    testing::FakeShell shell(testing::FakeShell::Spawn::now);
    const Result<void> installed = install_app(state, shell, "nandu", {});
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_TRUE(fs::is_regular_file(exe));
    EXPECT_TRUE(fs::is_empty(state->data_dir / "downloads"));
    const std::vector<Installation> records = state->installations.copy();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].executable, exe_text);
    EXPECT_EQ(records[0].uninstall_executable, path_to_utf8(uninstaller));
    EXPECT_EQ(read_installations_file(state->data_dir), records);

    // The snapshot keeps the record: the recorded text leads to the file.
    const Result<json::Value> snapshot = testing::snapshot_value(*state, system_clock());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    const json::Value& listed = (*snapshot)["installations"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["executable"], exe_text);

    // Open: the application (now the stand-in, which records where it runs) starts in its folder.
    fs::remove(control / "create");
    fs::remove(control / "started");
    copy_program(exe);
    const Result<void> opened = open_app(*state, "nandu");
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(control / "started"); }));
    const std::string workdir = testing::read_test_file(control / "workdir");
    EXPECT_TRUE(fs::equivalent(path_from_utf8(workdir.substr(0, workdir.find_first_of("\r\n"))),
                               exe.parent_path()))
        << workdir;
    // Once it has ended, or the uninstall would be refused as running.
    ASSERT_TRUE(testing::wait_until([&] { return !is_executable_running(exe); }));

    // Uninstall: the recorded uninstaller is found and run; it removes the application.
    testing::write_test_file(control / "remove", path_to_utf8(exe) + "\n");
    const Result<void> uninstalled = uninstall_app(state, "nandu");
    ASSERT_TRUE(uninstalled) << uninstalled.error().message;
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_TRUE(state->installations.copy().empty());
    EXPECT_TRUE(read_installations_file(state->data_dir).empty());
    // The installer, the application and the uninstaller each ran once, without arguments.
    EXPECT_EQ(testing::fake_installer_calls(control),
              (std::vector<std::vector<std::string>>{{}, {}, {}}));

    testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", std::nullopt);
}

}  // namespace
}  // namespace halvoren
