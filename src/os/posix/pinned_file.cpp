#include "os/pinned_file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace halvoren::os {
namespace {

int descriptor_of(FileHandle file) { return static_cast<int>(file); }

}  // namespace

void start_write_back(FileHandle file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
    static_cast<void>(::sync_file_range(descriptor_of(file), static_cast<off64_t>(offset),
                                        static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE));
#endif
    if (offset / WRITE_BACK_FLUSH_STEP != (offset + length) / WRITE_BACK_FLUSH_STEP) {
        static_cast<void>(::fdatasync(descriptor_of(file)));
    }
}

namespace {

// Copies every byte of `from` into `to`, in the kernel where it can.
bool copy_all(int from, int to) {
    while (true) {
        const ssize_t sent = ::sendfile(to, from, nullptr, std::size_t{1} << 30);
        if (sent > 0) continue;
        if (sent == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return false;
        break;  // no sendfile between these two: read and write
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    while (true) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

// An anonymous memory file holding a copy of `file`, sealed so that nobody can write, grow or
// shrink it any more, nor lift the seals: -1 when it cannot be made.
int sealed_copy(int file) {
    // Executable, where the system makes memory files so only when asked (MFD_EXEC, Linux 6.3;
    // older systems refuse the flag and make them executable anyway).
    constexpr unsigned int MEMORY_FILE_EXEC = 0x0010U;
    int copy =
        ::memfd_create("halvoren-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING | MEMORY_FILE_EXEC);
    if (copy < 0 && errno == EINVAL) {
        copy = ::memfd_create("halvoren-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    if (copy < 0) return -1;
    constexpr int SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (!copy_all(file, copy) || ::fcntl(copy, F_ADD_SEALS, SEALS) != 0) {
        ::close(copy);
        return -1;
    }
    return copy;
}

}  // namespace

std::optional<PinnedFile> PinnedFile::open(const std::filesystem::path& file, PinUse use) {
    int descriptor = -1;
    do {
        descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return std::nullopt;
    if (use == PinUse::run) {
        const int copy = sealed_copy(descriptor);
        ::close(descriptor);
        if (copy < 0) return std::nullopt;
        descriptor = copy;
    }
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
