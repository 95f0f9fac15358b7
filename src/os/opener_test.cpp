/*
 * Checks that `open_url` passes an address on untouched and reports failure truthfully, without
 * opening a browser. Outside Windows, each test puts a folder holding a scripted `xdg-open` at the
 * front of PATH, calls `open_url`, then reads what the script recorded; one test leaves PATH with
 * no opener instead. On Windows nothing stands in for the shell, so only addresses that must fail
 * are tried.
 */
#include "os/opener.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren::os {
namespace {

using halvoren::testing::read_test_file;
using halvoren::testing::ScopedVariable;
using halvoren::testing::TestFolder;
using halvoren::testing::write_test_file;

#ifndef _WIN32

// A stand-in for xdg-open, first on PATH for the length of one test: it writes its argument
// count and each argument in brackets to "arguments", then exits with `exit_command`.
class FakeOpener {
public:
    explicit FakeOpener(const std::string& exit_command)
        : path_("PATH", folder_.path().string() + ":" +
                            testing::environment_variable("PATH").value_or("/usr/bin:/bin")) {
        const std::filesystem::path script = folder_ / "xdg-open";
        // The redirection creates "arguments" as soon as the script runs, even for an empty
        // argument, which is what `ran` relies on. `exit_command` comes last, so the record is
        // complete whichever way the script ends.
        write_test_file(script,
                        "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf "
                        "'[%s]\\n' \"$a\"; done; } > '" +
                            (folder_ / "arguments").string() + "'\n" + exit_command + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
    }

    std::string arguments() const { return read_test_file(folder_ / "arguments"); }
    bool ran() const { return std::filesystem::exists(folder_ / "arguments"); }

private:
    TestFolder folder_;
    // Declared after `folder_` because its initializer uses that folder's path; members are built
    // in declaration order.
    ScopedVariable path_;
};

TEST(OpenUrl, HandsTheAddressOverAsOneArgumentExactlyAsGiven) {
    const std::string addresses[] = {
        "https://halvoren.example/news?id=1&lang=es#top",
        "https://halvoren.example/a b  c",
        "https://halvoren.example/'single' \"double\" `id` $(touch pwned) ${HOME} ; ls | cat > x",
        "https://halvoren.example/\\ * ? ~ <> \t! \xC3\xB1",
        "-v",
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        const FakeOpener opener("exit 0");
        EXPECT_TRUE(open_url(address));
        // An address split at its spaces would change the count: "a b  c" must give 1 and one
        // bracketed line, not 3.
        EXPECT_EQ(opener.arguments(), "1\n[" + address + "]\n");
    }
}

TEST(OpenUrlFailure, OnlyAnOpenerThatExitsWithZeroSucceeds) {
    struct Case {
        const char* exit_command;
        bool opened;
    };
    const Case cases[] = {
        {"exit 0", true},
        {"exit 1", false},
        {"exit 4", false},
        {"kill -KILL $$", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit_command);
        const FakeOpener opener(c.exit_command);
        EXPECT_EQ(open_url("https://halvoren.example/"), c.opened);
        EXPECT_TRUE(opener.ran());
    }
}

TEST(OpenUrlFailure, NoOpenerOnThePathIsAFailure) {
    const TestFolder empty;
    // Replaces PATH rather than extending it, so an `xdg-open` installed on the machine is not
    // found.
    const ScopedVariable path("PATH", empty.path().string());
    EXPECT_FALSE(open_url("https://halvoren.example/"));
}

TEST(OpenUrlFailure, AnAddressNoArgumentCanCarryIsRefusedBeforeTheOpenerRuns) {
    const FakeOpener opener("exit 0");
    EXPECT_FALSE(open_url(""));
    // The length of 30 counts 25 characters, the null and "evil"; without it the string would end
    // at the null.
    EXPECT_FALSE(open_url(std::string("https://halvoren.example/\0evil", 30)));
    EXPECT_FALSE(opener.ran());
}

#else

// Only failures are tried: a success would open a real browser.
TEST(OpenUrlFailure, WhatTheShellCannotOpenIsAFailure) {
    const TestFolder folder;
    const std::string addresses[] = {
        "file:///" + (folder / "missing.html").generic_string(), "",
        std::string("https://halvoren.example/\0evil", 30),
        "https://halvoren.example/\xC3",  // not UTF-8
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(open_url(address));
    }
}

#endif

}  // namespace
}  // namespace halvoren::os
