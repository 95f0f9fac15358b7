#include "os/process_list.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvoren::os {
namespace {

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The pid a /proc entry stands for; none for the entries that are not processes.
std::optional<std::uint32_t> pid_of(std::string_view name) {
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return pid;
}

std::optional<std::string> read_link(const std::string& link) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
        if (size < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(size) < target.size()) {
            target.resize(static_cast<std::size_t>(size));
            return target;
        }
        // Possibly cut short: try again with more room.
        target.resize(target.size() * 2);
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// /proc/<pid>/exe names the file the process runs, but for a file that was deleted (or replaced
// by a rename) it gives the old path with " (deleted)" after it, and for a process in another
// mount namespace a path of that namespace. The name counts only while it still leads to the
// very file the process runs, which stat through the link itself reaches in every case.
std::optional<std::filesystem::path> executable_of(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::optional<std::string> target = read_link(link);
    struct stat running {};
    struct stat named {};
    if (!target || ::stat(link.c_str(), &running) != 0 || ::stat(target->c_str(), &named) != 0 ||
        !same_file(running, named)) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(*target));
}

}  // namespace

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    const std::unique_ptr<char, FreeText> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) {
        return std::nullopt;
    }
    return std::filesystem::path(resolved.get());
}

std::vector<ProcessEntry> running_processes() {
    std::vector<ProcessEntry> processes;
    const std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc) {
        return processes;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
        if (const std::optional<std::uint32_t> pid = pid_of(entry->d_name)) {
            processes.push_back({*pid, executable_of(*pid)});
        }
    }
    return processes;
}

}  // namespace halvoren::os
