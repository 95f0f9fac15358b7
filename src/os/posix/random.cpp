#include "os/random.hpp"

#include <cerrno>

#include <sys/random.h>
#include <sys/types.h>

namespace halvoren::os {

bool fill_random(std::span<std::byte> out) {
    while (!out.empty()) {
        // Large requests may be cut short, and a signal may interrupt the call.
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace halvoren::os
