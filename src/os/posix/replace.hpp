// The POSIX replace of the staged write, apart so that its folder flush can be made to fail.
#pragma once

#include <filesystem>
#include <functional>

namespace halvoren::os::posix {

// Renames `from` over `to`, then flushes the folder that holds `to`, which makes the rename
// durable. Only the rename decides the outcome: once it has taken place the destination is
// replaced, and a failed flush cannot undo that.
bool replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::function<bool(const std::filesystem::path&)>& flush_folder);

}  // namespace halvoren::os::posix
