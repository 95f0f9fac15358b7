/*
 * Checks whole-file reads, exclusive creation, the staged write and the POSIX rename against real
 * files, in a folder made for each test or table row. The staged write tests put known old content
 * at the destination, call staged_write with a separate staging path, then read the paths back:
 * success leaves the new bytes at the destination and no staging file, failure leaves the
 * destination as it was. Failures come either from the file system itself or from FaultyFileOps,
 * which is set to fail one step and whose count of open files must end at zero.
 */
#include "os/files.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "faulty_file_ops.hpp"
#include "os/staged_write.hpp"
#include "test_folder.hpp"

#ifndef _WIN32
#include "os/posix/replace.hpp"
#endif

namespace halvoren::os {
namespace {

using halvoren::testing::Fault;
using halvoren::testing::FaultyFileOps;
using halvoren::testing::read_test_file;
using halvoren::testing::TestFolder;
using halvoren::testing::write_test_file;

// Text whose every prefix differs from the others, so a wrong length or offset shows.
std::string numbered_bytes(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 23 shares no factor with a power of two, so a chunk put at the wrong place does not line
        // up: byte 4096 is 'c' (4096 % 23 = 2), not 'a'.
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

TEST(ReadFileBounded, ReturnsTheFileButAtMostOneByteOverTheLimit) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t limit;
        // The smaller of size and limit + 1: 40 bytes under a limit of 16 give 17. In the row
        // without a limit, limit + 1 would wrap to 0, so a reader that simply added one would ask
        // for nothing.
        std::size_t expected;
    };
    // The read loop takes the file in chunks: the larger cases cross several of them.
    const Case cases[] = {
        {"empty", 0, 16, 0},
        {"exactly the limit", 16, 16, 16},
        {"one byte over", 17, 16, 17},
        {"far over", 40, 16, 17},
        {"huge file, small limit", std::size_t{8} << 20, 16, 17},
        {"many chunks, exactly the limit", 300'000, 300'000, 300'000},
        {"many chunks, one byte over", 300'001, 300'000, 300'001},
        {"no limit", 70'000, std::numeric_limits<std::size_t>::max(), 70'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestFolder folder;
        const std::string content = numbered_bytes(c.size);
        write_test_file(folder / "data", content);

        const std::optional<std::string> read = read_file_bounded(folder / "data", c.limit);

        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->size(), c.expected);
        // The sizes are known to be equal here. EXPECT_TRUE reports a difference without printing
        // both strings, which run to 300,001 bytes.
        EXPECT_TRUE(*read == content.substr(0, c.expected));
    }
}

TEST(ReadFileBoundedFailure, MissingFileOrFolderGivesNone) {
    const TestFolder folder;
    EXPECT_FALSE(read_file_bounded(folder / "missing", 16).has_value());
    // On POSIX a folder can be opened for reading and fails only at the read, so this can reach a
    // later failure than the missing file does.
    EXPECT_FALSE(read_file_bounded(folder.path(), 16).has_value());
}

// Binary content: a text-mode write would turn the line feeds into CR LF on Windows.
constexpr char new_bytes[] = "{\n  \"theme\": \"d\xC3\xA9j\xC3\xA0\"\r\n}\0end";
// The length is given because the text holds a NUL: built from the pointer alone it would end at
// 24 of its 28 bytes. The 1 taken off is the literal's own terminator.
const std::string new_content(new_bytes, sizeof new_bytes - 1);
// 45 bytes against 28, so a destination overwritten in place without truncation would show a
// leftover tail.
const std::string old_content = "the previous content, longer than the new one";

class StagedWrite : public ::testing::Test {
protected:
    void SetUp() override { write_test_file(destination, old_content); }
    // On Windows a file left open inside stops the folder's removal.
    void TearDown() override { EXPECT_TRUE(folder.remove()) << "a file was left open"; }

    TestFolder folder;
    const std::filesystem::path staging = folder / "settings.json.next";
    const std::filesystem::path destination = folder / "settings.json";
};

TEST(CreateNew, CreatesOnlyWhatIsNotThere) {
    TestFolder folder;
    FileOps& ops = system_file_ops();
    const std::filesystem::path fresh = folder / "fresh.bin";
    const std::optional<FileHandle> created = ops.create_new(fresh);
    ASSERT_TRUE(created);
    EXPECT_EQ(ops.write_some(*created, "abc"), 3u);
    // A FileHandle is a plain number that nothing closes by itself. Closing it here also means the
    // refusal below comes from the file's existence, not from a handle still open.
    ops.close(*created);
    EXPECT_EQ(read_test_file(fresh), "abc");

    // A second creation never truncates or takes over what is there.
    EXPECT_FALSE(ops.create_new(fresh));
    EXPECT_EQ(read_test_file(fresh), "abc");
    EXPECT_FALSE(ops.create_new(folder.path()));
    EXPECT_FALSE(ops.create_new(folder / "missing" / "file.bin"));
#ifndef _WIN32
    // Nor does it follow a link to a file that does not exist yet.
    const std::filesystem::path link = folder / "link.bin";
    // The link itself exists while its target does not, so a creation that followed it would make
    // elsewhere.bin, which the last check rules out.
    std::filesystem::create_symlink(folder / "elsewhere.bin", link);
    EXPECT_FALSE(ops.create_new(link));
    EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere.bin"));
#endif
}

TEST_F(StagedWrite, CreatesTheDestinationWithExactlyTheBytes) {
    std::filesystem::remove(destination);

    ASSERT_TRUE(staged_write(staging, destination, new_content).has_value());

    EXPECT_EQ(read_test_file(destination), new_content);
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(StagedWrite, ReplacesTheDestinationAndTruncatesAStaleStagingFile) {
    // 90 stale bytes under 28 new ones: without truncation on opening, the last 62 would travel to
    // the destination with the rename.
    write_test_file(staging, old_content + old_content);

    ASSERT_TRUE(staged_write(staging, destination, new_content).has_value());

    EXPECT_EQ(read_test_file(destination), new_content);
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(StagedWrite, ShortWritesStillWriteEverything) {
    FaultyFileOps ops;
    // One byte per call makes the write loop advance by what each call took; it needs as many
    // calls as there are bytes, 28 here.
    ops.largest_write = 1;

    ASSERT_TRUE(staged_write(staging, destination, new_content, ops).has_value());

    EXPECT_EQ(read_test_file(destination), new_content);
    EXPECT_EQ(ops.writes, static_cast<int>(new_content.size()));
    EXPECT_EQ(ops.open_files, 0);
}

TEST(StagedWriteFault, ReportsTheStepAndLeavesTheDestination) {
    struct Case {
        const char* name;
        Fault fault;
        // Writes that succeed before the fault. Each takes 4 bytes at most (largest_write below),
        // so 2 of them leave 8 bytes staged and 3 leave 12, out of 28.
        int writes_before_fault;
        StagedWriteStep step;
        // How much of the content the staging file holds afterwards; none when there is none.
        std::optional<std::size_t> staged;
    };
    const Case cases[] = {
        {"open fails", Fault::open, 0, StagedWriteStep::open, std::nullopt},
        {"first write fails", Fault::write_error, 0, StagedWriteStep::write, 0},
        {"later write fails", Fault::write_error, 2, StagedWriteStep::write, 8},
        {"write takes nothing", Fault::write_nothing, 0, StagedWriteStep::write, 0},
        {"later write takes nothing", Fault::write_nothing, 3, StagedWriteStep::write, 12},
        {"flush fails", Fault::flush, 0, StagedWriteStep::flush, new_content.size()},
        {"replace fails", Fault::replace, 0, StagedWriteStep::replace, new_content.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const std::filesystem::path staging = folder / "settings.json.next";
        const std::filesystem::path destination = folder / "settings.json";
        write_test_file(destination, old_content);
        FaultyFileOps ops;
        ops.fault = c.fault;
        ops.writes_before_fault = c.writes_before_fault;
        ops.largest_write = 4;

        const std::expected<void, StagedWriteStep> result =
            staged_write(staging, destination, new_content, ops);

        // error() may be called only on a result without a value, so the test must stop here if
        // the write succeeded.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.step);
        EXPECT_EQ(read_test_file(destination), old_content);
        EXPECT_EQ(ops.open_files, 0);
        ASSERT_EQ(std::filesystem::exists(staging), c.staged.has_value());
        if (c.staged) {
            EXPECT_EQ(read_test_file(staging), new_content.substr(0, *c.staged));
        }
        EXPECT_TRUE(folder.remove()) << "a file was left open";
    }
}

TEST_F(StagedWrite, StagingFileInAMissingFolderFailsToOpen) {
    const std::filesystem::path lost = folder / "missing" / "settings.json.next";

    const std::expected<void, StagedWriteStep> result =
        staged_write(lost, destination, new_content);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StagedWriteStep::open);
    EXPECT_EQ(read_test_file(destination), old_content);
}

TEST_F(StagedWrite, FolderAtTheDestinationFailsToBeReplaced) {
    std::filesystem::remove(destination);
    std::filesystem::create_directory(destination);
    // With a file inside, a replace that cleared the folder away first would be caught by the read
    // below.
    write_test_file(destination / "inside", old_content);

    const std::expected<void, StagedWriteStep> result =
        staged_write(staging, destination, new_content);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StagedWriteStep::replace);
    EXPECT_EQ(read_test_file(destination / "inside"), old_content);
    EXPECT_EQ(read_test_file(staging), new_content);
}

#ifndef _WIN32
// The rename alone decides: a folder flush that fails after it leaves the destination replaced,
// which is no failure; a rename that fails leaves it untouched and flushes nothing.
TEST(PosixReplace, FailsOnlyWhileTheDestinationIsUntouched) {
    struct Case {
        const char* name;
        bool destination_is_folder;  // a rename over a non-empty folder fails
        bool flush_succeeds;
        bool replaced;
    };
    const Case cases[] = {
        {"rename and flush", false, true, true},
        {"flush fails after the rename", false, false, true},
        {"rename fails", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const std::filesystem::path staging = folder / "settings.json.next";
        const std::filesystem::path destination = folder / "settings.json";
        write_test_file(staging, "new");
        if (c.destination_is_folder) {
            std::filesystem::create_directory(destination);
            write_test_file(destination / "inside", "old");
        } else {
            write_test_file(destination, "old");
        }
        // Counts calls of the folder flush: one after a rename that worked, whatever the flush
        // returns, and none after one that failed.
        int flushes = 0;
        const bool replaced = posix::replace_by_rename(staging, destination,
                                                       [&](const std::filesystem::path& flushed) {
                                                           ++flushes;
                                                           // The folder that holds the changed name is flushed,
                                                           // not the file: after a rename it is the folder's
                                                           // entry that must reach the disk.
                                                           EXPECT_EQ(flushed, folder.path());
                                                           return c.flush_succeeds;
                                                       });
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(flushes, c.replaced ? 1 : 0);
        if (c.replaced) {
            EXPECT_EQ(read_test_file(destination), "new");
            EXPECT_FALSE(std::filesystem::exists(staging));
        } else {
            EXPECT_EQ(read_test_file(destination / "inside"), "old");
            EXPECT_EQ(read_test_file(staging), "new");
        }
    }
}
#endif

}  // namespace
}  // namespace halvoren::os
