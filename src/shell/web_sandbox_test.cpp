// Paths handed to the web view's sandbox: links resolved in the part that exists, the rest kept.
#include "shell/web_sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

TEST(WebSandboxFailures, OnlyTheSandboxsStartFailuresAreRecognised) {
    EXPECT_TRUE(is_sandbox_start_failure(
        "Failed to fully launch dbus-proxy: Child process exited with code 1"));
    EXPECT_TRUE(is_sandbox_start_failure("Failed to start dbus proxy: No such file or directory"));
    EXPECT_FALSE(is_sandbox_start_failure("Failed to create GBM buffer"));
}

}  // namespace
}  // namespace halvoren::shell
