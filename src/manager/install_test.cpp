#include "manager/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fake_shell.hpp"
#include "manager/progress.hpp"
#include "product_config.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

TEST(InstallNames, DownloadFileTakesTheIdUuidAndKindExtension) {
    const struct {
        const char* kind;
        const char* extension;
    } cases[] = {{"nsis", "exe"}, {"msi", "msi"}, {"appimage", "AppImage"},
                 {"app_tar_gz", "tar.gz"}, {"deb", "deb"}};
    for (const auto& c : cases) {
        EXPECT_EQ(download_extension(c.kind), c.extension);
    }
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(download_file_name("telar", uuid, "msi"), "telar-" + uuid + ".msi");
    EXPECT_EQ(join_download_path("downloads", "x.exe"), fs::path("downloads") / "x.exe");
}

TEST(InstallRecord, BuiltOnlyForAnExistingFileWithUninstallerBesideIt) {
    testing::TestFolder folder;
    const fs::path exe = folder / "Telar" / "Telar.exe";
    Application app;
    app.id = "telar";
    app.name = "Telar";
    Package package;
    package.kind = "nsis";
    package.uninstall_executable = "uninstall.exe";
    const Clock clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(42));
    };

    const Result<Installation> missing = build_installation(app, "1.2.0", package, exe, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No se encuentra el ejecutable instalado.");

    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "x";
    const Result<Installation> made = build_installation(app, "1.2.0", package, exe, clock);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->app_id, "telar");
    EXPECT_EQ(made->name, "Telar");
    EXPECT_EQ(made->version, "1.2.0");
    EXPECT_EQ(made->executable, exe.string());
    EXPECT_EQ(made->installed_at, 42u);
    EXPECT_TRUE(made->managed);
    EXPECT_EQ(made->uninstall_executable, (exe.parent_path() / "uninstall.exe").string());
    EXPECT_EQ(made->product_code, std::nullopt);
}

TEST(InstallVersions, InstalledVersionComesFromTheFirstRecordAndMayNotParse) {
    std::vector<Installation> list(2);
    list[0].app_id = "telar";
    list[0].version = "1.2.0";
    list[1].app_id = "telar";
    list[1].version = "9.0.0";
    EXPECT_EQ(installed_version_text(find_installation(list, "telar")), "1.2.0");
    EXPECT_EQ(find_installation(list, "Telar"), std::nullopt);
    EXPECT_EQ(parse_installed_version(std::string("1.2")), std::nullopt);
    EXPECT_EQ(parse_installed_version(std::nullopt), std::nullopt);
    EXPECT_TRUE(is_installer_success(3010));
    EXPECT_FALSE(is_installer_success(1602));
}

TEST(InstallApp, RefusalsBeforeTheDownloadSendOneErrorEvent) {
    testing::TestFolder folder;
    LauncherConfig config;
    config.api_base = std::string(product::API_BASE);
    config.catalog_base = std::string(product::CATALOG_BASE);
    auto made = init_state(config, Services{}, [&] { return std::optional(folder.path()); });
    ASSERT_TRUE(made) << made.error().message;
    const std::shared_ptr<State> state = *made;
    const InstallOptions options{
        .clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); }};

    const struct {
        bool trusted;
        std::uint64_t expires_at;
        const char* message;
    } cases[] = {
        {false, 5000, "Es necesario un catálogo firmado para instalar aplicaciones."},
        {true, 1000,
         "Actualiza el catálogo antes de instalar: la publicación almacenada ha caducado."},
        {true, 1001, "La aplicación no está en el catálogo actual."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        state->catalog_trusted = c.trusted;
        state->catalog.with([&](Catalog& catalog) {
            catalog.expires_at = c.expires_at;
            catalog.apps.clear();
        });
        testing::FakeShell shell(testing::FakeShell::Spawn::now);
        const Result<void> result = install_app(state, shell, "no-such-app", options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        const auto events = shell.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, INSTALLATION_PROGRESS_EVENT);
        EXPECT_EQ(events[0].payload,
                  installation_progress_to_json(
                      {"no-such-app", "error", 0, 0, c.message, false, std::nullopt}));
    }
}

}  // namespace
}  // namespace halvoren
