// Strict standard Base64: the only form that signed data may carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren::base64 {

// Decodes standard Base64 ("A"-"Z", "a"-"z", "0"-"9", "+", "/"). The length must be a multiple
// of four with the last group padded by "=", the unused low bits of the last character must be
// zero, and no other character (white space included) may appear. "" decodes to "".
std::optional<std::string> decode(std::string_view text);

// Standard padded Base64 of `bytes`.
std::string encode(std::string_view bytes);

}  // namespace halvoren::base64
