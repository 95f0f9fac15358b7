/*
 * Converts between UTF-8 text and the host's native path characters: char paths take the bytes
 * unchanged, others go through UTF-16.
 */
#include "support/path_text.hpp"

#include <type_traits>

#include "support/utf8.hpp"

namespace halvoren {

namespace {

// Templates, so that only the branch of this host's kind of path is compiled.
template <typename Native>
std::filesystem::path from_utf8(std::string_view text) {
    if constexpr (std::is_same_v<Native, char>) {
        return std::filesystem::path(std::string(text));
    } else {
        const std::u16string wide = utf8::to_utf16_replacing(text);
        // Copied unit by unit, because char16_t and the native character are distinct types even
        // when equally wide.
        return std::filesystem::path(std::basic_string<Native>(wide.begin(), wide.end()));
    }
}

template <typename Native>
std::string to_utf8(const std::basic_string<Native>& native) {
    if constexpr (std::is_same_v<Native, char>) {
        return native;
    } else {
        return utf8::from_utf16_replacing(std::u16string(native.begin(), native.end()));
    }
}

}  // namespace

// The character type is named here since no argument reveals it; to_utf8 deduces it from native().
std::filesystem::path path_from_utf8(std::string_view text) {
    return from_utf8<std::filesystem::path::value_type>(text);
}

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

}  // namespace halvoren
