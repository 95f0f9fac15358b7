// What each backend of the instance channel gives the shared part: moving bytes on one
// connection and waking everything that waits on a channel.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "os/instance_channel.hpp"

namespace halvoren::os::backend {

// Whole milliseconds left until `deadline`, rounded up so that a wait never ends short of it;
// 0 once it has passed, and never more than 2^30.
inline long long remaining_ms(InstanceDeadline deadline) {
    const long long left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return std::clamp(left, 0LL, 1LL << 30);
}

// Reads what has come on `connection`, waiting until `deadline` for anything: how many bytes,
// 0 at the end of the stream; none on a timeout, an error, or when the channel that accepted
// the connection is stopped.
std::optional<std::size_t> read_some(InstanceConnection::Backend& connection,
                                     std::span<char> buffer, InstanceDeadline deadline);

// Writes a first part of `bytes`, waiting until `deadline` for room: how many bytes; none on a
// timeout or an error.
std::optional<std::size_t> write_some(InstanceConnection::Backend& connection,
                                      std::string_view bytes, InstanceDeadline deadline);

// Ends a waiting `accept` and every read of the connections the channel accepted, for good.
void wake_all(InstanceChannel::Backend& channel);

// Closes the listening side, so that nobody connects any more; the guard stays held.
void close_listener(InstanceChannel::Backend& channel);

}  // namespace halvoren::os::backend
