/*
 * Converts between bytes and padded Base64 text. Both directions rest on ALPHABET: encode indexes
 * it, and decode looks characters up in TABLE, its inverse built at compile time. decode accepts
 * only what encode would write, so no two accepted texts give the same bytes.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace halvoren::base64 {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Cannot clash with a real value, since those run from 0 to 63.
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> TABLE{};
    // "=" stays INVALID too, so padding anywhere but at the end is refused by the ordinary lookup.
    TABLE.fill(INVALID);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        TABLE[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    }
    return TABLE;
}

constexpr auto TABLE = make_table();

}  // namespace

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // The length is a non-zero multiple of four here, so the index is in range. At most two
        // pads are counted; in "Z===" the first "=" remains data and is refused.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    const std::size_t data_chars = text.size() - padding;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::uint8_t value = TABLE[static_cast<unsigned char>(text[i])];
        if (value == INVALID) {
            return std::nullopt;
        }
        // Four characters fill 24 bits: "Zm9v" is 25, 38, 61, 47, giving 0x666F6F, "foo".
        bits = (bits << 6U) | value;
        if (i % 4 == 3) {
            out.push_back(static_cast<char>((bits >> 16U) & 0xFFU));
            out.push_back(static_cast<char>((bits >> 8U) & 0xFFU));
            out.push_back(static_cast<char>(bits & 0xFFU));
            bits = 0;
        }
    }
    if (padding == 2) {
        // Two characters carry 12 bits, one byte and four spare. "Zg==" gives 0x660, so "f";
        // "Zh==" gives 0x661 and is refused.
        if ((bits & 0x0FU) != 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((bits >> 4U) & 0xFFU));
    } else if (padding == 1) {
        // Three characters carry 18 bits, two bytes and two spare.
        if ((bits & 0x03U) != 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>((bits >> 10U) & 0xFFU));
        out.push_back(static_cast<char>((bits >> 2U) & 0xFFU));
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the unsigned char casts, a byte from 0x80 up could be sign-extended over its
        // neighbours' bits.
        const std::uint32_t group =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16U) |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8U) |
            static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(ALPHABET[(group >> 18U) & 0x3FU]);
        out.push_back(ALPHABET[(group >> 12U) & 0x3FU]);
        out.push_back(ALPHABET[(group >> 6U) & 0x3FU]);
        out.push_back(ALPHABET[group & 0x3FU]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes stay zero, which gives the zero spare bits that decode demands.
        std::uint32_t group =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16U);
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8U);
        }
        out.push_back(ALPHABET[(group >> 18U) & 0x3FU]);
        out.push_back(ALPHABET[(group >> 12U) & 0x3FU]);
        out.push_back(rest == 2 ? ALPHABET[(group >> 6U) & 0x3FU] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace halvoren::base64
