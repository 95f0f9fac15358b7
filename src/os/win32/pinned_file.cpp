#include "os/pinned_file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "os/win32/windows.hpp"

namespace halvoren::os {
namespace {

HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

void start_write_back(FileHandle file, std::uint64_t offset, std::uint64_t length) {
    if (offset / WRITE_BACK_FLUSH_STEP != (offset + length) / WRITE_BACK_FLUSH_STEP) {
        static_cast<void>(::FlushFileBuffers(handle_of(file)));
    }
}

// Either use holds the file itself: its sharing mode keeps writers out, and it is started by
// its path.
std::optional<PinnedFile> PinnedFile::open(const std::filesystem::path& file, PinUse) {
    // Sharing read access only: fails while any other handle may write the file, and keeps
    // writers and deleters out while it is held.
    const HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return PinnedFile(reinterpret_cast<FileHandle>(handle));
}

std::optional<std::size_t> PinnedFile::read_at(std::uint64_t offset, char* buffer,
                                               std::size_t size) {
    if (!handle_) return std::nullopt;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto asked = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
    if (!::ReadFile(handle_of(*handle_), buffer, asked, &got, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return std::nullopt;
    }
    return std::size_t{got};
}

void PinnedFile::remove(const std::filesystem::path& file) {
    release();
    std::error_code error;
    std::filesystem::remove(file, error);
}

void PinnedFile::release() {
    if (handle_) ::CloseHandle(handle_of(*handle_));
    handle_.reset();
}

}  // namespace halvoren::os
