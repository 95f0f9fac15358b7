#include "os/opener.hpp"

#include <cerrno>
#include <optional>

#include <sys/wait.h>

#include "os/posix/spawn.hpp"

namespace halvoren::os {

bool open_url(const std::string& url) {
    // An argument ends at its first NUL: such a text would arrive cut short.
    if (url.empty() || url.find('\0') != std::string::npos) {
        return false;
    }
    const char* const argv[] = {"xdg-open", url.c_str(), nullptr};
    const std::optional<pid_t> child = posix::spawn(argv, {.search_path = true});
    if (!child) {
        return false;
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(*child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == *child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace halvoren::os
