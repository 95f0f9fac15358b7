/*
 * Checks that FileLock keeps every other handle out for as long as it lives, first within this
 * process and then against a helper process. Each test works in a folder of its own and learns the
 * state of a lock by trying to acquire it again. An attempt made inside an expression gives its
 * lock up when that expression ends, so a successful probe does not block the next one.
 */
#include "os/file_lock.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "test_helper_process.hpp"

namespace halvoren::os {
namespace {

using halvoren::testing::HelperProcess;
using halvoren::testing::HelperReport;
using halvoren::testing::read_test_file;
using halvoren::testing::TestFolder;
using halvoren::testing::wait_until;
using halvoren::testing::write_test_file;

// Opening must neither truncate nor write. The content holds a NUL, so its length of 27 is given
// explicitly, and a missing file must come out empty.
TEST(FileLock, CreatesAMissingFileAndLeavesAnExistingOneAsItWas) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file before
        std::string expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, ""},
        {"empty", "", ""},
        {"with content", std::string("left by an earlier run\n\0end", 27),
         std::string("left by an earlier run\n\0end", 27)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so "missing" really starts without the file.
        const TestFolder folder;
        if (c.content) {
            write_test_file(folder / "app.lock", *c.content);
        }
        {
            const std::expected<FileLock, LockError> lock = FileLock::acquire(folder / "app.lock");
            ASSERT_TRUE(lock.has_value());
            EXPECT_TRUE(std::filesystem::is_regular_file(folder / "app.lock"));
        }
        // Read after the release: on Windows a locked range cannot be read through another handle.
        EXPECT_EQ(read_test_file(folder / "app.lock"), c.expected);
    }
}

TEST(FileLock, ASecondHandleIsRefusedUntilTheFirstIsGone) {
    TestFolder folder;
    // The optional lets reset() destroy the lock in the middle of the test, which is the only way
    // to give it up: release() is private.
    std::optional<std::expected<FileLock, LockError>> first = FileLock::acquire(folder / "a.lock");
    ASSERT_TRUE(first->has_value());

    const std::expected<FileLock, LockError> second = FileLock::acquire(folder / "a.lock");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), LockError::busy);
    // Another application's file is not affected.
    EXPECT_TRUE(FileLock::acquire(folder / "b.lock").has_value());

    first.reset();
    // Releasing closes the handle but leaves the file in place, and the leftover file must not
    // count as a lock.
    EXPECT_TRUE(std::filesystem::exists(folder / "a.lock"));
    EXPECT_TRUE(FileLock::acquire(folder / "a.lock").has_value());
    EXPECT_TRUE(folder.remove()) << "a lock file was left open";
}

// Follows held_ through both kinds of move: exactly one object may own a handle at a time, or a
// lock would be released twice or too early.
TEST(FileLock, MovingHandsTheLockOnAndAssigningReleasesTheOldOne) {
    const TestFolder folder;
    std::expected<FileLock, LockError> a = FileLock::acquire(folder / "a.lock");
    std::expected<FileLock, LockError> b = FileLock::acquire(folder / "b.lock");
    ASSERT_TRUE(a.has_value() && b.has_value());
    {
        FileLock moved = std::move(*a);
        // The moved-from lock is destroyed with `a` at the end; it must not close `moved`'s handle.
        a = std::unexpected(LockError::busy);
        // Destroying the moved-from object closed nothing, since its held_ was false, so the file
        // is still locked through `moved`.
        EXPECT_FALSE(FileLock::acquire(folder / "a.lock").has_value());

        // Assignment first releases a.lock, then takes over b.lock; the two checks below see one
        // file free and the other still held.
        moved = std::move(*b);
        EXPECT_TRUE(FileLock::acquire(folder / "a.lock").has_value());
        EXPECT_FALSE(FileLock::acquire(folder / "b.lock").has_value());
    }
    // `b` still exists here but gave its lock away, so the end of `moved` alone has freed the
    // file.
    EXPECT_TRUE(FileLock::acquire(folder / "b.lock").has_value());
}

TEST(FileLockFailure, AFileThatCannotBeOpenedIsNotLocked) {
    const TestFolder folder;
    std::filesystem::create_directory(folder / "a folder");
    // One path has no parent folder and the other is itself a folder. Both must give open_failed
    // rather than busy, which would suggest that trying again later could help.
    const std::filesystem::path cases[] = {
        folder / "missing folder" / "app.lock",
        folder / "a folder",
    };
    for (const std::filesystem::path& file : cases) {
        SCOPED_TRACE(file.string());
        const std::expected<FileLock, LockError> lock = FileLock::acquire(file);
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error(), LockError::open_failed);
    }
    // A failed attempt must not create the missing parent on the way.
    EXPECT_FALSE(std::filesystem::exists(folder / "missing folder"));
}

TEST(FileLockAcrossProcesses, ALockHeldByAnotherProcessIsRefusedUntilItEnds) {
    HelperProcess holder("hold-lock");
    const std::filesystem::path file = holder.shared() / "held.lock";
    ASSERT_TRUE(holder.start_in(holder.shared().path()));
    // Waiting for the report before trying the lock fixes the order: the helper has already taken
    // it, so the refusal below cannot depend on which process was faster.
    const std::optional<HelperReport> report = holder.wait_for_report();
    ASSERT_TRUE(report.has_value()) << "the helper did not answer";
    ASSERT_EQ(report->lock_result, "locked");

    const std::expected<FileLock, LockError> refused = FileLock::acquire(file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LockError::busy);

    // The helper ends without giving the lock up itself: the system frees it with the process.
    holder.end();
    // Polled, because the lock may become free slightly after the request to end. The lock won by
    // the last try is dropped as the lambda returns.
    EXPECT_TRUE(wait_until([&] { return FileLock::acquire(file).has_value(); }));
}

// A started program must not take this process's lock with it: the descriptor is closed on exec
// (POSIX) and the handle is not inheritable (Windows).
TEST(FileLockAcrossProcesses, AProgramStartedWhileTheLockIsHeldNeitherGetsNorKeepsIt) {
    HelperProcess helper("hold-lock");
    const std::filesystem::path file = helper.shared() / "held.lock";
    // Taken before the helper starts, so that a handle passed on by mistake would exist in the
    // helper too.
    std::optional<std::expected<FileLock, LockError>> ours = FileLock::acquire(file);
    ASSERT_TRUE(ours->has_value());

    ASSERT_TRUE(helper.start_in(helper.shared().path()));
    const std::optional<HelperReport> report = helper.wait_for_report();
    ASSERT_TRUE(report.has_value()) << "the helper did not answer";
    // The helper's own attempt was refused, so it is running without the lock when ours is
    // released below.
    EXPECT_EQ(report->lock_result, "busy");

    // The helper is still running, waiting for its release.
    ours.reset();
    // Had the helper inherited the handle, its copy would still hold the lock and this attempt
    // would be refused.
    EXPECT_TRUE(FileLock::acquire(file).has_value());
}

}  // namespace
}  // namespace halvoren::os
