/*
 * Turns bytes into hexadecimal text by looking up each half in a digit table.
 */
#include "support/hex.hpp"

namespace halvoren::hex {

std::string encode_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High half first: 0xa0 gives 'a', then '0'.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace halvoren::hex
