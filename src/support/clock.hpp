// The current time in whole UNIX seconds, through a clock that tests can replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace halvoren {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system's wall clock.
Clock system_clock();

// Whole seconds since 1970-01-01T00:00:00Z by `clock`; 0 for any time before that.
std::uint64_t unix_now(const Clock& clock = system_clock());

}  // namespace halvoren
