/*
 * Tests canonical_path and running_processes against real files and real processes rather than a
 * scripted list. The process tests lean on canonical_path to compare the path the system lists
 * with the file that was started, so that function has tests of its own. They look for this
 * program, for a helper started from a copy of it and, off Windows, for a copy of sleep whose file
 * is removed and replaced while it runs.
 */
#include "os/process_list.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "test_helper_process.hpp"

#ifdef _WIN32
#include "os/win32/windows.hpp"
#else
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; SleepingCopy passes the variable to posix_spawn.
extern char** environ;
#endif

namespace halvoren::os {
namespace {

using halvoren::testing::HelperProcess;
using halvoren::testing::TestFolder;
using halvoren::testing::this_program;
using halvoren::testing::write_test_file;

std::uint32_t this_pid() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

TEST(CanonicalPath, ResolvesExistingFilesAndFoldersOnly) {
    const TestFolder folder;
    std::filesystem::create_directory(folder / "sub");
    write_test_file(folder / "data", "x");

    const std::optional<std::filesystem::path> file = canonical_path(folder / "data");
    const std::optional<std::filesystem::path> dir = canonical_path(folder.path());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(dir.has_value());
    // Compared with the resolved folder, not folder.path(), which may itself lead through a link.
    EXPECT_EQ(file->parent_path(), *dir);
    EXPECT_EQ(file->filename(), "data");
    EXPECT_EQ(canonical_path(*file), file);
    // The folder "sub" has to exist: realpath looks up each component, even one that ".." leaves
    // again.
    EXPECT_EQ(canonical_path(folder / "sub" / ".." / "data"), file);

    EXPECT_FALSE(canonical_path(folder / "missing").has_value());
    EXPECT_FALSE(canonical_path(folder / "missing" / "data").has_value());
    EXPECT_FALSE(canonical_path(folder / "data" / "below-a-file").has_value());
}

#ifdef _WIN32
TEST(CanonicalPath, GivesNamesInTheLetterCaseStoredOnDisk) {
    const TestFolder folder;
    std::filesystem::create_directory(folder / "Sub");
    write_test_file(folder / "Sub" / "Data.Bin", "x");

    const std::optional<std::filesystem::path> stored = canonical_path(folder / "Sub" / "Data.Bin");
    // Both spellings open the same file, so the result must take its letter case from the disk and
    // not from the request.
    const std::optional<std::filesystem::path> other = canonical_path(folder / "SUB" / "data.bin");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(other, stored);
    EXPECT_TRUE(stored->native().starts_with(L"\\\\?\\")) << stored->string();
    EXPECT_EQ(stored->filename().native(), L"Data.Bin");
    EXPECT_EQ(stored->parent_path().filename().native(), L"Sub");
}
#else
TEST(CanonicalPath, ResolvesLinksToTheFileTheyLeadTo) {
    const TestFolder folder;
    std::filesystem::create_directory(folder / "real");
    write_test_file(folder / "real" / "data", "x");
    std::filesystem::create_symlink(folder / "real" / "data", folder / "file-link");
    // A relative link target is resolved from the folder that holds the link, so "real" works
    // whatever the working folder is.
    std::filesystem::create_directory_symlink("real", folder / "dir-link");
    std::filesystem::create_symlink(folder / "missing", folder / "dangling");

    const std::optional<std::filesystem::path> real = canonical_path(folder / "real" / "data");
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(canonical_path(folder / "file-link"), real);
    EXPECT_EQ(canonical_path(folder / "dir-link" / "data"), real);
    EXPECT_FALSE(canonical_path(folder / "dangling").has_value());
}
#endif

TEST(RunningProcesses, ListThisProcessWithItsOwnExecutable) {
    const std::vector<ProcessEntry> processes = running_processes();

    std::set<std::uint32_t> pids;
    for (const ProcessEntry& process : processes) {
        EXPECT_TRUE(pids.insert(process.pid).second) << "pid " << process.pid << " twice";
    }
    // At least one process besides this one must be listed, so a list holding only the caller
    // fails.
    EXPECT_GT(processes.size(), 1u);
    const auto self = std::ranges::find(processes, this_pid(), &ProcessEntry::pid);
    ASSERT_NE(self, processes.end());
    ASSERT_TRUE(self->executable.has_value());
    // The listed path need not be canonical, so both sides are resolved before they are compared.
    const std::optional<std::filesystem::path> listed = canonical_path(*self->executable);
    ASSERT_TRUE(listed.has_value()) << self->executable->string();
    EXPECT_EQ(listed, canonical_path(this_program()));
}

TEST(RunningProcesses, ListAnotherProgramWithItsExecutable) {
    HelperProcess helper("wait");
    const std::filesystem::path folder = helper.shared() / "copy \u00e9";
    std::filesystem::create_directory(folder);
    // The helper runs from its own copy: started from this program's file, it would share its path
    // with the test process and prove nothing.
    const std::filesystem::path copy = folder / this_program().filename();
    std::filesystem::copy_file(this_program(), copy);
    ASSERT_TRUE(helper.start(copy, helper.shared().path()));
    // The report shows that the helper is up and running before the list is taken.
    ASSERT_TRUE(helper.wait_for_report().has_value());

    const std::optional<std::filesystem::path> expected = canonical_path(copy);
    ASSERT_TRUE(expected.has_value());
    const std::vector<ProcessEntry> processes = running_processes();
    EXPECT_TRUE(std::ranges::any_of(processes, [&](const ProcessEntry& process) {
        // The helper is recognised by its path, as its pid is not at hand. Entries without an
        // executable must be passed over before the dereference.
        return process.pid != this_pid() && process.executable &&
               canonical_path(*process.executable) == expected;
    }));
}

#ifndef _WIN32
// Takes a fresh list on each call, so a later call sees what has since happened to the file. The
// entry can be moved out because the list is a temporary.
std::optional<ProcessEntry> find_process(std::uint32_t pid) {
    for (ProcessEntry& process : running_processes()) {
        if (process.pid == pid) {
            return std::move(process);
        }
    }
    return std::nullopt;
}

// A copy of sleep, running from a test folder until the end of the test.
class SleepingCopy {
public:
    explicit SleepingCopy(const std::filesystem::path& file) {
        std::filesystem::copy_file("/bin/sleep", file);
        const std::string program = file.string();
        char seconds[] = "120";
        char* const argv[] = {const_cast<char*>(program.c_str()), seconds, nullptr};
        // With glibc this returns only after the exec has succeeded or failed, so a lookup that
        // follows finds the copy and not a child still running the test program.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    // A second owner would kill and reap the same pid again, when it might already belong to
    // another process.
    SleepingCopy(const SleepingCopy&) = delete;
    SleepingCopy& operator=(const SleepingCopy&) = delete;
    ~SleepingCopy() {
        // The guard matters: kill with pid -1 would signal every process this one may signal.
        // Waiting after the kill leaves no zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

TEST(RunningProcesses, NameTheExecutableOnlyWhileItsPathLeadsToTheRunningFile) {
    // The kernel marks a deleted executable by " (deleted)" after its old path; a file whose
    // name really ends that way must still be named.
    for (const char* name : {"sleep-copy", "sleep (deleted)"}) {
        SCOPED_TRACE(name);
        const TestFolder folder;
        const std::filesystem::path file = folder / name;
        // Declared after the folder, so it is destroyed first and the program has ended before its
        // folder goes.
        const SleepingCopy copy(file);
        ASSERT_TRUE(copy.started());

        const std::optional<ProcessEntry> running = find_process(copy.pid());
        ASSERT_TRUE(running.has_value());
        // The kernel's link already holds a resolved path, so it is compared as it stands.
        EXPECT_EQ(running->executable, canonical_path(file));

        // Linux lets a running file be unlinked. For "sleep (deleted)" the link then ends in
        // "sleep (deleted) (deleted)", which names no file, so stat fails and the executable is
        // none, while the process stays listed.
        std::filesystem::remove(file);
        const std::optional<ProcessEntry> deleted = find_process(copy.pid());
        ASSERT_TRUE(deleted.has_value());
        EXPECT_EQ(deleted->executable, std::nullopt);

        // The old file had to be removed first, since writing over a running executable is
        // refused. The new one has the same path and contents but is a different file, so the
        // process must still get no name.
        std::filesystem::copy_file("/bin/sleep", file);
        const std::optional<ProcessEntry> replaced = find_process(copy.pid());
        ASSERT_TRUE(replaced.has_value());
        EXPECT_EQ(replaced->executable, std::nullopt);
    }
}
#endif

}  // namespace
}  // namespace halvoren::os
