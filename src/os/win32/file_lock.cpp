#include "os/file_lock.hpp"

#include "os/win32/windows.hpp"

namespace halvoren::os {
namespace {

HANDLE handle_of(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The lock covers every byte the file may ever have: from offset 0, 2^64 - 1 bytes.
constexpr DWORD WHOLE_LENGTH = MAXDWORD;

}  // namespace

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& file) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // No security attributes: the handle is not inheritable, so no started program keeps it.
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(LockError::open_failed);
    }
    OVERLAPPED from_start{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, WHOLE_LENGTH,
                      WHOLE_LENGTH, &from_start)) {
        ::CloseHandle(handle);
        return std::unexpected(LockError::busy);
    }
    return FileLock(reinterpret_cast<FileHandle>(handle));
}

// Windows frees the locks of a closed handle when it gets round to it; unlocking first frees the
// file at once.
void FileLock::unlock_and_close(FileHandle handle) noexcept {
    OVERLAPPED from_start{};
    ::UnlockFileEx(handle_of(handle), 0, WHOLE_LENGTH, WHOLE_LENGTH, &from_start);
    ::CloseHandle(handle_of(handle));
}

}  // namespace halvoren::os
