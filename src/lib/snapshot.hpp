// The Snapshot: everything the page shows, built from the state. Building it also brings the
// installations up to date with the disk and the registry and rewrites installations.json.
#pragma once

#include <filesystem>
#include <system_error>

#include "core/command_error.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace halvoren {

Result<json::Value> build_snapshot(State& state, const Clock& clock = system_clock());

// What one look at an executable's path (links followed) tells.
enum class FileLook {
    regular_file,  // there, and a regular file
    gone,          // certainly no regular file: missing, another kind of file, a dead link
    unknown,       // could not be examined (no access, a passing I/O error, ...)
};

// Sorts what std::filesystem::status reported. Only "no such file", "not a folder" and a loop of
// links say that the path leads nowhere; every other error leaves the question open.
FileLook classify_file_look(std::filesystem::file_status status, std::error_code error);

// std::filesystem::status of `path`, sorted by classify_file_look.
FileLook look_at_file(const std::filesystem::path& path);

}  // namespace halvoren
