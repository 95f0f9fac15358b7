// The running processes with their executable files, and canonical paths that make two ways of
// naming one file comparable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace halvoren::os {

// The path the file system reports for the existing file or folder at `path` once it is
// resolved: on Windows the file is opened without access to its contents (shared for reading,
// writing and deletion, folders allowed) and its final, normalised path with the drive letter is
// asked ("\\?\C:\..." form: links and junctions resolved, names in their stored letter case,
// short names long); on Linux it is realpath's answer (links resolved). None when the path
// cannot be resolved or opened (missing, no right to open it). Safe to call from several threads.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

struct ProcessEntry {
    std::uint32_t pid = 0;
    // The executable file as the system names it, not canonical; none when the system does not
    // tell it (protected and kernel processes, another user's processes on Linux) or when that
    // file no longer is the one the process runs (deleted or replaced on Linux).
    std::optional<std::filesystem::path> executable;
};

// The processes running at the time of the call, this one included, in no particular order.
// Taken afresh on every call; empty when the system refuses the list.
std::vector<ProcessEntry> running_processes();

// The two calls above behind an interface, so probes can run over a scripted list in tests.
// canonical_path must be safe to call from several threads at once.
class ProcessList {
public:
    virtual ~ProcessList() = default;
    virtual std::optional<std::filesystem::path> canonical_path(
        const std::filesystem::path& path) = 0;
    virtual std::vector<ProcessEntry> running_processes() = 0;
};

// This system's processes and files.
class SystemProcessList final : public ProcessList {
public:
    std::optional<std::filesystem::path> canonical_path(
        const std::filesystem::path& path) override {
        return os::canonical_path(path);
    }
    std::vector<ProcessEntry> running_processes() override { return os::running_processes(); }
};

}  // namespace halvoren::os
