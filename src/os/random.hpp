// The system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>

namespace halvoren::os {

// Fills `out` from the system's random source; false when the source fails.
bool fill_random(std::span<std::byte> out);

}  // namespace halvoren::os
