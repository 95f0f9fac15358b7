#include "os/file_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace halvoren::os {

// flock, not fcntl: an flock lock belongs to the open file description, so a second open of the
// file in this process conflicts with it, as a second handle does on Windows. O_CLOEXEC keeps
// the descriptor, and with it the lock, out of every program this process starts.
std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& file) {
    int descriptor = -1;
    do {
        descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return std::unexpected(LockError::open_failed);
    }
    int locked = -1;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(descriptor);
        return std::unexpected(LockError::busy);
    }
    return FileLock(FileHandle{descriptor});
}

// Closing the only descriptor of the open file description gives its lock up.
void FileLock::unlock_and_close(FileHandle handle) noexcept { ::close(static_cast<int>(handle)); }

}  // namespace halvoren::os
