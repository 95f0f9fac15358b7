// Hexadecimal text of bytes, as digests are written and compared.
#pragma once

#include <span>
#include <string>

namespace halvoren::hex {

// Two lower-case hexadecimal digits for each byte, in order.
std::string encode_lower(std::span<const unsigned char> bytes);

}  // namespace halvoren::hex
