/*
 * Reads byte strings one sequence at a time to check, repair, trim, count or convert them.
 * decode_first is the strict decoder behind is_valid, trim_white_space and to_utf16_replacing:
 * they drop the decoded length from the view and go on, and differ in what they do when it returns
 * none. to_well_formed scans by itself, because it must know how far an ill-formed sequence got.
 * count_scalars and take_scalars just look for bytes that are not continuations, so their answers
 * hold for well-formed text.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <optional>

namespace halvoren::utf8 {
namespace {

struct Decoded {
    char32_t scalar;
    std::size_t length;
};

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Decodes the well-formed sequence at the start of `text`, or none.
std::optional<Decoded> decode_first(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80U) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    char32_t scalar = 0;
    // The smallest scalar that needs this length; anything less is an overlong form. C0 AF decodes
    // to 0x2F, below 0x80, and is refused after the loop.
    char32_t minimum = 0;
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2, scalar = lead & 0x1FU, minimum = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3, scalar = lead & 0x0FU, minimum = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4, scalar = lead & 0x07U, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Keeps text[i] in the loop below inside the view.
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!is_continuation(byte)) {
            return std::nullopt;
        }
        // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        scalar = (scalar << 6U) | (byte & 0x3FU);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{scalar, length};
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = decode_first(text);
        if (!decoded) {
            return false;
        }
        text.remove_prefix(decoded->length);
    }
    return true;
}

std::string to_well_formed(std::string_view input) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string output;
    output.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        const auto lead = static_cast<unsigned char>(input[i]);
        std::size_t needed = 0;
        // The range allowed for the next byte. The lead can narrow it for the second byte; later
        // bytes get the full range back.
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead <= 0x7F) {
            output.push_back(input[i]);
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            // After E0, a second byte below A0 would be overlong; after ED, one above 9F would
            // make a surrogate.
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            // After F0, a second byte below 90 would be overlong; after F4, one above 8F would
            // pass U+10FFFF.
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            output += replacement;
            ++i;
            continue;
        }
        // A sequence cut short by a byte out of range is one U+FFFD; that byte starts over.
        std::size_t seen = 0;
        while (seen < needed && i + 1 + seen < input.size()) {
            const auto byte = static_cast<unsigned char>(input[i + 1 + seen]);
            if (byte < lower || byte > upper) {
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++seen;
        }
        if (seen == needed) {
            output.append(input.substr(i, needed + 1));
        } else {
            output += replacement;
        }
        // Skips the lead and the accepted bytes, not the one that stopped the scan. For E2 82 7A,
        // seen is 1, so i moves by 2 and 7A is read as a new lead.
        i += seen + 1;
    }
    return output;
}

std::string_view trim_white_space(std::string_view text) {
    while (true) {
        const auto decoded = decode_first(text);
        if (!decoded || !is_white_space(decoded->scalar)) {
            break;
        }
        text.remove_prefix(decoded->length);
    }
    while (!text.empty()) {
        // Step back over at most three continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        const auto decoded = decode_first(text.substr(start));
        // The character must reach the end of the text. For 20 80 the step back finds the space,
        // whose length 1 leaves the stray 80 uncovered, so nothing is trimmed.
        if (!decoded || start + decoded->length != text.size() ||
            !is_white_space(decoded->scalar)) {
            break;
        }
        text.remove_suffix(decoded->length);
    }
    return text;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += is_continuation(static_cast<unsigned char>(c)) ? 0U : 1U;
    }
    return count;
}

std::string_view take_scalars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // seen is the number of characters begun before this byte, so equality means this one is
        // too many. With count 2, "añ€" has starts at 0, 1 and 3, and the cut falls at 3.
        if (!is_continuation(static_cast<unsigned char>(text[i])) && seen++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

std::u16string to_utf16_replacing(std::string_view text) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit, four bytes give two,
    // and a bad byte gives one.
    out.reserve(text.size());
    while (!text.empty()) {
        const std::optional<Decoded> decoded = decode_first(text);
        const char32_t scalar = decoded ? decoded->scalar : REPLACEMENT;
        // A bad byte is dropped alone, so a cut-short E2 82 gives two U+FFFD here but one in
        // to_well_formed.
        text.remove_prefix(decoded ? decoded->length : 1);
        if (scalar < 0x10000) {
            out += static_cast<char16_t>(scalar);
        } else {
            // U+1F600 less 0x10000 is 0xF600: the high ten bits give D83D, the low ten DE00.
            out += static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10U));
            out += static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FFU));
        }
    }
    return out;
}

std::string from_utf16_replacing(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
    for (std::size_t at = 0; at < text.size(); ++at) {
        char32_t scalar = text[at];
        if (scalar >= 0xD800 && scalar <= 0xDFFF) {
            const bool paired = scalar <= 0xDBFF && at + 1 < text.size() &&
                                text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF;
            // The ++at consumes the low half and runs only for a pair; after an unpaired surrogate
            // the next unit is read on its own.
            scalar = paired ? 0x10000 + ((scalar - 0xD800) << 10U) + (text[++at] - 0xDC00U)
                            : REPLACEMENT;
        }
        if (scalar < 0x80) {
            put(scalar);
        } else if (scalar < 0x800) {
            put(0xC0 | (scalar >> 6U));
            put(0x80 | (scalar & 0x3FU));
        } else if (scalar < 0x10000) {
            put(0xE0 | (scalar >> 12U));
            put(0x80 | ((scalar >> 6U) & 0x3FU));
            put(0x80 | (scalar & 0x3FU));
        } else {
            put(0xF0 | (scalar >> 18U));
            put(0x80 | ((scalar >> 12U) & 0x3FU));
            put(0x80 | ((scalar >> 6U) & 0x3FU));
            put(0x80 | (scalar & 0x3FU));
        }
    }
    return out;
}

}  // namespace halvoren::utf8
