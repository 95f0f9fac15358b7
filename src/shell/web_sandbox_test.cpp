// Paths handed to the web view's sandbox: links resolved in the part that exists, the rest kept.
#include "shell/web_sandbox.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "product_config.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"

namespace halvoren::shell {
namespace {

class WebSandboxPaths : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_ / "real" / "cache");
        std::filesystem::create_directory_symlink(folder_ / "real", folder_ / "link");
        std::filesystem::create_directory_symlink(folder_ / "gone", folder_ / "dangling");
    }
    std::string at(const char* relative) const { return (folder_.path() / relative).string(); }

    testing::TestFolder folder_;
};

TEST_F(WebSandboxPaths, FoldersAreNamedByTheirRealPaths) {
    struct Case {
        std::string given;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {at("link"), at("real")},
        {at("link/cache"), at("real/cache")},
        // Not made yet: the existing part is resolved, the rest kept as written.
        {at("link/cache/fontconfig/more"), at("real/cache/fontconfig/more")},
        {at("real/cache"), at("real/cache")},
        // A link to nothing stays, and so does everything below it.
        {at("dangling/cache"), at("dangling/cache")},
        {"relative/link", "relative/link"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(real_path_of(c.given), c.expected) << c.given;
    }
}

TEST_F(WebSandboxPaths, BusAddressesGetTheirSocketsRealPath) {
    struct Case {
        std::string given;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unix:path=" + at("link/cache/bus"), "unix:path=" + at("real/cache/bus")},
        {"unix:path=" + at("link/bus") + ",guid=0123abcd",
         "unix:path=" + at("real/bus") + ",guid=0123abcd"},
        {"unix:guid=0123abcd,path=" + at("link/bus"), "unix:guid=0123abcd,path=" + at("real/bus")},
        // The address's own escaping is read and written back.
        {"unix:path=" + at("link/my%20bus"), "unix:path=" + at("real/my%20bus")},
        {"unix:path=" + at("real/bus"), "unix:path=" + at("real/bus")},
        {"unix:abstract=/tmp/dbus-x", "unix:abstract=/tmp/dbus-x"},
        {"tcp:host=127.0.0.1,port=4000", "tcp:host=127.0.0.1,port=4000"},
        // Several entries: the bus library picks one, so none is changed.
        {"unix:path=" + at("link/bus") + ";unix:path=" + at("link/bus2"),
         "unix:path=" + at("link/bus") + ";unix:path=" + at("link/bus2")},
        {"unix:path=" + at("link/bad%2"), "unix:path=" + at("link/bad%2")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_real_socket_path(c.given), c.expected) << c.given;
    }
}

// Folders that name none: a relative XDG folder is dropped (the XDG rules ignore it), and a
// HOME that is empty or relative becomes the user database's. The web engine's library took them
// against the working folder, where the sandbox's proxy could not make its socket.
TEST_F(WebSandboxPaths, FoldersThatNameNoneAreLeftToTheRules) {
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
        GTEST_SKIP() << "this user has no absolute home folder in the user database";
    }
    const std::string account = real_path_of(user->pw_dir);
    using Environment = std::map<std::string, std::optional<std::string>>;
    struct Case {
        std::string name;
        Environment given;
        Environment expected;
    };
    const auto real = [&](const char* relative) { return real_path_of(at(relative)); };
    const Environment absolute = {{"HOME", real("real")},
                                  {"XDG_CACHE_HOME", real("real/cache")},
                                  {"XDG_CONFIG_HOME", real("real/config")},
                                  {"XDG_DATA_HOME", real("real/data")},
                                  {"XDG_RUNTIME_DIR", real("real")}};
    // Named only when a link in it was resolved.
    const std::string cache = account + "/.cache";
    const std::optional<std::string> named_cache =
        real_path_of(cache) != cache ? std::optional(real_path_of(cache)) : std::nullopt;
    const auto with = [&](Environment changes) {
        Environment all = absolute;
        for (auto& [name, value] : changes) all[name] = std::move(value);
        return all;
    };
    const std::vector<Case> cases = {
        {"absolute folders are kept", absolute, absolute},
        {"relative XDG folders",
         with({{"XDG_CACHE_HOME", "cache"},
               {"XDG_CONFIG_HOME", "./config"},
               {"XDG_DATA_HOME", "data/share"},
               {"XDG_RUNTIME_DIR", "run"}}),
         with({{"XDG_CACHE_HOME", std::nullopt},
               {"XDG_CONFIG_HOME", std::nullopt},
               {"XDG_DATA_HOME", std::nullopt},
               {"XDG_RUNTIME_DIR", std::nullopt}})},
        {"a relative HOME", with({{"HOME", "home/ana"}}), with({{"HOME", account}})},
        {"an empty HOME", with({{"HOME", ""}}), with({{"HOME", account}})},
        // The cache is the one in the home the user database gives.
        {"a relative HOME and no cache folder",
         with({{"HOME", "home/ana"}, {"XDG_CACHE_HOME", "cache"}}),
         with({{"HOME", account}, {"XDG_CACHE_HOME", named_cache}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<testing::ScopedVariable>> changes;
        for (const auto& [name, value] : c.given) {
            changes.push_back(std::make_unique<testing::ScopedVariable>(name, value));
        }

        name_sandbox_folders_by_real_paths();

        for (const auto& [name, value] : c.expected) {
            const char* now = std::getenv(name.c_str());
            EXPECT_EQ(now != nullptr ? std::optional<std::string>(now) : std::nullopt, value)
                << name;
        }
    }
}

// Without a runtime folder the web engine makes its sandbox's sockets in the cache folder; past a
// few dozen bytes their names no longer fit a socket's address, and a name that is not UTF-8 it
// loses: the page could not start. Such a cache gets a runtime folder of the user's own in the
// temporary folder; a short cache, or the session's own runtime folder, is left alone, and a
// folder of that name that is a link is refused.
TEST_F(WebSandboxPaths, ADeepCacheWithoutARuntimeFolderGetsOneOfTheUsersOwn) {
    std::filesystem::create_directory(folder_ / "t");
    const std::string temporary = real_path_of(at("t"));
    const std::string made =
        temporary + "/" + std::string(product::identifier) + "-" + std::to_string(::geteuid());
    if (made.size() > 64) {
        GTEST_SKIP() << "the temporary folder is too deep to make the case in";
    }
    const std::string home = real_path_of(at("real"));
    const std::string deep = home + "/" + std::string(70, 'd');
    struct Case {
        std::string name;
        std::optional<std::string> runtime;
        std::string cache;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a deep cache", std::nullopt, deep, made},
        {"a cache named in Latin-1", std::nullopt, "/lat\xf1o", made},
        {"a short cache", std::nullopt, "/c", std::nullopt},
        {"the session's own runtime folder", home, deep, home},
    };
    const auto runtime_after = [&](const Case& c) {
        const testing::ScopedVariable tmpdir("TMPDIR", temporary);
        const testing::ScopedVariable home_folder("HOME", home);
        const testing::ScopedVariable cache("XDG_CACHE_HOME", c.cache);
        const testing::ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        name_sandbox_folders_by_real_paths();
        const char* now = std::getenv("XDG_RUNTIME_DIR");
        return now != nullptr ? std::optional<std::string>(now) : std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime_after(c), c.expected);
    }
    EXPECT_EQ(std::filesystem::status(made).permissions(), std::filesystem::perms::owner_all);

    std::filesystem::remove(made);
    std::filesystem::create_directory_symlink(home, made);
    EXPECT_EQ(runtime_after(cases[0]), std::nullopt);
}

TEST(WebSandboxFailures, OnlyTheSandboxsStartFailuresAreRecognised) {
    EXPECT_TRUE(is_sandbox_start_failure(
        "Failed to fully launch dbus-proxy: Child process exited with code 1"));
    EXPECT_TRUE(is_sandbox_start_failure("Failed to start dbus proxy: No such file or directory"));
    EXPECT_TRUE(is_sandbox_start_failure(
        "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the "
        "auxiliary process crashed immediately. Investigate that instead!)"));
    EXPECT_FALSE(is_sandbox_start_failure("Failed to create GBM buffer"));
}

}  // namespace
}  // namespace halvoren::shell
