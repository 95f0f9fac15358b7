// A real Windows Installer package put through the system's msiexec with the command lines the
// install and uninstall commands use, then looked up the way the registry probe looks: only the
// Windows build has this test, and it runs under wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/program_run.hpp"
#include "os/uninstall_registry.hpp"
#include "os/win32/windows.hpp"
#include "test_folder.hpp"

namespace halvoren::os {
namespace {

using halvoren::testing::read_test_file;
using halvoren::testing::TestFolder;

// As tests/fixtures/msi/test_app.wxs declares them.
constexpr std::string_view PRODUCT_CODE = "{CE9242C3-62BC-464C-9F41-596584EB8CEF}";
constexpr std::string_view PRODUCT_NAME = "Halvoren Test App";
constexpr std::string_view PRODUCT_VERSION = "1.4.2";
constexpr std::string_view PRODUCT_PUBLISHER = "Halvoren Test Publisher";

// msiexec's own exit codes (winerror.h).
constexpr std::uint32_t SUCCESS_RESTART_REQUIRED = 3010;  // ERROR_SUCCESS_REBOOT_REQUIRED
constexpr std::uint32_t UNKNOWN_PRODUCT = 1605;           // ERROR_UNKNOWN_PRODUCT
constexpr std::uint32_t PACKAGE_OPEN_FAILED = 1619;       // ERROR_INSTALL_PACKAGE_OPEN_FAILED
constexpr std::uint32_t WINE_FILE_NOT_FOUND = 2;          // ERROR_FILE_NOT_FOUND

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The per-user local application data folder, where the package installs.
std::filesystem::path local_app_data() {
    wchar_t value[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
    return length == 0 || length >= 32768 ? std::filesystem::path()
                                          : std::filesystem::path(std::wstring(value, length));
}

std::filesystem::path installed_file() {
    return local_app_data() / "Halvoren Test App" / "test-app.txt";
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

struct UninstallEntry {
    std::string subkey;
    std::optional<std::string> display_name;
    std::optional<std::string> display_version;
    std::optional<std::string> publisher;
};

// The first uninstall entry that `matches`, searched like the registry probe: the user's keys
// before the machine's, the 64-bit view before the 32-bit one, subkeys by index. Windows keeps a
// per-user package's entry under the user's hive and wine under the machine's, so the tests ask
// only that it is found, not where.
std::optional<UninstallEntry> find_uninstall_entry(
    const std::function<bool(const std::string& subkey, RegistryKey& entry)>& matches) {
    constexpr std::array<std::pair<RegistryHive, RegistryView>, 4> pairs = {{
        {RegistryHive::current_user, RegistryView::bits_64},
        {RegistryHive::current_user, RegistryView::bits_32},
        {RegistryHive::local_machine, RegistryView::bits_64},
        {RegistryHive::local_machine, RegistryView::bits_32},
    }};
    for (const auto& [hive, view] : pairs) {
        const std::unique_ptr<RegistryKey> uninstall =
            system_uninstall_registry().open_uninstall_key(hive, view);
        if (uninstall == nullptr) {
            continue;
        }
        for (std::uint32_t index = 0;; ++index) {
            const std::expected<std::string, SubkeyError> name = uninstall->subkey_name(index);
            if (!name) {
                if (name.error() == SubkeyError::no_more) {
                    break;
                }
                continue;
            }
            const std::unique_ptr<RegistryKey> entry = uninstall->open_subkey(*name);
            if (entry == nullptr || !matches(*name, *entry)) {
                continue;
            }
            return UninstallEntry{*name, registry_text(entry->read_value("DisplayName")),
                                  registry_text(entry->read_value("DisplayVersion")),
                                  registry_text(entry->read_value("Publisher"))};
        }
    }
    return std::nullopt;
}

// With a product code the probe matches the subkey's name; without one, the display name.
std::optional<UninstallEntry> find_by_product_code() {
    return find_uninstall_entry([](const std::string& subkey, RegistryKey&) {
        return equal_ignoring_ascii_case(subkey, PRODUCT_CODE);
    });
}

std::optional<UninstallEntry> find_by_display_name() {
    return find_uninstall_entry([](const std::string&, RegistryKey& entry) {
        return registry_text(entry.read_value("DisplayName")) == PRODUCT_NAME;
    });
}

// Runs msiexec and gives its exit code; fails the test when it did not start or left none.
std::optional<std::uint32_t> run_msiexec(const std::vector<std::string>& arguments) {
    const std::optional<std::filesystem::path> msiexec = windows_installer_program();
    EXPECT_TRUE(msiexec.has_value());
    if (!msiexec) {
        return std::nullopt;
    }
    const std::optional<ProgramExit> exit = run_program_and_wait(*msiexec, arguments);
    EXPECT_TRUE(exit.has_value()) << "msiexec did not start";
    if (!exit) {
        return std::nullopt;
    }
    EXPECT_TRUE(exit->has_value()) << "msiexec left no exit code";
    return *exit;
}

// The test product is absent before each test and removed after it, even when the test fails
// halfway (quietly: no window waits for anyone).
class WindowsInstaller : public ::testing::Test {
protected:
    void SetUp() override {
        remove_leftover();
        ASSERT_FALSE(find_by_product_code().has_value()) << "the test product is installed";
        ASSERT_FALSE(local_app_data().empty());
        ASSERT_FALSE(std::filesystem::exists(installed_file()));
        // A download folder like a user's: spaces and a letter outside ASCII.
        const std::filesystem::path downloads = folder_ / "Descargas de prueba \u00f1";
        std::filesystem::create_directory(downloads);
        package_ = downloads / "halvoren test app.msi";
        std::filesystem::copy_file(HALVOREN_TEST_MSI, package_);
    }
    void TearDown() override { remove_leftover(); }

    static void remove_leftover() {
        if (find_by_product_code()) {
            run_msiexec({"/x", std::string(PRODUCT_CODE), "/qn", "/norestart"});
        }
    }

    TestFolder folder_;
    std::filesystem::path package_;
};

TEST_F(WindowsInstaller, InstallsFindsAndRemovesAPackageWithTheLaunchersCommandLines) {
    const std::optional<std::uint32_t> installed =
        run_msiexec({"/i", utf8_of(package_), "/passive", "/norestart"});
    ASSERT_TRUE(installed.has_value());
    EXPECT_TRUE(*installed == 0 || *installed == SUCCESS_RESTART_REQUIRED) << *installed;

    EXPECT_TRUE(std::filesystem::is_regular_file(installed_file()));
    EXPECT_EQ(read_test_file(installed_file()),
              read_test_file(HALVOREN_FIXTURES_DIR "/msi/test-app.txt"));
    const std::optional<UninstallEntry> by_code = find_by_product_code();
    ASSERT_TRUE(by_code.has_value()) << "no uninstall entry for the product code";
    EXPECT_EQ(by_code->display_name, PRODUCT_NAME);
    EXPECT_EQ(by_code->display_version, PRODUCT_VERSION);
    EXPECT_EQ(by_code->publisher, PRODUCT_PUBLISHER);
    const std::optional<UninstallEntry> by_name = find_by_display_name();
    ASSERT_TRUE(by_name.has_value()) << "no uninstall entry for the display name";
    EXPECT_TRUE(equal_ignoring_ascii_case(by_name->subkey, PRODUCT_CODE)) << by_name->subkey;
    EXPECT_EQ(by_name->display_version, PRODUCT_VERSION);

    const std::optional<std::uint32_t> removed =
        run_msiexec({"/x", std::string(PRODUCT_CODE), "/passive", "/norestart"});
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed == 0 || *removed == SUCCESS_RESTART_REQUIRED) << *removed;

    EXPECT_FALSE(std::filesystem::exists(installed_file()));
    EXPECT_FALSE(find_by_product_code().has_value());
    EXPECT_FALSE(find_by_display_name().has_value());
}

// 3010 does not fit in the 8 bits a Linux exit status carries: it must arrive whole.
TEST_F(WindowsInstaller, APackageThatAsksForARestartEndsWith3010AndIsInstalled) {
    const std::optional<std::uint32_t> installed =
        run_msiexec({"/i", utf8_of(package_), "/passive", "/norestart", "HALVOREN_TEST_RESTART=1"});
    EXPECT_EQ(installed, SUCCESS_RESTART_REQUIRED);
    EXPECT_TRUE(std::filesystem::is_regular_file(installed_file()));
    EXPECT_TRUE(find_by_product_code().has_value());
}

// msiexec's failures arrive as they are, codes above 255 included. A missing package is 1619 on
// Windows, while wine's msiexec answers 2 (file not found); both are failures to the launcher.
// These runs are quiet so that Windows shows no error box that would wait for a click.
TEST_F(WindowsInstaller, ItsFailuresArriveAsTheFullExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::uint32_t> expected;  // any of these
    };
    const Case cases[] = {
        {"a package that is not there",
         {"/i", utf8_of(package_.parent_path() / "missing package.msi"), "/qn", "/norestart"},
         {PACKAGE_OPEN_FAILED, WINE_FILE_NOT_FOUND}},
        {"removing a product that is not installed",
         {"/x", "{3F0C8D4E-0B8A-4E7B-9C55-7A7E0D1B2C3D}", "/qn", "/norestart"},
         {UNKNOWN_PRODUCT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::uint32_t> code = run_msiexec(c.arguments);
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), *code), c.expected.end())
            << *code;
    }
    EXPECT_FALSE(std::filesystem::exists(installed_file()));
}

}  // namespace
}  // namespace halvoren::os
