# Script half of halvoren_embed_text: writes the bytes as a hexadecimal array, which carries any
# byte exactly (a raw string literal would trip over its own delimiter or over line ends).
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _bytes "${_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _array "${_hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " _array "${_array}")
get_filename_component(_name "${IN}" NAME)
file(WRITE "${OUT}.tmp" "// Generated from ${_name}; edit that file instead.
#pragma once

#include <string_view>

namespace halvoren::embedded {
inline constexpr char ${CONSTANT}_BYTES[] = {
    ${_array}};
inline constexpr std::string_view ${CONSTANT}{${CONSTANT}_BYTES, ${_bytes}};
}  // namespace halvoren::embedded
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
