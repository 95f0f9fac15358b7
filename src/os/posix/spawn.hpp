// posix_spawn with the settings both the process starter and the opener need.
#pragma once

#include <optional>
#include <span>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

namespace halvoren::os::posix {

struct SpawnOptions {
    const char* working_dir = nullptr;  // the child's working folder; this process's when null
    bool search_path = false;           // look argv[0] up on PATH (posix_spawnp)
    bool new_session = false;           // leave this process's session and terminal
    const char* image = nullptr;        // the file run in place of argv[0], which stays argument 0
    int keep_descriptor = -1;           // a close-on-exec descriptor the child keeps open
};

// Starts argv[0] with the arguments `argv` (ending with a null pointer) and this process's
// environment, with no shell in between. The child starts with no blocked signals and every
// signal at its default action, whatever this process (or a library in it) changed. None when
// the child cannot be started; glibc reports a failed chdir or exec in the child here too.
inline std::optional<pid_t> spawn(std::span<const char* const> argv, const SpawnOptions& options) {
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return std::nullopt;
    }
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    int result = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0) {
        result = ::posix_spawnattr_setsigdefault(&attributes, &all);
    }
    if (result == 0) {
        result = ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
    }
    if (result == 0 && options.working_dir != nullptr) {
        result = ::posix_spawn_file_actions_addchdir_np(&actions, options.working_dir);
    }
    if (result == 0 && options.keep_descriptor >= 0) {
        // A descriptor duplicated onto itself loses close-on-exec in the child only.
        result = ::posix_spawn_file_actions_adddup2(&actions, options.keep_descriptor,
                                                    options.keep_descriptor);
    }
    const char* const file = options.image != nullptr ? options.image : argv[0];
    pid_t child = -1;
    if (result == 0) {
        // The strings are not changed: the vector is typed char* const* for historical reasons.
        char* const* arguments = const_cast<char* const*>(argv.data());
        result = options.search_path
                     ? ::posix_spawnp(&child, file, &actions, &attributes, arguments, environ)
                     : ::posix_spawn(&child, file, &actions, &attributes, arguments, environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        return std::nullopt;
    }
    return child;
}

}  // namespace halvoren::os::posix
