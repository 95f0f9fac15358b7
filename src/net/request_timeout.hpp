// The one deadline of a request to the service API or the catalog location.
#pragma once

#include <chrono>

namespace halvoren::net {

// The whole exchange, from connecting to the last byte of the body.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{25};

}  // namespace halvoren::net
