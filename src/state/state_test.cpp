/*
 * Runs init_state against real temporary folders and checks three things: what it creates on disk,
 * what it loads into State, and which message a failed start gives. Most tests start through
 * init_in, whose folder function answers every request with the same root, so the product's data
 * folder and the shared "Halvoren" folder land side by side. tree then lists that root completely,
 * so an unexpected extra entry fails a comparison just as a missing one does. Error messages are
 * compared word for word, so a change to the user-visible text must be made here too.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "catalog/builtin_catalog.hpp"
#include "product_config.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::read_test_file;
using testing::TestFolder;
using testing::write_test_file;

namespace fs = std::filesystem;

// Held as a std::string so that the expected entries can be built with +.
const std::string data_name(product::identifier);

// The path is captured by value, so the returned function does not depend on the argument's
// lifetime. It gives the same answer however often it is asked.
LocalDataFolder folder_at(const fs::path& path) {
    return [path] { return std::optional(path); };
}

Result<std::shared_ptr<State>> init_in(const TestFolder& root,
                                       const LauncherConfig& config = product_launcher_config()) {
    // Each start gets a Catalog of its own, so no test sees another's changes. value() throws if
    // the built-in catalog cannot be had, which fails the test at once.
    return init_state(config, Services{}, folder_at(root.path()),
                      std::make_shared<Catalog>(builtin_catalog().value()));
}

// Every entry under `root`, relative, folders marked with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    // The iterator does not yield `root` itself, so an empty folder gives an empty set. The set
    // also removes any dependence on the order in which the system lists entries.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // generic_string writes "/" on every platform, so the expected names can be plain
        // literals.
        entries.insert(fs::relative(entry.path(), root).generic_string() +
                       (entry.is_directory() ? "/" : ""));
    }
    return entries;
}

TEST(InitState, FirstStartCreatesOnlyTheFourFoldersAndAnUntrustedBuiltInState) {
    TestFolder root;
    const auto state = init_in(root);
    ASSERT_TRUE(state) << state.error().message;

    // Five entries for four folders: "Halvoren/" is listed as well, as the parent of the two
    // shared ones.
    EXPECT_EQ(tree(root.path()), (std::set<std::string>{
                                     data_name + "/",
                                     data_name + "/downloads/",
                                     "Halvoren/",
                                     "Halvoren/Applications/",
                                     "Halvoren/release-locks/",
                                 }));
    const State& s = **state;
    EXPECT_EQ(s.data_dir, root / data_name);
    EXPECT_EQ(s.apps_dir, root / "Halvoren" / "Applications");
    EXPECT_EQ(s.locks_dir, root / "Halvoren" / "release-locks");
    EXPECT_EQ((*state)->settings.copy().theme, "system");
    EXPECT_EQ((*state)->settings.copy().device_id.size(), 36u);
    EXPECT_TRUE((*state)->installations.copy().empty());
    EXPECT_EQ((*state)->catalog.copy(), builtin_catalog().value());
    // Holding the built-in catalog is not enough to raise this flag; a fresh start leaves it
    // false.
    EXPECT_FALSE(s.catalog_trusted.load());
    EXPECT_TRUE((*state)->operations.copy().empty());
    EXPECT_FALSE((*state)->session.copy());
    EXPECT_NE(s.http_client, nullptr);
}

TEST(InitState, ExistingFoldersAreFineAndEachStartWithoutSettingsMakesANewDeviceId) {
    TestFolder root;
    const auto first = init_in(root);
    const auto second = init_in(root);
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)->settings.copy().device_id, (*second)->settings.copy().device_id);
    // The same five entries as after a single start: neither start wrote a settings.json, which is
    // why the second had no device id to read back.
    EXPECT_EQ(tree(root.path()).size(), 5u);
}

TEST(InitState, LoadsSettingsAndInstallations) {
    TestFolder root;
    fs::create_directories(root / data_name);
    write_test_file(root / data_name / "settings.json",
                    R"({"theme":"dark","channel":"beta","checkOnStartup":false,)"
                    R"("closeToTray":false,"companyId":7,"deviceId":"dev-1"})");
    // In the raw string each "\\" is a JSON escape, so the path read is C:\x\o.exe, the same as
    // the escaped C++ literal compared below.
    write_test_file(root / data_name / "installations.json",
                    R"([{"appId":"ostrana","name":null,"version":"1.0.0",)"
                    R"("executable":"C:\\x\\o.exe","kind":"nsis","installedAt":5,)"
                    R"("managed":true,"uninstallExecutable":null,"productCode":null}])");
    const auto state = init_in(root);
    ASSERT_TRUE(state) << state.error().message;
    // The values follow the member order of Settings, so a member added in the middle shifts those
    // after it.
    EXPECT_EQ((*state)->settings.copy(), (Settings{"dark", "beta", false, false, 7, "dev-1"}));
    const auto installations = (*state)->installations.copy();
    ASSERT_EQ(installations.size(), 1u);
    EXPECT_EQ(installations[0].app_id, "ostrana");
    EXPECT_EQ(installations[0].executable, "C:\\x\\o.exe");
}

TEST(InitState, BrokenFilesGiveDefaultsAndStayAsTheyAre) {
    TestFolder root;
    fs::create_directories(root / data_name);
    // Well-formed except that "theme" appears twice. The value is "dark" both times, so the
    // default "system" below proves that nothing was taken from the file.
    const std::string broken_settings = R"({"theme":"dark","theme":"dark"})";
    // Valid JSON, but the entry has only an "appId".
    const std::string broken_installations = R"([{"appId":"x"}])";
    write_test_file(root / data_name / "settings.json", broken_settings);
    write_test_file(root / data_name / "installations.json", broken_installations);
    const auto state = init_in(root);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ((*state)->settings.copy().theme, "system");
    EXPECT_TRUE((*state)->installations.copy().empty());
    EXPECT_EQ(read_test_file(root / data_name / "settings.json"), broken_settings);
    EXPECT_EQ(read_test_file(root / data_name / "installations.json"), broken_installations);
    // The full listing also shows that no backup or temporary copy was left beside the two files.
    EXPECT_EQ(tree(root / data_name),
              (std::set<std::string>{"downloads/", "installations.json", "settings.json"}));
}

TEST(InitState, AFileWhereAFolderBelongsStopsTheStartAndKeepsTheEarlierFolders) {
    const std::string data = data_name + "/";
    const std::string downloads = data_name + "/downloads/";
    // The rows follow the order of creation: data folder, downloads, "Halvoren/", Applications,
    // release-locks. Each blocks one step, and folders_left is what stands before it. A change to
    // that order in init_state needs the same change here.
    const struct {
        std::string blocked;  // where a plain file stands
        std::set<std::string> folders_left;
    } cases[] = {
        {data_name, {}},
        {data_name + "/downloads", {data}},
        {"Halvoren/Applications", {data, downloads, "Halvoren/"}},
        {"Halvoren/release-locks", {data, downloads, "Halvoren/", "Halvoren/Applications/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        TestFolder root;
        // Makes the parents of the blocked path, so in the "Halvoren/Applications" row "Halvoren/"
        // exists before the start. For data_name the parent is the root itself, and creating an
        // existing folder is no error.
        fs::create_directories((root / c.blocked).parent_path());
        write_test_file(root / c.blocked, "x");

        const auto state = init_in(root);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message, "No se pudieron preparar los datos del Launcher.");
        EXPECT_FALSE(state.error().status);

        // tree gives a plain file no trailing "/", so a folder made in place of the file would not
        // match c.blocked.
        std::set<std::string> expected = c.folders_left;
        expected.insert(c.blocked);  // still the plain file, and nothing after it was made
        EXPECT_EQ(tree(root.path()), expected);
        EXPECT_EQ(read_test_file(root / c.blocked), "x");
    }
}

TEST(InitState, MissingLocalDataFolderIsReported) {
    TestFolder root;
    // An empty answer to the first request already ends the start.
    const auto none = init_state(
        product_launcher_config(), Services{}, [] { return std::optional<fs::path>(); },
        std::make_shared<Catalog>(builtin_catalog().value()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No se encuentra el directorio de datos.");

    // The shared folder is asked for on its own; nothing is created when it cannot be named.
    int asked = 0;
    // Answers the first request with the root and the second with nothing. The different message
    // shows that the data folder was accepted and the shared one was missing; the empty root shows
    // that both are asked for before any folder is made.
    const auto no_shared = init_state(
        product_launcher_config(), Services{},
        [&] { return ++asked == 1 ? std::optional(root.path()) : std::nullopt; },
        std::make_shared<Catalog>(builtin_catalog().value()));
    ASSERT_FALSE(no_shared);
    EXPECT_EQ(no_shared.error().message, "No se encuentra el directorio compartido.");
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(InitState, ServiceAddressesAreCheckedFirstApiBeforeCatalog) {
    const std::string https_only = "Solo se permiten direcciones HTTPS sin credenciales.";
    const std::string not_a_url = "La URL no es válida.";
    // The first four rows have one bad address each: plain HTTP, credentials, unparsable text, an
    // explicit port. The last has two, with different messages: the API base has no scheme and the
    // catalog base is HTTP. Getting not_a_url there proves that the API base is checked first.
    const struct {
        const char* api_base;
        const char* catalog_base;
        std::string message;
    } cases[] = {
        {"http://api.halvoren.com", "https://updates.halvoren.com", https_only},
        {"https://user:pw@api.halvoren.com", "https://updates.halvoren.com", https_only},
        {"https://api.halvoren.com", "not a url", not_a_url},
        {"https://api.halvoren.com", "https://updates.halvoren.com:8443", https_only},
        {"api.halvoren.com", "http://updates.halvoren.com", not_a_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.api_base) + " " + c.catalog_base);
        TestFolder root;
        // Starts from the product's values, so only the two addresses can cause the failure.
        LauncherConfig config = product_launcher_config();
        config.api_base = c.api_base;
        config.catalog_base = c.catalog_base;
        const auto state = init_in(root, config);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().message, c.message);
        // A refused address leaves no folder behind, so the check comes before any creation.
        EXPECT_TRUE(fs::is_empty(root.path()));
    }
}

TEST(InitState, KeepsTheConfigurationAndServicesItWasGiven) {
    TestFolder root;
    int opened = 0;
    Services services;
    // The counter is captured by reference, so a copy of this function kept in State still counts
    // here.
    services.open_url = [&](const std::string&) { return ++opened > 0; };
    const auto state = init_state(product_launcher_config(), services, folder_at(root.path()),
                                  std::make_shared<Catalog>(builtin_catalog().value()));
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ((*state)->config.api_base, product::API_BASE);
    EXPECT_EQ((*state)->config.catalog_base, product::CATALOG_BASE);
    EXPECT_EQ((*state)->config.release_public_key, product::RELEASE_PUBLIC_KEY);
    EXPECT_TRUE((*state)->services.open_url("https://halvoren.com/"));
    // Exactly one call, the one just above: the start itself opened no link.
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace halvoren
