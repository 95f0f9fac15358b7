/*
 * Fills a caller's buffer with random bytes from the system's preferred generator, splitting it
 * into requests that fit a ULONG.
 */
#include "os/random.hpp"

#include <algorithm>
#include <limits>

#include "os/win32/windows.hpp"

#include <bcrypt.h>

namespace halvoren::os {

bool fill_random(std::span<std::byte> out) {
    constexpr std::size_t largest_request = std::numeric_limits<ULONG>::max();
    while (!out.empty()) {
        // A 5 GiB span takes two rounds: 4294967295 bytes, then the remaining 1073741825.
        const ULONG size = static_cast<ULONG>(std::min(out.size(), largest_request));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                                  size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Any negative status is a failure.
        if (status < 0) {
            // Pieces filled by earlier rounds stay in `out`.
            return false;
        }
        out = out.subspan(size);
    }
    return true;
}

}  // namespace halvoren::os
