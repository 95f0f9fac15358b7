#include "os/program_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/command_line.hpp"
#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren::os {
namespace {

using halvoren::testing::helper_variable;
using halvoren::testing::HelperProcess;
using halvoren::testing::read_test_file;
using halvoren::testing::ScopedVariable;
using halvoren::testing::split_at_nuls;
using halvoren::testing::this_program;

// Starts a copy of this test program as a helper with `helper`'s task.
std::optional<ProgramExit> run_helper_and_wait(const HelperProcess& helper,
                                               const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
    const ScopedVariable variable(helper_variable, helper.shared().path().native());
    return run_program_and_wait(program, arguments);
}

// Linux passes 8 bits of an exit code; Windows passes all 32, and installers use them: 3010 is
// success with a restart to follow, and a crash leaves an NTSTATUS with the top bit set.
TEST(RunProgram, ReportsTheExitCode) {
#ifdef _WIN32
    const std::uint32_t codes[] = {0, 1, 3010, 0xC0000005};
#else
    const std::uint32_t codes[] = {0, 1, 42, 255};
#endif
    for (const std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        HelperProcess helper("exit " + std::to_string(code));
        const std::optional<ProgramExit> exit = run_helper_and_wait(helper, this_program(), {});
        ASSERT_TRUE(exit.has_value()) << "not started";
        EXPECT_EQ(*exit, code);
    }
}

#ifndef _WIN32
TEST(RunProgram, AProgramEndedBySignalHasNoExitCode) {
    HelperProcess helper("kill-self");
    const std::optional<ProgramExit> exit = run_helper_and_wait(helper, this_program(), {});
    ASSERT_TRUE(exit.has_value()) << "not started";
    EXPECT_EQ(*exit, std::nullopt);
}
#endif

// The program lies in a folder whose name has a space and letters outside ASCII, and every kind
// of text the quoting must carry arrives as one argument, unchanged.
TEST(RunProgram, PassesEachArgumentExactly) {
    HelperProcess helper("echo");
    const std::filesystem::path folder = helper.shared() / "app folder \u00e9";
    std::filesystem::create_directory(folder);
    const std::filesystem::path program = folder / this_program().filename();
    std::filesystem::copy_file(this_program(), program);
    const std::vector<std::string> arguments = {
        "/i",
        "plain",
        "with space",
        "tab\there",
        "line\nbreak",
        "",
        "\"quoted\"",
        "in\"side",
        "back\\slash",
        "trailing\\",
        "with space and trailing\\\\",
        "\\\"",
        "two backslashes then a quote \\\\\"",
        "C:\\Program Files\\App\\",
        "\u00e9t\u00e9 \u65e5\u672c \U0001F600",
        "",
    };

    const std::optional<ProgramExit> exit = run_helper_and_wait(helper, program, arguments);

    ASSERT_TRUE(exit.has_value()) << "not started";
    EXPECT_EQ(*exit, 0u);
    const std::vector<std::string> received =
        split_at_nuls(read_test_file(helper.shared() / "arguments"));
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(std::filesystem::path(std::u8string(received[0].begin(), received[0].end())),
              program);
    EXPECT_EQ(std::vector<std::string>(received.begin() + 1, received.end()), arguments);
}

// The caller gets its answer while the program still runs, and learns of the end later, on
// another thread.
TEST(RunProgram, ReturnsBeforeTheProgramEndsAndReportsOnAnotherThread) {
    struct Seen {
        std::atomic<int> calls{0};
        std::promise<std::pair<std::thread::id, ProgramExit>> ended;
    };
    // Shared with the callback, which may outlive a failed test.
    auto seen = std::make_shared<Seen>();
    std::future<std::pair<std::thread::id, ProgramExit>> ended = seen->ended.get_future();
    HelperProcess helper("exit-on-release 7");
    {
        const ScopedVariable variable(helper_variable, helper.shared().path().native());
        ASSERT_TRUE(run_program(this_program(), {}, [seen](ProgramExit code) {
            if (++seen->calls == 1) {
                seen->ended.set_value({std::this_thread::get_id(), code});
            }
        }));
    }
    // The helper waits for the release file, which is not there yet.
    EXPECT_EQ(seen->calls, 0);

    helper.end();

    ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    const auto [thread, code] = ended.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(seen->calls, 1);
}

#ifndef _WIN32
// A script held to be run is started from its sealed copy: neither a writer that opened the file
// before the pin nor one that opens it after changes what runs or what the handle reads. The
// script reads itself through the descriptor it was started from.
TEST(RunProgram, AHeldImageRunsAsItWasWhenItWasHeld) {
    const testing::TestFolder folder;
    const std::filesystem::path script = folder / "setup.exe";
    const std::string original = "#!/bin/sh\ncat \"$0\" >\"$1\"; printf '%s' \"$2\" >\"$1.arg\"\n";
    testing::write_test_file(script, original);
    std::ofstream early(script, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(early);

    std::optional<PinnedFile> pinned = PinnedFile::open(script, PinUse::run);
    ASSERT_TRUE(pinned);
    early.seekp(2);
    early.write("!!!!", 4);
    early.flush();
    ASSERT_TRUE(early.good());
    testing::write_test_file(script, "#!/bin/sh\necho changed >\"$1\"\n");

    std::string read(original.size() + 1, '\0');
    EXPECT_EQ(pinned->read_at(0, read.data(), read.size()), original.size());
    read.resize(original.size());
    EXPECT_EQ(read, original);

    auto ended = std::make_shared<std::promise<ProgramExit>>();
    std::future<ProgramExit> exit = ended->get_future();
    const std::filesystem::path ran = folder / "ran";
    ASSERT_TRUE(run_program(
        script, {ran.string(), "with space"}, [ended](ProgramExit code) { ended->set_value(code); },
        &*pinned));
    EXPECT_EQ(exit.get(), ProgramExit(0));
    EXPECT_EQ(read_test_file(ran), original);
    EXPECT_EQ(read_test_file(folder / "ran.arg"), "with space");
}
#endif

TEST(RunProgramFailure, AProgramThatCannotStartIsReportedAndNeverCalledBack) {
    // Each attempt carries the helper's environment, so a program started by mistake ends by
    // itself instead of running these tests again.
    HelperProcess helper("exit 0");
    const std::filesystem::path folder = helper.shared().path();
    std::filesystem::create_directory(folder / "a folder");
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"missing program", folder / "missing.exe", {}},
        {"a folder as the program", folder / "a folder", {}},
        {"an argument with a NUL", this_program(), {"a", std::string("b\0c", 3)}},
#ifdef _WIN32
        {"an argument that is not UTF-8", this_program(), {"\xff"}},
#else
        // A file that may not be run, and a bare name that only a search of PATH would find.
        {"not executable", folder / "task", {}},
        {"a bare name", "sh", {}},
#endif
    };
    auto calls = std::make_shared<std::atomic<int>>(0);
    const ScopedVariable variable(helper_variable, folder.native());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run_program(c.program, c.arguments, [calls](ProgramExit) { ++*calls; }));
        EXPECT_EQ(run_program_and_wait(c.program, c.arguments), std::nullopt);
    }
    EXPECT_EQ(*calls, 0);
}

TEST(WindowsInstallerProgram, IsMsiexecInTheSystemFolderOnWindowsOnly) {
    const std::optional<std::filesystem::path> program = windows_installer_program();
#ifdef _WIN32
    ASSERT_TRUE(program.has_value());
    EXPECT_TRUE(program->is_absolute());
    EXPECT_EQ(program->filename(), "msiexec.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(*program));
#else
    EXPECT_EQ(program, std::nullopt);
#endif
}

// The rules of the C runtime and CommandLineToArgvW: an argument is quoted when it is empty or
// holds a space, tab or quote; inside quotes a quote is escaped by a backslash and the
// backslashes in front of a quote, the closing one included, are doubled; elsewhere backslashes
// are plain text.
TEST(WindowsCommandLine, QuotesEachArgumentByTheRuntimeRules) {
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {{}, R"("C:\p\a.exe")"},
        {{"plain", "/i"}, R"("C:\p\a.exe" plain /i)"},
        {{""}, R"("C:\p\a.exe" "")"},
        {{"a b"}, R"("C:\p\a.exe" "a b")"},
        {{"a\tb"}, "\"C:\\p\\a.exe\" \"a\tb\""},
        {{"a\nb"}, "\"C:\\p\\a.exe\" \"a\nb\""},
        {{"\""}, R"("C:\p\a.exe" "\"")"},
        {{"say \"hi\""}, R"("C:\p\a.exe" "say \"hi\"")"},
        {{R"(a\b)", R"(a\\b)", R"(end\)"}, R"("C:\p\a.exe" a\b a\\b end\)"},
        {{R"(a\"b)"}, R"("C:\p\a.exe" "a\\\"b")"},
        {{R"(a\\"b)"}, R"("C:\p\a.exe" "a\\\\\"b")"},
        {{R"(a b\)"}, R"("C:\p\a.exe" "a b\\")"},
        {{R"(a b\\)"}, R"("C:\p\a.exe" "a b\\\\")"},
        {{R"(a\ b)"}, R"("C:\p\a.exe" "a\ b")"},
        {{"\u00e9t\u00e9 \u65e5"}, "\"C:\\p\\a.exe\" \"\u00e9t\u00e9 \u65e5\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(windows_command_line(R"(C:\p\a.exe)", c.arguments), c.expected);
    }
}

TEST(WindowsCommandLine, KeepsAProgramPathWithSpacesWholeAndRefusesWhatCannotTravel) {
    const std::vector<std::string> install = {
        "/i", R"(C:\Users\Ana María\AppData\Local\x\downloads\app-1.msi)", "/passive",
        "/norestart"};
    EXPECT_EQ(windows_command_line(R"(C:\Program Files\msiexec.exe)", install),
              R"("C:\Program Files\msiexec.exe" /i )"
              R"("C:\Users\Ana María\AppData\Local\x\downloads\app-1.msi" /passive /norestart)");
    const std::vector<std::string> none;
    const std::vector<std::string> with_nul = {std::string("a\0b", 3)};
    EXPECT_EQ(windows_command_line(R"(C:\a"b.exe)", none), std::nullopt);
    EXPECT_EQ(windows_command_line(std::string_view("C:\\a\0.exe", 9), none), std::nullopt);
    EXPECT_EQ(windows_command_line(R"(C:\a.exe)", with_nul), std::nullopt);
}

}  // namespace
}  // namespace halvoren::os
