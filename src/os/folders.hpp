// Per-user folders and folder creation.
#pragma once

#include <filesystem>
#include <optional>

namespace halvoren::os {

// The per-user local application data folder: the LocalAppData known folder on Windows,
// $XDG_DATA_HOME (when absolute) or else ~/.local/share on Linux, in home_folder(). None when the
// system cannot name it; on Windows also when its path is not valid Unicode text (an unpaired
// surrogate).
std::optional<std::filesystem::path> local_app_data_dir();

#ifndef _WIN32
// The user's home folder: $HOME when it is absolute, else (unset, empty or relative, so naming no
// folder) the user database's. None when neither names one.
std::optional<std::filesystem::path> home_folder();

// The per-user state folder of the XDG rules: $XDG_STATE_HOME (when absolute) or else
// ~/.local/state in home_folder(). None when the system cannot name it.
std::optional<std::filesystem::path> local_state_dir();
#endif

// Creates `dir` and any missing parent. A folder that already exists is fine; anything else
// standing at one of the paths (a plain file, say) is a failure.
bool create_directories(const std::filesystem::path& dir);

// create_directories, then makes `dir` itself a folder only its owner can enter, read or write
// (POSIX: mode 0700, also when it was there with a wider mode). False when that cannot be made so:
// `dir` is a symbolic link, or another user owns it. Windows: the user's own folders are private
// already; this is create_directories.
bool create_private_directories(const std::filesystem::path& dir);

}  // namespace halvoren::os
