// What a download needs from the system beyond plain writes: starting write-back early, and
// holding a finished file so that it can be checked and handed to an installer unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "os/files.hpp"

namespace halvoren::os {

// Moves the data of [offset, offset + length) towards the disk while the download goes on, so
// that a final flush finds little left; called from a thread of its own, as it may wait. Linux
// starts writing the range (sync_file_range) without waiting; Windows has no such call. On both,
// the file is flushed whenever the written end crosses a WRITE_BACK_FLUSH_STEP boundary: a disk
// that caches writes (a virtual machine's, whose host caches them in turn) would otherwise keep
// all of them for the final flush, which took a third of a second per 512 MiB here. Failures are
// ignored; the final flush reports them.
inline constexpr std::uint64_t WRITE_BACK_FLUSH_STEP = 64ull * 1024 * 1024;
void start_write_back(FileHandle file, std::uint64_t offset, std::uint64_t length);

// What a held file is for.
enum class PinUse {
    read,  // read by its path, by this process or another (the system's installer program)
    run,   // started itself (run_program with the held file as its image)
};

// A file open for reading only. On Windows nobody else may open it for writing or delete it
// while it is held, and opening fails while another handle may write it. POSIX has no such
// sharing rules: a writer of the same user may open the file at any time, and one that opened it
// before keeps its descriptor. So on POSIX a file held to be run is copied into an anonymous
// memory file that is then sealed against every write, growth and shrink (memfd seals): what the
// handle reads, and what run_program starts, is that copy, which nobody can change. The holder
// checks what it reads through the handle after the pin.
class PinnedFile {
public:
    // None when the file cannot be opened (or copied), or (Windows) someone else holds it for
    // writing.
    static std::optional<PinnedFile> open(const std::filesystem::path& file,
                                          PinUse use = PinUse::read);

    PinnedFile(PinnedFile&& other) noexcept;
    PinnedFile& operator=(PinnedFile&& other) noexcept;
    PinnedFile(const PinnedFile&) = delete;
    PinnedFile& operator=(const PinnedFile&) = delete;
    ~PinnedFile();

    // Reads the bytes at `offset`: how many were read (0 at the end), none on an error. Several
    // threads may call it at once.
    std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size);

    // Removes `file`, the name this was opened under. On POSIX the name goes now and the space
    // when the handle is released, so a large file costs little here; on Windows, which keeps a
    // held file from being deleted, the handle is released first. A failure is ignored.
    void remove(const std::filesystem::path& file);

    // Closes the handle, if still open.
    void release();

    // The held handle, none once released; for run_program.
    std::optional<FileHandle> handle() const { return handle_; }

private:
    explicit PinnedFile(FileHandle handle) : handle_(handle) {}
    std::optional<FileHandle> handle_;
};

}  // namespace halvoren::os
