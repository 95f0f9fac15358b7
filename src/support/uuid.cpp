/*
 * Fills 16 bytes from the system's random source, aborting the process if that fails, and writes
 * them as hyphenated text.
 */
#include "support/uuid.hpp"

#include <cstdio>
#include <cstdlib>

#include "os/random.hpp"

namespace halvoren {

std::string format_uuid_v4(std::array<std::byte, 16> bytes) {
    // The version is the high half of byte 6 and the variant the top two bits of byte 8: FF
    // becomes 4F and BF.
    bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
    bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        const auto byte = std::to_integer<unsigned>(bytes[i]);
        text.push_back(digits[byte >> 4U]);
        text.push_back(digits[byte & 0x0FU]);
    }
    return text;
}

std::string random_uuid_v4() {
    std::array<std::byte, 16> bytes{};
    if (!os::fill_random(bytes)) {
        std::fputs("The system's random source failed.\n", stderr);
        std::abort();
    }
    return format_uuid_v4(bytes);
}

}  // namespace halvoren
