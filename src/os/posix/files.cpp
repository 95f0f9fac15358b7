/*
 * Carries out file operations on POSIX descriptors, with FileHandle holding the descriptor number.
 * Handles from open_for_staging and create_new belong to the caller, who ends them with close,
 * while descriptors opened for use inside one function are held by Descriptor. To put new content
 * in place durably, write and flush the staged file before calling replace, which flushes the
 * destination's folder but not the file's own data.
 */
#include "os/files.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "os/bounded_read.hpp"
#include "os/posix/replace.hpp"

namespace halvoren::os {
namespace {

int descriptor_of(FileHandle file) { return static_cast<int>(file); }

// The mode counts only when flags contain O_CREAT, and the process umask is taken off it.
int open_retrying(const std::filesystem::path& file, int flags, mode_t mode = 0) {
    int descriptor = -1;
    do {
        descriptor = ::open(file.c_str(), flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Closes the descriptor it owns when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    // A copy would close the same number twice, and by then the number might belong to another
    // file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    bool is_open() const { return descriptor_ >= 0; }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// A rename is durable only once the folder that holds the new name is flushed too.
bool flush_folder(const std::filesystem::path& folder) {
    // A bare file name such as "a.txt" has an empty parent path, which open would reject, so "."
    // stands for the current folder.
    const Descriptor dir(
        open_retrying(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.is_open() && ::fsync(dir.get()) == 0;
}

class SystemFileOps final : public FileOps {
public:
    std::optional<FileHandle> open_for_staging(const std::filesystem::path& file) override {
        // O_TRUNC drops whatever an earlier attempt left under this name.
        const int descriptor = open_retrying(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            return std::nullopt;
        }
        return FileHandle{descriptor};
    }

    std::optional<FileHandle> create_new(const std::filesystem::path& file) override {
        // O_EXCL makes the open fail if the name exists, even as a dangling symbolic link, so
        // nothing already there is overwritten.
        const int descriptor = open_retrying(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (descriptor < 0) {
            return std::nullopt;
        }
        return FileHandle{descriptor};
    }

    std::optional<std::size_t> write_some(FileHandle file, std::string_view bytes) override {
        ssize_t written = -1;
        do {
            written = ::write(descriptor_of(file), bytes.data(), bytes.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            return std::nullopt;
        }
        // The count can be less than asked: if 4 of 10 bytes were taken, the caller must pass the
        // other 6 again.
        return static_cast<std::size_t>(written);
    }

    bool flush(FileHandle file) override { return ::fsync(descriptor_of(file)) == 0; }

    // Not retried on EINTR: Linux frees the descriptor whatever close returns.
    void close(FileHandle file) override { ::close(descriptor_of(file)); }

    bool replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return posix::replace_by_rename(from, to, flush_folder);
    }
};

}  // namespace

bool posix::replace_by_rename(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::function<bool(const std::filesystem::path&)>& flush_folder) {
    // rename swaps the name in one step, so a reader finds either the old file or the new one. It
    // fails when the two paths are on different file systems.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // Best effort: the caller may report a failure only while the destination is untouched.
    static_cast<void>(flush_folder(to.parent_path()));
    return true;
}

std::optional<std::string> read_file_bounded(const std::filesystem::path& file, std::size_t limit) {
    const Descriptor input(open_retrying(file, O_RDONLY | O_CLOEXEC));
    if (!input.is_open()) {
        return std::nullopt;
    }
    return read_bounded(limit, [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        ssize_t got = -1;
        do {
            got = ::read(input.get(), buffer, size);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::nullopt;
        }
        // Zero means end of file and is kept apart from nullopt, which means a read error.
        return static_cast<std::size_t>(got);
    });
}

FileOps& system_file_ops() {
    static SystemFileOps ops;
    return ops;
}

}  // namespace halvoren::os
