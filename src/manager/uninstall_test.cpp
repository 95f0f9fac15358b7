#include "manager/uninstall.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "fake_shell.hpp"
#include "lib/dispatcher.hpp"

#include "product_config.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

TEST(SameParentFolder, ComparesRecordedTextsByWindowsComponents) {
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
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(same_parent_folder(c.a, c.b), c.same);
        EXPECT_EQ(same_parent_folder(c.b, c.a), c.same);
    }
}

namespace fs = std::filesystem;

// A managed nsis installation whose uninstaller script removes the executable and exits `code`.
class UninstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        LauncherConfig config;
        config.api_base = std::string(product::API_BASE);
        config.catalog_base = std::string(product::CATALOG_BASE);
        auto made = init_state(config, Services{}, [this] { return std::optional(folder.path()); });
        ASSERT_TRUE(made) << made.error().message;
        state = *made;
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "x";
        Installation record;
        record.app_id = "telar";
        record.executable = exe.string();
        record.kind = "nsis";
        record.managed = true;
        record.uninstall_executable = uninstaller.string();
        state->installations.with([&](std::vector<Installation>& list) {
            list = {record, record};
        });
    }

    void write_uninstaller(int code) {
        std::ofstream(uninstaller) << "#!/bin/sh\nrm -f '" << exe.string() << "'\nexit " << code
                                   << "\n";
        fs::permissions(uninstaller, fs::perms::owner_all);
    }

    std::size_t records() {
        return state->installations.with(
            [](const std::vector<Installation>& list) { return list.size(); });
    }

    testing::TestFolder folder;
    fs::path exe = folder / "Applications" / "Telar" / "Telar.exe";
    fs::path uninstaller = exe.parent_path() / "uninstall.sh";
    std::shared_ptr<State> state;
};

TEST_F(UninstallTest, SuccessDropsEveryRecordOfTheApplication) {
    write_uninstaller(0);  // 3010 cannot be an exit code on Linux
    const Result<void> result = uninstall_app(state, "telar");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(records(), 0u);
    EXPECT_TRUE(fs::exists(state->data_dir / INSTALLATIONS_FILE)) << state->data_dir;
}

TEST_F(UninstallTest, FailuresKeepTheRecords) {
    // No uninstaller file: refused before anything runs.
    Result<void> result = uninstall_app(state, "telar");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No se encuentra el desinstalador autorizado.");

    write_uninstaller(1602);
    result = uninstall_app(state, "telar");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "La desinstalación fue cancelada o no terminó correctamente.");
    EXPECT_EQ(records(), 2u);

    result = uninstall_app(state, "otra");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No se encuentra esta aplicación instalada.");
}

// Waits up to ten seconds for `ready`; only a broken run waits that long.
template <class Ready>
bool eventually(Ready ready) {
    for (int i = 0; i < 1000 && !ready(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

TEST_F(UninstallTest, CommandHoldsNoWorkerWhileTheUninstallerRuns) {
    const fs::path started = folder / "started";
    const fs::path release = folder / "release";
    std::ofstream(uninstaller) << "#!/bin/sh\n: > '" << started.string() << "'\n"
                               << "while [ ! -e '" << release.string() << "' ]; do sleep 0.05; done\n"
                               << "rm -f '" << exe.string() << "'\n";
    fs::permissions(uninstaller, fs::perms::owner_all);

    testing::FakeShell shell(testing::FakeShell::Spawn::held);
    shell.set_state(state);
    auto [request, capture] =
        testing::FakeShell::request("uninstall_app", json::Value{{"appId", "telar"}});
    ASSERT_TRUE(handle_command(shell, std::move(request)));
    ASSERT_EQ(shell.held(), 1u);
    shell.run_held();  // starts the uninstaller and returns while it runs

    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(shell.held(), 0u);
    EXPECT_EQ(capture->answers(), 0u);

    // The exit comes back as a new task for the workers; the call is answered by that task.
    std::ofstream(release) << "";
    ASSERT_TRUE(eventually([&] { return shell.held() == 1; }));
    EXPECT_EQ(capture->answers(), 0u);
    shell.run_held();
    const std::optional<testing::ReplyCapture::Answer> answer = capture->answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << json::write_compact(answer->value).value_or("?");
    EXPECT_EQ(records(), 0u);
}

}  // namespace
}  // namespace halvoren
