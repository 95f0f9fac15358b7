// Exclusive locks on files, held through one open handle, taken without waiting.
#pragma once

#include <expected>
#include <filesystem>
#include <utility>

#include "os/files.hpp"

namespace halvoren::os {

enum class LockError {
    open_failed,  // the file could not be opened or created
    busy,         // another handle, in this process or another, holds a lock on it
};

// An open file with an exclusive lock on all of it. The lock belongs to this handle alone: it
// conflicts with every other handle, this process's included, and no child process inherits it.
// Closing the handle (destruction) gives the lock up; the file stays.
class FileLock {
public:
    FileLock(FileLock&& other) noexcept
        : handle_(other.handle_), held_(std::exchange(other.held_, false)) {}
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = other.handle_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // Opens `file` for reading and writing (created when missing, never truncated, shared for
    // reading, writing and deletion) and locks it exclusively, failing at once when it is held.
    // A lock that cannot be taken for any reason counts as busy.
    static std::expected<FileLock, LockError> acquire(const std::filesystem::path& file);

private:
    explicit FileLock(FileHandle handle) : handle_(handle) {}
    void release() noexcept {
        if (std::exchange(held_, false)) {
            unlock_and_close(handle_);
        }
    }
    // The backend's part of the release.
    static void unlock_and_close(FileHandle handle) noexcept;

    FileHandle handle_;
    bool held_ = true;
};

}  // namespace halvoren::os
