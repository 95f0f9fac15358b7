// The Content-Type of each file of the page's build output, by its name's extension. Shared by
// the build tool that packs the files and by the tests.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "support/ascii.hpp"

namespace halvoren::app {

namespace mime_detail {

constexpr bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii::lower(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

// Module scripts need a JavaScript type; text/javascript is the registered one.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TYPES = {{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"woff2", "font/woff2"},
    {"json", "application/json"},
}};

}  // namespace mime_detail

inline constexpr std::string_view FALLBACK_MIME_TYPE = "application/octet-stream";

// By the extension of the last path segment, ASCII case-insensitive.
constexpr std::string_view mime_type_for_path(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return FALLBACK_MIME_TYPE;
    }
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : mime_detail::TYPES) {
        if (mime_detail::equals_ascii_lower(extension, known)) {
            return type;
        }
    }
    return FALLBACK_MIME_TYPE;
}

}  // namespace halvoren::app
