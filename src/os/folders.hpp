// Per-user folders and folder creation.
#pragma once

#include <filesystem>
#include <optional>

namespace halvoren::os {

// The per-user local application data folder: the LocalAppData known folder on Windows,
// $XDG_DATA_HOME (when absolute) or else ~/.local/share on Linux. None when the system cannot
// name it or its path is not valid Unicode text.
std::optional<std::filesystem::path> local_app_data_dir();

// Creates `dir` and any missing parent. A folder that already exists is fine; anything else
// standing at one of the paths (a plain file, say) is a failure.
bool create_directories(const std::filesystem::path& dir);

}  // namespace halvoren::os
