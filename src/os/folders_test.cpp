/*
 * Checks folder creation, the per-user folders and the random bytes against the real system. Much
 * of it is split by platform: Windows checks the known folder and the conversions between UTF-8
 * and UTF-16, while POSIX checks folder rights and how the environment and the user database
 * choose the home, data and state folders. Those POSIX tests change variables of the whole
 * process, so they must not run beside other code that reads them.
 */
#include "os/folders.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "os/random.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"

#ifdef _WIN32
#include "os/win32/wide.hpp"
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace halvoren::os {
namespace {

using halvoren::testing::TestFolder;
using halvoren::testing::write_test_file;

TEST(CreateDirectories, MakesEveryMissingParentAndAcceptsAnExistingFolder) {
    const TestFolder folder;
    const std::filesystem::path nested = folder / "a" / "b" / "c";

    // The os:: is needed: the path argument also brings in std::filesystem::create_directories by
    // argument-dependent lookup, and the plain call would be ambiguous. The walk goes up from c
    // until a folder can be made, then back down: a, b, c.
    EXPECT_TRUE(os::create_directories(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_TRUE(os::create_directories(nested));
    EXPECT_TRUE(os::create_directories(folder.path()));
}

TEST(CreateDirectories, FailsWhereAPlainFileStandsAtThePathOrAParent) {
    const TestFolder folder;
    const std::filesystem::path file = folder / "file";
    write_test_file(file, "content");

    EXPECT_FALSE(os::create_directories(file));
    // A parent that is a plain file can neither be created nor pass as a folder, so the failure
    // reaches the top of the walk from any depth.
    EXPECT_FALSE(os::create_directories(file / "sub" / "deeper"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

#ifdef _WIN32

TEST(LocalAppDataDir, IsAnExistingAbsoluteFolder) {
    const std::optional<std::filesystem::path> dir = local_app_data_dir();

    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute()) << dir->string();
    EXPECT_TRUE(std::filesystem::is_directory(*dir)) << dir->string();
}

TEST(WideText, RejectsWhatIsNotValidUnicode) {
    const std::string utf8 = "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80";
    const std::wstring utf16 = L"d\u00E9j\u00E0 \U0001F600";

    EXPECT_EQ(win32::to_wide(utf8), utf16);
    EXPECT_EQ(win32::to_utf8(utf16), utf8);
    // 0xD800 opens a surrogate pair that nothing completes, and 0xFF occurs in no UTF-8 text. Both
    // must give none instead of a replacement character.
    EXPECT_FALSE(win32::to_utf8(std::wstring(L"folder") + wchar_t{0xD800}).has_value());
    EXPECT_FALSE(win32::to_wide("folder\xFF").has_value());
}

#else

using halvoren::testing::ScopedVariable;

// A folder made private is the user's alone, also when it was there with a wider mode; a
// symbolic link in its place is refused rather than followed.
TEST(CreatePrivateDirectories, LeavesOnlyTheOwnerAFolderOfItsOwn) {
    namespace fs = std::filesystem;
    const TestFolder folder;
    const fs::path fresh = folder / "a" / "fresh";
    const fs::path wide = folder / "wide";
    fs::create_directory(wide);
    fs::permissions(wide, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path link = folder / "link";
    fs::create_directory_symlink(wide, link);

    for (const fs::path& dir : {fresh, wide}) {
        SCOPED_TRACE(dir.string());
        EXPECT_TRUE(create_private_directories(dir));
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // The link's target was already narrowed to 0700 in the loop, so what is refused here is the
    // link itself and not the target's rights.
    EXPECT_FALSE(create_private_directories(link));
}

TEST(LocalAppDataAndStateDir, FollowTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg_home;  // both XDG_DATA_HOME and XDG_STATE_HOME
        std::optional<std::string> home;
        // An absolute XDG folder is taken as it is, with nothing appended; the .local part belongs
        // only to the fallback under HOME.
        std::optional<std::filesystem::path> data;
        std::optional<std::filesystem::path> state;
    };
    const Case cases[] = {
        {"absolute XDG folder", "/srv/x", "/home/ana", "/srv/x", "/srv/x"},
        {"XDG folder without HOME", "/srv/x", std::nullopt, "/srv/x", "/srv/x"},
        {"relative XDG folder", "x", "/home/ana", "/home/ana/.local/share",
         "/home/ana/.local/state"},
        {"empty XDG folder", "", "/home/ana", "/home/ana/.local/share", "/home/ana/.local/state"},
        {"no XDG folder", std::nullopt, "/home/ana", "/home/ana/.local/share",
         "/home/ana/.local/state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable data("XDG_DATA_HOME", c.xdg_home);
        const ScopedVariable state("XDG_STATE_HOME", c.xdg_home);
        const ScopedVariable home("HOME", c.home);

        EXPECT_EQ(local_app_data_dir(), c.data);
        EXPECT_EQ(local_state_dir(), c.state);
    }
}

// A HOME that names no folder (unset, empty or relative) gives way to the user database's, for
// the home folder and the folders in it.
TEST(HomeFolderWithoutAUsableHome, IsTheUserDatabases) {
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
        GTEST_SKIP() << "this user has no absolute home folder in the user database";
    }
    // Copied before home_folder() runs: getpwuid returns static storage that a later lookup may
    // overwrite.
    const std::filesystem::path account(user->pw_dir);
    const ScopedVariable xdg("XDG_DATA_HOME", std::nullopt);
    for (const std::optional<std::string>& given :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("home/ana")}) {
        SCOPED_TRACE(given.value_or("(unset)"));
        const ScopedVariable home("HOME", given);

        EXPECT_EQ(home_folder(), account);
        EXPECT_EQ(local_app_data_dir(), account / ".local/share");
    }
}

#endif

TEST(FillRandom, TwoCallsGiveDifferentBytes) {
    std::array<std::byte, 32> first{};
    std::array<std::byte, 32> second{};
    ASSERT_TRUE(fill_random(first));
    ASSERT_TRUE(fill_random(second));
    // Both arrays start as zeros, so a fill that reported success without writing would fail here.
    // Two truly random results are equal with a chance of 1 in 2^256.
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace halvoren::os
