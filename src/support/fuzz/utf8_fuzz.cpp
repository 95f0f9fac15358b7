// libFuzzer target: UTF-8 arrives from everywhere outside (service answers, files, the page), and
// its validation and repair guard every text. Each function is checked against a reference built
// the other way round: a byte sequence is one character exactly when encoding the scalar value
// its bits spell gives those bytes back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/utf8.hpp"

namespace {

std::string encode(char32_t scalar) {
    std::string out;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The scalar when `bytes` are exactly one character: its payload bits, re-encoded, must give
// `bytes` back (which rules out overlong forms and stray continuation bytes).
std::optional<char32_t> one_character(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > 4) return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    static constexpr unsigned char payload_mask[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t scalar = lead & payload_mask[bytes.size() - 1];
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        scalar = (scalar << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    }
    if (!is_scalar(scalar) || encode(scalar) != bytes) return std::nullopt;
    return scalar;
}

// The characters of `text` from its start, and how many bytes they take; stops at the first
// byte that starts no character.
struct Decoded {
    std::vector<std::string_view> characters;
    std::size_t length = 0;
};

Decoded decode(std::string_view text) {
    Decoded out;
    while (out.length < text.size()) {
        bool found = false;
        for (std::size_t n = 1; n <= 4 && out.length + n <= text.size(); ++n) {
            const std::string_view piece = text.substr(out.length, n);
            if (one_character(piece)) {
                out.characters.push_back(piece);
                out.length += n;
                found = true;
                break;
            }
        }
        if (!found) break;
    }
    return out;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_white_space_character(std::string_view bytes) {
    const auto scalar = one_character(bytes);
    return scalar && is_white_space(*scalar);
}

std::string_view reference_trim(std::string_view text) {
    for (bool again = true; again;) {
        again = false;
        for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
            if (is_white_space_character(text.substr(0, n))) {
                text.remove_prefix(n);
                again = true;
                break;
            }
        }
    }
    for (bool again = true; again;) {
        again = false;
        for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
            if (is_white_space_character(text.substr(text.size() - n))) {
                text.remove_suffix(n);
                again = true;
                break;
            }
        }
    }
    return text;
}

// Every proper start (one to three bytes) of some character's encoding.
const std::unordered_set<std::string>& proper_starts() {
    static const auto* starts = [] {
        auto* set = new std::unordered_set<std::string>;
        for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
            if (!is_scalar(c)) continue;
            const std::string bytes = encode(c);
            for (std::size_t n = 1; n < bytes.size(); ++n) set->insert(bytes.substr(0, n));
        }
        return set;
    }();
    return *starts;
}

// The Encoding Standard's decoder, by its definition: a character is copied; otherwise the
// longest start of a character found here (at least one byte) becomes one U+FFFD.
std::string reference_repair(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded next = decode(text.substr(i, 4));
        if (!next.characters.empty()) {
            out += next.characters[0];
            i += next.characters[0].size();
            continue;
        }
        std::size_t skip = 1;
        for (std::size_t n = 3; n >= 1; --n) {
            if (i + n <= text.size() && proper_starts().contains(std::string(text.substr(i, n)))) {
                skip = n;
                break;
            }
        }
        out += "\xEF\xBF\xBD";
        i += skip;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    proper_starts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utf8 = halvoren::utf8;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Decoded decoded = decode(text);
    const bool valid = decoded.length == text.size();
    if (utf8::is_valid(text) != valid) __builtin_trap();

    const std::string repaired = utf8::to_well_formed(text);
    if (repaired != reference_repair(text) || !utf8::is_valid(repaired)) __builtin_trap();
    if (valid && repaired != text) __builtin_trap();

    if (utf8::trim_white_space(text) != reference_trim(text)) __builtin_trap();

    // Counting and cutting are defined on well-formed text only.
    if (valid) {
        const std::size_t count = decoded.characters.size();
        if (utf8::count_scalars(text) != count) __builtin_trap();
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, count / 2, count, count + 1}) {
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < n && i < count; ++i) bytes += decoded.characters[i].size();
            if (utf8::take_scalars(text, n) != text.substr(0, bytes)) __builtin_trap();
        }
    }
    return 0;
}
