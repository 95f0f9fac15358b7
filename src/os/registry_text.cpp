// Registry text is the same on every system, so this decoding is portable and tested natively.
#include <cstddef>
#include <vector>

#include "os/uninstall_registry.hpp"

namespace halvoren::os {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// The code points of UTF-16LE `bytes`: an unpaired surrogate and an odd last byte other than 0
// each become U+FFFD; an odd last byte of 0 is dropped as part of the terminating NULs.
std::vector<char32_t> decode_utf16le(const std::string& bytes) {
    // Collects 16-bit units first, so a surrogate can be judged together with the unit after it.
    std::vector<char16_t> units;
    units.reserve(bytes.size() / 2);
    // Stops short of an odd last byte, so `bytes[i + 1]` exists; with three bytes, one unit is
    // read and the third byte is left for the check at the end.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        // Low byte first: 2D 4E becomes 0x4E2D. The unsigned casts above keep a byte such as 0xE9
        // from sign-extending into the high half.
        units.push_back(static_cast<char16_t>(low | high << 8));
    }
    std::vector<char32_t> points;
    points.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            points.push_back(unit);
        } else if (unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            points.push_back(0x10000 + ((char32_t{unit} - 0xD800) << 10) +
                             (char32_t{units[i + 1]} - 0xDC00));
            // Skips the low half, which would otherwise be read again as unpaired.
            ++i;
        } else {
            points.push_back(REPLACEMENT_CHARACTER);
        }
    }
    if (bytes.size() % 2 != 0 && bytes.back() != '\0') {
        points.push_back(REPLACEMENT_CHARACTER);
    }
    return points;
}

// Expects a point up to 0x10FFFF that is not a surrogate, as decode_utf16le yields; U+00E9 becomes
// C3 A9.
void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | point >> 6));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | point >> 12));
        out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | point >> 18));
        out.push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

}  // namespace

std::optional<std::string> registry_text(const std::optional<RegistryValue>& value) {
    if (!value ||
        (value->type != RegistryType::string && value->type != RegistryType::expandable_string &&
         value->type != RegistryType::multi_string)) {
        return std::nullopt;
    }
    std::vector<char32_t> points = decode_utf16le(value->data);
    // Must run before NULs turn into line feeds: a REG_MULTI_SZ of a, NUL, b, NUL, NUL becomes
    // "a\nb", without line feeds at its end.
    while (!points.empty() && points.back() == 0) {
        points.pop_back();
    }
    const bool multi = value->type == RegistryType::multi_string;
    std::string text;
    text.reserve(points.size());
    for (const char32_t point : points) {
        append_utf8(text, multi && point == 0 ? U'\n' : point);
    }
    return text;
}

}  // namespace halvoren::os
