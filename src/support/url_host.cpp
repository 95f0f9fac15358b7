// The host parser of the WHATWG URL Standard: domains through UTS #46 (ICU), IPv4 in all its
// number forms, IPv6, and opaque hosts of non-special schemes.
#include "support/url.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uidna.h>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace halvoren {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_forbidden_host_code_point(char c) {
    using namespace std::string_view_literals;
    static constexpr std::string_view forbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
    return forbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

std::string percent_decode(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
            hex_value(input[i + 2]) >= 0) {
            output.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            output.push_back(input[i]);
        }
    }
    return output;
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            return false;
        }
    }
    return true;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The UTS #46 processor with the URL Standard's flags. It is immutable once opened and ICU
// allows concurrent use, so one instance serves every thread.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        if (U_FAILURE(status)) {
            uidna_close(idna);
            idna = nullptr;
        }
        return std::unique_ptr<UIDNA, IdnaCloser>(idna);
    }();
    return instance.get();
}

// ICU reports these although they do not apply with CheckHyphens and VerifyDnsLength false.
constexpr std::uint32_t IGNORED_IDNA_ERRORS =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaResult {
    std::string output;
    std::uint32_t errors = 0;
};

// One call of ICU's UTS #46 ToASCII; nothing when ICU cannot run it at all.
std::optional<IdnaResult> run_uts46(std::string_view domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > INT32_MAX / 4) {
        return std::nullopt;
    }
    std::string output(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info{};
        info.size = static_cast<std::int16_t>(sizeof(UIDNAInfo));
        const std::int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<std::int32_t>(domain.size()), output.data(),
            static_cast<std::int32_t>(output.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            output.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        output.resize(static_cast<std::size_t>(length));
        return IdnaResult{std::move(output), info.errors};
    }
    return std::nullopt;
}

// ICU's time grows with the number of labels times the length of the whole name, so a long
// name goes through ICU in pieces cut after dots: each piece at most this long, or one label.
constexpr std::size_t IDNA_PIECE_LIMIT = 1024;

std::vector<std::string_view> split_into_pieces(std::string_view domain) {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = 0;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size() && domain[i] != '.') {
            continue;
        }
        const std::size_t label_end = i < domain.size() ? i + 1 : i;  // with its dot
        if (label_start > piece_start && label_end - piece_start > IDNA_PIECE_LIMIT) {
            pieces.push_back(domain.substr(piece_start, label_start - piece_start));
            piece_start = label_start;
        }
        label_start = i + 1;
    }
    if (piece_start < domain.size() || pieces.empty()) {
        pieces.push_back(domain.substr(piece_start));
    }
    return pieces;
}

// Whether ICU reports a Bidi error for the piece with one more label after it.
bool fails_bidi_followed_by(std::string_view piece, std::string_view label) {
    std::string probe(piece);
    if (!probe.ends_with('.')) {
        probe.push_back('.');
    }
    probe += label;
    const auto result = run_uts46(probe);
    return !result || (result->errors & UIDNA_ERROR_BIDI) != 0;
}

// Unicode ToASCII with CheckHyphens=false, CheckBidi=true, CheckJoiners=true,
// UseSTD3ASCIIRules=false, Transitional_Processing=false and VerifyDnsLength=false.
std::optional<std::string> unicode_to_ascii(std::string_view domain) {
    const std::vector<std::string_view> pieces = split_into_pieces(domain);
    std::string output;
    for (const std::string_view piece : pieces) {
        const auto result = run_uts46(piece);
        if (!result || (result->errors & ~IGNORED_IDNA_ERRORS) != 0) {
            return std::nullopt;
        }
        output += result->output;
    }
    if (pieces.size() == 1) {
        return output;
    }
    // Once any label is right-to-left, the Bidi rule binds every label of the name, across
    // pieces. A label "1" breaks the rule, so it reveals a right-to-left piece; a Hebrew
    // letter makes a piece right-to-left, so its labels get checked.
    bool right_to_left = false;
    for (const std::string_view piece : pieces) {
        right_to_left = right_to_left || fails_bidi_followed_by(piece, "1");
    }
    if (right_to_left) {
        for (const std::string_view piece : pieces) {
            if (fails_bidi_followed_by(piece, "\u05D0")) {
                return std::nullopt;
            }
        }
    }
    return output;
}

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Values at or above this fail every IPv4 check, so larger numbers saturate here.
constexpr std::uint64_t IPV4_NUMBER_CAP = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : input) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= radix) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > IPV4_NUMBER_CAP) {
            value = IPV4_NUMBER_CAP;
        }
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (const char c : last) {
        all_digits = all_digits && is_ascii_digit(c);
    }
    return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string output;
    for (int shift = 24; shift >= 0; shift -= 8) {
        output += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            output.push_back('.');
        }
    }
    return output;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto at_end = [&] { return pointer >= input.size(); };

    if (at(pointer) == ':' && !at_end()) {
        if (at(pointer + 1) != ':' || pointer + 1 >= input.size()) {
            return std::nullopt;
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (!at_end()) {
        if (piece_index == 8) {
            return std::nullopt;
        }
        if (at(pointer) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && hex_value(at(pointer)) >= 0) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (!at_end() && at(pointer) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            pointer -= length;
            if (piece_index > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (!at_end()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at_end() || !is_ascii_digit(at(pointer))) {
                    return std::nullopt;
                }
                while (!at_end() && is_ascii_digit(at(pointer))) {
                    const auto number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (!at_end() && at(pointer) == ':') {
            ++pointer;
            if (at_end()) {
                return std::nullopt;
            }
        } else if (!at_end()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < address.size();) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < address.size() && address[end] == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string output = "[";
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (compress && i == *compress) {
            output += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        unsigned value = address[i];
        do {
            piece.insert(piece.begin(), digits[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        output += piece;
        if (i != address.size() - 1) {
            output.push_back(':');
        }
    }
    output.push_back(']');
    return output;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string output;
    for (const char c : input) {
        if (is_forbidden_host_code_point(c)) {
            return std::nullopt;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || byte >= 0x7F) {
            output.push_back('%');
            output.push_back(hex[byte >> 4]);
            output.push_back(hex[byte & 0xF]);
        } else {
            output.push_back(c);
        }
    }
    return output;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Ill-formed UTF-8 decodes to U+FFFD, which IDNA refuses.
    if (!utf8::is_valid(domain)) {
        return std::nullopt;
    }
    std::string result;
    if (is_ascii(domain)) {
        // An ASCII domain is only lowercased: IDNA errors in it (a bogus "xn--" label, say)
        // are validation errors, not failures, since real sites use such names.
        result = ascii::lower(domain);
    } else {
        auto converted = unicode_to_ascii(domain);
        if (!converted) {
            return std::nullopt;
        }
        result = std::move(*converted);
    }
    if (result.empty()) {
        return std::nullopt;
    }
    for (const char c : result) {
        if (is_forbidden_domain_code_point(c)) {
            return std::nullopt;
        }
    }
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (!special) {
        return parse_opaque_host(input);
    }
    auto ascii_domain = domain_to_ascii(percent_decode(input));
    if (!ascii_domain) {
        return std::nullopt;
    }
    if (ends_in_a_number(*ascii_domain)) {
        const auto address = parse_ipv4(*ascii_domain);
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv4(*address);
    }
    return ascii_domain;
}

}  // namespace halvoren
