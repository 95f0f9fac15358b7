/*
 * Checks the folder comparison on plain texts, then whole uninstalls in a temporary folder with a
 * scripted program in place of real uninstallers. Tests steer that program through files in the
 * control folder ("remove", "exit", "hold") and follow it through "started" and "calls". Both
 * fixtures record the application twice, so a success must drop duplicates and a failure must keep
 * them. The tests look at the message, the records and, where it matters, whether the program ran
 * at all.
 */
#include "manager/uninstall.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "fake_installer_calls.hpp"
#include "fake_shell.hpp"
#include "lib/dispatcher.hpp"
#include "support/path_text.hpp"
#include "test_environment.hpp"

#include "product_config.hpp"
#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren {
namespace {

TEST(SameParentFolder, ComparesRecordedTextsByWindowsComponents) {
    // The rows with "" and "Telar.exe" tell a missing parent from an empty one: "" has no name to
    // drop, while "Telar.exe" drops its only name and leaves an empty parent. "C:\" has no name
    // either, so it differs from "C:\Telar.exe", whose parent is the root itself.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\uninstall.exe)", true},
        {R"(C:\Apps\Telar\Telar.exe)", "C:/Apps/Telar/uninstall.exe", true},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\\.\uninstall.exe)", true},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\telar\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(D:\Apps\Telar\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\bin\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:\Apps\Telar\..\Telar\uninstall.exe)", false},
        {R"(C:\Apps\Telar\Telar.exe)", R"(C:Apps\Telar\uninstall.exe)", false},
        {R"(\\srv\share\Telar\Telar.exe)", R"(\\srv\share\Telar\u.exe)", true},
        {R"(\\srv\share\Telar\Telar.exe)", R"(\\srv\other\Telar\u.exe)", false},
        {"/home/u/Telar/Telar.exe", "/home/u/Telar/uninstall.sh", true},
        {"Telar.exe", "uninstall.exe", true},
        {"", "", true},
        {"", "Telar.exe", false},
        {R"(C:\)", R"(C:\Telar.exe)", false},
    };
    for (const auto& c : cases) {
        // Names the pair in a failure message, which would otherwise show only the two booleans.
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(same_parent_folder(c.a, c.b), c.same);
        // The answer must not depend on which path comes first.
        EXPECT_EQ(same_parent_folder(c.b, c.a), c.same);
    }
}

namespace fs = std::filesystem;

// A managed nsis installation whose uninstaller, the scripted stand-in, removes the executable
// and exits `code`.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(control);
        // Must be set before a run starts, since the program takes its environment from this
        // process.
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", path_to_utf8(control));
        LauncherConfig config;
        config.api_base = std::string(product::API_BASE);
        config.catalog_base = std::string(product::CATALOG_BASE);
        auto made = init_state(
            config, Services{}, [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // A failed ASSERT in SetUp keeps the test body from running with a null `state`.
        ASSERT_TRUE(made) << made.error().message;
        state = *made;
        fs::create_directories(exe.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test looks for it.
        std::ofstream(exe) << "x";
        Installation record;
        record.app_id = "telar";
        record.executable = path_to_utf8(exe);
        record.kind = "nsis";
        record.managed = true;
        record.uninstall_executable = path_to_utf8(uninstaller);
        state->installations.with([&](std::vector<Installation>& list) {
            // Two equal records of one application: records() goes from 2 to 0 on success, and
            // would stop at 1 if only the first match were erased.
            list = {record, record};
        });
    }
    // The variable belongs to the whole test process, so it is cleared to keep it from reaching
    // later tests.
    void TearDown() override {
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", std::nullopt);
    }

    // Until a test calls this, the recorded uninstaller does not exist on disk, which is itself
    // one of the cases tested. Calling it again replaces the program and its script.
    void write_uninstaller(int code) {
        fs::copy_file(fs::path(HALVOREN_FAKE_INSTALLER), uninstaller,
                      fs::copy_options::overwrite_existing);
        // owner_all includes the right to execute, without which a POSIX host could not start the
        // copy.
        fs::permissions(uninstaller, fs::perms::owner_all);
        // The path to delete during the run. finish_uninstall reports success only if this file is
        // gone afterwards.
        testing::write_test_file(control / "remove", path_to_utf8(exe) + "\n");
        testing::write_test_file(control / "exit", std::to_string(code) + "\n");
    }

    std::size_t records() {
        return state->installations.with(
            [](const std::vector<Installation>& list) { return list.size(); });
    }

    testing::TestFolder folder;
    // Members are initialized in the order declared: `control` and `exe` need `folder`, and
    // `uninstaller` needs `exe`. `state` comes last, so it is destroyed before the folder it works
    // in.
    fs::path control = folder / "installer";
    fs::path exe = folder / "Applications" / "Telar" / "Telar.exe";
    // Named like the stand-in, so each host runs it as its own kind of program.
    fs::path uninstaller = exe.parent_path() / fs::path(HALVOREN_FAKE_INSTALLER).filename();
    std::shared_ptr<State> state;
};

TEST_F(UninstallTest, SuccessDropsEveryRecordOfTheApplication) {
    write_uninstaller(0);  // 3010 cannot be an exit code on Linux
    const Result<void> result = uninstall_app(state, "telar");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(records(), 0u);
    // The fixture puts its records only in memory and does not write this file itself.
    EXPECT_TRUE(fs::exists(state->data_dir / INSTALLATIONS_FILE)) << state->data_dir;
}

TEST_F(UninstallTest, FailuresKeepTheRecords) {
    // No uninstaller file: refused before anything runs.
    Result<void> result = uninstall_app(state, "telar");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No se encuentra el desinstalador autorizado.");

    // 1602 is Windows Installer's code for a cancel by the user. Where an exit code keeps only
    // eight bits it arrives as 66 (1602 - 6 * 256), which is still not zero.
    write_uninstaller(1602);
    result = uninstall_app(state, "telar");
    ASSERT_FALSE(result);
    // The exit code is judged before the executable is looked for, so this message comes whether
    // or not the executable was removed.
    EXPECT_EQ(result.error().message,
              "La desinstalación fue cancelada o no terminó correctamente.");
    EXPECT_EQ(records(), 2u);

    // The id matches no record, so the refusal comes from the look-up, before any question about
    // files or processes.
    result = uninstall_app(state, "otra");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No se encuentra esta aplicación instalada.");
}

TEST_F(UninstallTest, CommandHoldsNoWorkerWhileTheUninstallerRuns) {
    const fs::path started = control / "started";
    write_uninstaller(0);
    // Keeps the program running until the file is removed, so the state in between can be looked
    // at without a race.
    testing::write_test_file(control / "hold", "");

    // With held spawns the shell keeps each task until run_held, so the test decides when a worker
    // runs and can count the tasks waiting.
    testing::FakeShell shell(testing::FakeShell::Spawn::held);
    shell.set_state(state);
    auto [request, capture] =
        testing::FakeShell::request("uninstall_app", json::Value{{"appId", "telar"}});
    ASSERT_TRUE(handle_command(shell, std::move(request)));
    // The command has only queued its work so far.
    ASSERT_EQ(shell.held(), 1u);
    shell.run_held();  // starts the uninstaller and returns while it runs

    // Shows that the program really runs; without this wait the two checks below could pass before
    // it had started.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(started); }));
    // No task waits and run_held has returned, so no worker is tied up. The missing answer shows
    // that the call is still open.
    EXPECT_EQ(shell.held(), 0u);
    EXPECT_EQ(capture->answers(), 0u);

    // The exit comes back as a new task for the workers; the call is answered by that task.
    fs::remove(control / "hold");
    ASSERT_TRUE(testing::wait_until([&] { return shell.held() == 1; }));
    // The exit alone must not answer: finish_uninstall and `done` run inside the resumed task,
    // which is still held.
    EXPECT_EQ(capture->answers(), 0u);
    shell.run_held();
    const std::optional<testing::ReplyCapture::Answer> answer = capture->answer();
    // Ends the test here when there is no answer, since the lines below dereference it.
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << json::write_compact(answer->value).value_or("?");
    EXPECT_EQ(records(), 0u);
}

// Uninstalls through the scripted stand-in: as the system's installer program for msi records,
// copied beside the executable as the application's own uninstaller otherwise. By default a run
// deletes the executable and exits with 0.
class UninstallRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(control);
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", path_to_utf8(control));
        LauncherConfig config;
        config.api_base = std::string(product::API_BASE);
        config.catalog_base = std::string(product::CATALOG_BASE);
        // Takes the place of the system's installer program, so an msi record can be uninstalled
        // on any host.
        config.installer_program = stand_in;
        auto made = init_state(
            config, Services{}, [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        ASSERT_TRUE(made) << made.error().message;
        state = *made;
        fs::create_directories(exe.parent_path());
        testing::write_test_file(exe, "x");
        // The default script. Tests that need the executable to survive the run remove this file.
        testing::write_test_file(control / "remove", exe.string() + "\n");
    }
    void TearDown() override {
        testing::set_environment_variable("HALVOREN_FAKE_INSTALLER_DIR", std::nullopt);
    }

    // Records of `record` and of an unrelated application, in memory and on disk.
    void seed(const Installation& record) {
        Installation other = record;
        other.app_id = "mapa";
        // This executable is never created; an uninstall of "telar" has no reason to look at it.
        other.executable = (folder / "Mapa.exe").string();
        // The unrelated record stands between the two copies, so the erase must reach past it, and
        // seeded[1] is what should remain.
        seeded = {record, other, record};
        state->installations.with([&](std::vector<Installation>& list) { list = seeded; });
        // A failed ASSERT here leaves only seed, not the test that called it.
        ASSERT_TRUE(write_installations_file(state->data_dir / INSTALLATIONS_FILE, seeded));
        // The exact text on disk, kept to show later that a refused or failed uninstall left the
        // file as it was.
        seeded_file = testing::read_test_file(state->data_dir / INSTALLATIONS_FILE);
    }

    // One entry for each run of the program, holding its arguments. An empty list means that
    // nothing was started.
    std::vector<std::vector<std::string>> calls() const {
        return testing::fake_installer_calls(control);
    }

    Installation msi_record() const {
        Installation record;
        record.app_id = "telar";
        record.executable = exe.string();
        record.kind = "msi";
        record.managed = true;
        record.product_code = "{8F3A2C1D-4B5E-4F60-9A7B-0C1D2E3F4A5B}";
        return record;
    }

    // Starts from the msi record and drops the product code, so the application's own uninstaller
    // is the only way left.
    Installation nsis_record(const fs::path& uninstaller) const {
        Installation record = msi_record();
        record.kind = "nsis";
        record.product_code.reset();
        record.uninstall_executable = uninstaller.string();
        return record;
    }

    testing::TestFolder folder;
    fs::path control = folder / "installer";
    fs::path stand_in = fs::path(HALVOREN_FAKE_INSTALLER);
    fs::path exe = folder / "Applications" / "Telar" / "Telar.exe";
    std::shared_ptr<State> state;
    std::vector<Installation> seeded;
    std::string seeded_file;
};

TEST_F(UninstallRunTest, MsiGoesThroughTheSystemInstallerByProductCode) {
    seed(msi_record());

    const Result<void> result = uninstall_app(state, "telar");

    ASSERT_TRUE(result) << result.error().message;
    // Compares the whole list, so a second run or an extra argument fails the test too.
    EXPECT_EQ(calls(),
              (std::vector<std::vector<std::string>>{
                  {"/x", "{8F3A2C1D-4B5E-4F60-9A7B-0C1D2E3F4A5B}", "/passive", "/norestart"}}));
    const std::vector<Installation> rest = {seeded[1]};
    // The list in memory and the file must agree, since finish_uninstall changes both.
    EXPECT_EQ(state->installations.copy(), rest);
    EXPECT_EQ(read_installations_file(state->data_dir), rest);
}

TEST_F(UninstallRunTest, RefusalsAndFailedRunsKeepEveryRecord) {
    const fs::path beside = exe.parent_path() / "uninstall.sh";
    const fs::path below = exe.parent_path() / "bin" / "uninstall.sh";
    fs::create_directories(below.parent_path());
    // Both copies are real files. The one in the subfolder can therefore be refused only for its
    // folder, not for being absent.
    fs::copy_file(stand_in, beside);
    fs::copy_file(stand_in, below);
    // `record` and `arrange` are functions so that each case builds its data inside the loop,
    // after the common reset. `runs` tells a refusal before the start (0) from a run that ended
    // badly (1).
    struct Case {
        const char* name;
        std::function<Installation()> record;
        std::function<void()> arrange;
        const char* message;
        std::size_t runs;
    };
    const Case cases[] = {
        {"msi without product code",
         [&] {
             Installation record = msi_record();
             record.product_code.reset();
             return record;
         },
         [] {}, "Usa Aplicaciones instaladas de Windows para desinstalar esta aplicación.", 0},
        {"found installed, no uninstaller",
         [&] {
             Installation record = nsis_record(beside);
             record.uninstall_executable.reset();
             return record;
         },
         [] {}, "Usa Aplicaciones instaladas de Windows para desinstalar esta aplicación.", 0},
        {"uninstaller in a subfolder", [&] { return nsis_record(below); }, [] {},
         "No se encuentra el desinstalador autorizado.", 0},
        {"msi cancelled by the user", [&] { return msi_record(); },
         [&] {
             // A cancelled run changes nothing, so the deletion is switched off along with the
             // failing code. The executable must still exist at the end of each case.
             testing::write_test_file(control / "exit", "1602\n");
             fs::remove(control / "remove");
         },
         "La desinstalación fue cancelada o no terminó correctamente.", 1},
        {"executable left behind", [&] { return nsis_record(beside); },
         [&] { fs::remove(control / "remove"); },
         "El ejecutable sigue presente. Comprueba la desinstalación en el sistema.", 1},
        {"installer program missing", [&] { return msi_record(); },
         [&] { state->config.installer_program = folder / "missing"; },
         "No se pudo iniciar el desinstalador.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log of the previous case, so the count of runs starts at zero.
        fs::remove(control / "calls");
        fs::remove(control / "exit");
        testing::write_test_file(control / "remove", exe.string() + "\n");
        testing::write_test_file(exe, "x");
        // Undoes the case that points this at a missing program, so the order of the cases does
        // not matter.
        state->config.installer_program = stand_in;
        seed(c.record());
        // Comes after the reset and the seeding, because a case overrides what they have just set
        // up.
        c.arrange();

        const Result<void> result = uninstall_app(state, "telar");

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(calls().size(), c.runs);
        EXPECT_TRUE(fs::exists(exe));
        EXPECT_EQ(state->installations.copy(), seeded);
        // Equal text, not just equal records: the file must not have been changed in any way.
        EXPECT_EQ(testing::read_test_file(state->data_dir / INSTALLATIONS_FILE), seeded_file);
    }
}

TEST_F(UninstallRunTest, ARunningApplicationIsNotUninstalled) {
    seed(msi_record());
    testing::HelperProcess helper("wait");
    // The process must run from the recorded path itself, so the test program is copied over the
    // placeholder file.
    fs::copy_file(testing::this_program(), exe, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(helper.start(exe, helper.shared().path()));
    // Once the helper has reported, it is surely running. Without this wait the uninstall could
    // look too early and go ahead.
    ASSERT_TRUE(helper.wait_for_report());

    const Result<void> result = uninstall_app(state, "telar");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Cierra la aplicación antes de desinstalarla.");
    // The refusal must come before the installer program is started, not after.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(state->installations.copy(), seeded);
}

}  // namespace
}  // namespace halvoren
