// Whole-file reads and the primitive file operations behind the staged write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::os {

// Reads a whole file but never more than `limit` + 1 bytes, so a caller can tell a file that is
// too large without holding it in memory. None when the file cannot be opened or read.
std::optional<std::string> read_file_bounded(const std::filesystem::path& file, std::size_t limit);

// An open file of the OS: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;

// The steps of a staged write, one OS call each. The backend implements them; tests wrap the
// real operations to make any one of them fail.
class FileOps {
public:
    virtual ~FileOps() = default;
    // Creates or truncates `file` for writing; other processes may read, write and delete it.
    virtual std::optional<FileHandle> open_for_staging(const std::filesystem::path& file) = 0;
    // Creates `file` for writing, failing when anything of that name exists (a dangling
    // symbolic link included). Other processes may read it; on Windows they may neither write
    // nor delete it while it is open.
    virtual std::optional<FileHandle> create_new(const std::filesystem::path& file) = 0;
    // Writes some of `bytes`; returns how many were taken (0 counts as a failure of the caller's
    // loop), none on error. An interrupted call is retried inside.
    virtual std::optional<std::size_t> write_some(FileHandle file, std::string_view bytes) = 0;
    // Flushes the file's data to the disk.
    virtual bool flush(FileHandle file) = 0;
    virtual void close(FileHandle file) = 0;
    // Moves `from` over `to` in one step, replacing it, and returns once the move is made durable
    // as far as the system allows. False only while `to` is untouched: on POSIX a failed flush
    // of the folder after the rename is not a failure.
    virtual bool replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// The operations of this system.
FileOps& system_file_ops();

// Writes all of `bytes` through `ops.write_some`. False on an error, on a write that takes
// nothing (it would loop forever) and on one that claims more than it was given (a broken
// backend).
bool write_all(FileOps& ops, FileHandle file, std::string_view bytes);

}  // namespace halvoren::os
