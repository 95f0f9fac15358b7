#include "os/process.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/wait.h>

#include "os/posix/spawn.hpp"

namespace halvoren::os {
namespace {

// A child that ends stays a zombie until it is waited for. A thread that waits for this one pid
// is the simplest way that leaves every other child to its owner: ignoring SIGCHLD or waiting
// for any pid would take other children's exit statuses too, and a double fork would need
// fork() in a process that has threads. The thread lives as long as the started program.
void reap_when_it_ends(pid_t child) {
    try {
        std::thread([child] {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the program runs all the same; only its zombie stays until we end.
    }
}

}  // namespace

bool start_detached(const std::filesystem::path& program,
                    const std::filesystem::path& working_dir) {
    // The child changes folder before it runs the program, so a relative path is made absolute
    // first to name the same file as on Windows.
    std::error_code error;
    const std::filesystem::path absolute_program = std::filesystem::absolute(program, error);
    if (error) {
        return false;
    }
    const char* const argv[] = {absolute_program.c_str(), nullptr};
    // Its own session: a hang-up or interrupt meant for this process's terminal does not end it.
    const std::optional<pid_t> child =
        posix::spawn(argv, {.working_dir = working_dir.c_str(), .new_session = true});
    if (!child) {
        return false;
    }
    reap_when_it_ends(*child);
    return true;
}

}  // namespace halvoren::os
