#include "os/process_list.hpp"

#include <memory>
#include <string>

#include "os/win32/windows.hpp"

#include <tlhelp32.h>

namespace halvoren::os {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Takes over `handle`; null for both ways the calls here report failure. INVALID_HANDLE_VALUE is
// a C-style cast in the SDK headers; it is used here only.
OwnedHandle own(HANDLE handle) {
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The longest path the wide calls handle, in characters with the NUL.
constexpr DWORD LONGEST_PATH = 32768;

// The Win32 path of the process's executable. Protected processes and the system's own pseudo
// processes (pid 0 and 4) refuse to be opened, so they have none.
std::optional<std::filesystem::path> executable_of(DWORD pid) {
    const OwnedHandle process = own(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return std::nullopt;
    }
    std::wstring name(LONGEST_PATH, L'\0');
    DWORD size = LONGEST_PATH;
    if (!::QueryFullProcessImageNameW(process.get(), 0, name.data(), &size)) {
        return std::nullopt;
    }
    name.resize(size);
    return std::filesystem::path(std::move(name));
}

}  // namespace

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    // No access to the contents is needed to ask for the name; backup semantics let folders open.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const OwnedHandle file = own(::CreateFileW(path.c_str(), 0, share, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        return std::nullopt;
    }
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring name(MAX_PATH, L'\0');
    while (true) {
        // The size without the NUL on success, the size needed with the NUL when too small.
        const DWORD size = ::GetFinalPathNameByHandleW(file.get(), name.data(),
                                                       static_cast<DWORD>(name.size()), flags);
        if (size == 0) {
            return std::nullopt;
        }
        if (size < name.size()) {
            name.resize(size);
            return std::filesystem::path(std::move(name));
        }
        if (size > LONGEST_PATH) {
            return std::nullopt;
        }
        name.resize(size);
    }
}

std::vector<ProcessEntry> running_processes() {
    std::vector<ProcessEntry> processes;
    const OwnedHandle snapshot = own(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return processes;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        processes.push_back({entry.th32ProcessID, executable_of(entry.th32ProcessID)});
    }
    return processes;
}

}  // namespace halvoren::os
