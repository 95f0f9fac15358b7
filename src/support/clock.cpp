/*
 * Supplies the wall clock as a replaceable function and reduces a clock's reading to whole
 * seconds.
 */
#include "support/clock.hpp"

namespace halvoren {

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_now(const Clock& clock) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
    // Cast directly, a negative count would wrap to a huge time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace halvoren
