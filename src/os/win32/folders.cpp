#include "os/folders.hpp"

#include <memory>

#include "os/folder_walk.hpp"
#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace halvoren::os {
namespace {

struct TaskMemoryFree {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

// INVALID_FILE_ATTRIBUTES is a C-style cast in the SDK headers; it is used here only.
bool is_folder(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
    wchar_t* raw = nullptr;
    const HRESULT result =
        ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    // The buffer is the caller's to free even when the call fails.
    const std::unique_ptr<wchar_t, TaskMemoryFree> owned(raw);
    if (result != S_OK || raw == nullptr) {
        return std::nullopt;
    }
    const std::wstring_view text(raw);
    // Paths leave the program as UTF-8 text, which cannot carry an unpaired surrogate.
    if (!win32::to_utf8(text)) {
        return std::nullopt;
    }
    return std::filesystem::path(text);
}

bool create_directories(const std::filesystem::path& dir) {
    auto make_folder = [](const std::filesystem::path& path) {
        if (::CreateDirectoryW(path.c_str(), nullptr)) {
            return MakeFolder::created;
        }
        return ::GetLastError() == ERROR_PATH_NOT_FOUND ? MakeFolder::missing_parent
                                                        : MakeFolder::not_created;
    };
    auto is_folder_at = [](const std::filesystem::path& path) { return is_folder(path); };
    return make_folder_with_parents(dir, make_folder, is_folder_at);
}

bool create_private_directories(const std::filesystem::path& dir) {
    return os::create_directories(dir);
}

}  // namespace halvoren::os
