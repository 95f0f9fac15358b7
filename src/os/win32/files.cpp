#include "os/files.hpp"

#include <algorithm>

#include "os/bounded_read.hpp"
#include "os/win32/windows.hpp"

namespace halvoren::os {
namespace {

// INVALID_HANDLE_VALUE is a C-style cast in the SDK headers; it is used here only.
bool is_valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE; }

HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The most one ReadFile or WriteFile call is asked to move: their counts are 32-bit.
constexpr std::size_t LARGEST_TRANSFER = std::size_t{1} << 30;

DWORD transfer_size(std::size_t size) {
    return static_cast<DWORD>(std::min(size, LARGEST_TRANSFER));
}

// Other processes may read, write, rename and delete the file while it is open, as they could
// with a file opened on POSIX.
HANDLE open_shared(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return ::CreateFileW(file.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

// Closes the handle it owns when it goes out of scope.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (is_valid(handle_)) {
            ::CloseHandle(handle_);
        }
    }
    bool is_open() const { return is_valid(handle_); }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class SystemFileOps final : public FileOps {
public:
    std::optional<FileHandle> open_for_staging(const std::filesystem::path& file) override {
        const HANDLE handle = open_shared(file, GENERIC_WRITE, CREATE_ALWAYS);
        if (!is_valid(handle)) {
            return std::nullopt;
        }
        return reinterpret_cast<FileHandle>(handle);
    }

    std::optional<FileHandle> create_new(const std::filesystem::path& file) override {
        // A new file is a download: nobody else writes or deletes it while it is written.
        const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!is_valid(handle)) {
            return std::nullopt;
        }
        return reinterpret_cast<FileHandle>(handle);
    }

    std::optional<std::size_t> write_some(FileHandle file, std::string_view bytes) override {
        DWORD written = 0;
        if (!::WriteFile(handle_of(file), bytes.data(), transfer_size(bytes.size()), &written,
                         nullptr)) {
            return std::nullopt;
        }
        return std::size_t{written};
    }

    bool flush(FileHandle file) override { return ::FlushFileBuffers(handle_of(file)) != 0; }

    void close(FileHandle file) override { ::CloseHandle(handle_of(file)); }

    bool replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // Write-through: the call returns only once the move is on the disk.
        return ::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
};

}  // namespace

std::optional<std::string> read_file_bounded(const std::filesystem::path& file, std::size_t limit) {
    // A folder cannot be opened this way (that needs FILE_FLAG_BACKUP_SEMANTICS), so it fails.
    const OwnedHandle input(open_shared(file, GENERIC_READ, OPEN_EXISTING));
    if (!input.is_open()) {
        return std::nullopt;
    }
    return read_bounded(limit, [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        DWORD got = 0;
        if (!::ReadFile(input.get(), buffer, transfer_size(size), &got, nullptr)) {
            return std::nullopt;
        }
        return std::size_t{got};
    });
}

FileOps& system_file_ops() {
    static SystemFileOps ops;
    return ops;
}

}  // namespace halvoren::os
