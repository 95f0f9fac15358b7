// The walk up the parents behind create_directories, shared by both backends.
#pragma once

#include <filesystem>

namespace halvoren::os {

// What an attempt to make one folder gave.
enum class MakeFolder { created, missing_parent, not_created };

// Makes `dir` with `make_folder(path) -> MakeFolder`, first making each missing parent the same
// way. Where a folder is not created, `is_folder(path) -> bool` decides: a folder already there
// (or made meanwhile by another process) is fine, anything else is a failure.
template <class MakeOne, class IsFolder>
bool make_folder_with_parents(const std::filesystem::path& dir, MakeOne& make_folder,
                              IsFolder& is_folder) {
    switch (make_folder(dir)) {
    case MakeFolder::created:
        return true;
    case MakeFolder::not_created:
        return is_folder(dir);
    case MakeFolder::missing_parent:
        break;
    }
    const std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir ||
        !make_folder_with_parents(parent, make_folder, is_folder)) {
        return false;
    }
    return make_folder(dir) == MakeFolder::created || is_folder(dir);
}

}  // namespace halvoren::os
