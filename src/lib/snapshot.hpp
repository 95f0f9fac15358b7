// The Snapshot: everything the page shows, built from the state. Building it also brings the
// installations up to date with the disk and the registry and writes installations.json when
// that changes its bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "catalog/records.hpp"
#include "core/command_error.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"

namespace halvoren {

// What the page is shown, as records; the reply is written from them as text.
struct Snapshot {
    Catalog catalog;  // adjusted for display: pinned and local-only entries, no retired ones
    std::vector<Installation> installations;
    Settings settings;
    std::string platform;
    std::string version;
    bool catalog_trusted = false;
    bool catalog_expired = false;
    std::string api_url;
    std::string releases_url;
};

Result<Snapshot> build_snapshot(State& state, const Clock& clock = system_clock());

// The reply: compact JSON whose objects all have their members in byte order of the keys. None
// when a text in it is not valid UTF-8.
std::optional<std::string> snapshot_json_text(const Snapshot& snapshot);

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
