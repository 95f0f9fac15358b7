#include "os/pinned_file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace halvoren::os {
namespace {

int descriptor_of(FileHandle file) { return static_cast<int>(file); }

}  // namespace

void start_write_back(FileHandle file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    static_cast<void>(::sync_file_range(descriptor_of(file), static_cast<off64_t>(offset),
                                        static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(file);
    static_cast<void>(offset);
    static_cast<void>(length);
#endif
}

std::optional<PinnedFile> PinnedFile::open(const std::filesystem::path& file) {
    int descriptor = -1;
    do {
        descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return std::nullopt;
    return PinnedFile(FileHandle{descriptor});
}

std::optional<std::size_t> PinnedFile::read_at(std::uint64_t offset, char* buffer,
                                               std::size_t size) {
    if (!handle_) return std::nullopt;
    ssize_t got = -1;
    do {
        got = ::pread(descriptor_of(*handle_), buffer, size, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
}

void PinnedFile::remove(const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
}

void PinnedFile::release() {
    if (handle_) ::close(descriptor_of(*handle_));
    handle_.reset();
}

}  // namespace halvoren::os
