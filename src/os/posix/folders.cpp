/*
 * Locates the user's home, data and state folders and creates folder trees. A lookup tries the
 * environment first, then a fixed path below home, and home itself falls back from HOME to the
 * user database. Relative paths are turned down at each source, so a returned folder is always
 * absolute.
 */
#include "os/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/folder_walk.hpp"

namespace halvoren::os {
namespace {

std::optional<std::filesystem::path> absolute_path(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path path(text);
    // Empty text makes a relative path, so a variable set to nothing is treated like an unset one.
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

// The home folder from the user database, for a process started without a usable HOME.
std::optional<std::filesystem::path> home_from_user_database() {
    constexpr std::size_t largest_buffer = std::size_t{1} << 20;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE means the entry did not fit. Starting from 4096 bytes, eight doublings reach the 1
    // MiB bound; if that is still too small, the error ends the loop and the lookup fails.
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < largest_buffer) {
        buffer.resize(buffer.size() * 2);
    }
    // A user without an entry gives error 0 and a null result, so both are tested.
    if (error != 0 || found == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into buffer, so the path must copy it before this function returns.
    return absolute_path(entry.pw_dir);
}

// An XDG base folder: `variable` when it is absolute (the rules ignore a relative one), else
// `below_home` in the home folder.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable,
                                                  const std::filesystem::path& below_home) {
    if (std::optional<std::filesystem::path> set = absolute_path(std::getenv(variable))) {
        return set;
    }
    const std::optional<std::filesystem::path> home = home_folder();
    if (!home) {
        return std::nullopt;
    }
    return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (std::optional<std::filesystem::path> set = absolute_path(std::getenv("HOME"))) {
        return set;
    }
    return home_from_user_database();
}

std::optional<std::filesystem::path> local_app_data_dir() {
    return xdg_base_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> local_state_dir() {
    return xdg_base_dir("XDG_STATE_HOME", ".local/state");
}

bool create_directories(const std::filesystem::path& dir) {
    auto make_folder = [](const std::filesystem::path& path) {
        // Private to the user, as the XDG rules ask of the folders they name.
        if (::mkdir(path.c_str(), 0700) == 0) {
            return MakeFolder::created;
        }
        return errno == ENOENT ? MakeFolder::missing_parent : MakeFolder::not_created;
    };
    // stat follows links, so a symbolic link to a folder counts as a folder here.
    auto is_folder = [](const std::filesystem::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    };
    return make_folder_with_parents(dir, make_folder, is_folder);
}

bool create_private_directories(const std::filesystem::path& dir) {
    // Without the qualifier the path argument would also bring in
    // std::filesystem::create_directories, and the call would be ambiguous.
    if (!os::create_directories(dir)) {
        return false;
    }
    int folder = -1;
    do {
        // O_NOFOLLOW refuses a symbolic link as the last component. The checks below use the
        // descriptor, so they stay on this folder even if its name is changed meanwhile.
        folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    if (folder < 0) {
        return false;
    }
    struct stat status {};
    // The folder must belong to the effective user. Mode 0755 has group and other bits (0055) and
    // is changed to 0700, while 0500 has none and stays as it is.
    const bool made_private = ::fstat(folder, &status) == 0 && status.st_uid == ::geteuid() &&
                              ((status.st_mode & 0077) == 0 || ::fchmod(folder, 0700) == 0);
    ::close(folder);
    return made_private;
}

}  // namespace halvoren::os
