#include "support/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "support/utf8.hpp"

namespace halvoren::json {
namespace {

struct RepeatedKey {
    std::string key;
};

// Follows the parser's events to find repeated keys; the library itself would keep the later.
class KeyChecker {
public:
    explicit KeyChecker(std::string_view later_key_wins_in)
        : later_key_wins_in_(later_key_wins_in) {}

    bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, Value& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start: {
            // Not inside such an object itself: an entry that happens to carry the member's
            // name is an ordinary object again.
            const bool later_wins = !later_key_wins_in_.empty() && !frames_.empty() &&
                                    frames_.back().is_object && !frames_.back().later_wins &&
                                    frames_.back().last_key == later_key_wins_in_;
            frames_.push_back(Frame{true, later_wins, {}, {}});
            break;
        }
        case Event::array_start:
            frames_.push_back(Frame{false, false, {}, {}});
            break;
        case Event::object_end:
        case Event::array_end:
            frames_.pop_back();
            break;
        case Event::key: {
            Frame& frame = frames_.back();
            frame.last_key = parsed.get_ref<const std::string&>();
            if (!frame.later_wins && !frame.keys.insert(frame.last_key).second) {
                throw RepeatedKey{frame.last_key};
            }
            break;
        }
        case Event::value:
            break;
        }
        return true;
    }

private:
    struct Frame {
        bool is_object;
        bool later_wins;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::string_view later_key_wins_in_;
    std::vector<Frame> frames_;
};

// Whether arrays and objects nest at most MAX_DEPTH deep, by a scan of the brackets outside
// strings; text that is not JSON at all is left to the parser to refuse.
bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

template <class Json>
std::optional<std::string> dump(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(ParseError{"byte-order mark"});
    }
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        return std::unexpected(ParseError{"NUL byte"});
    }
    if (!nesting_within_limit(text)) {
        return std::unexpected(ParseError{"nested too deeply"});
    }
    try {
        return Value::parse(text.begin(), text.end(), KeyChecker(options.later_key_wins_in),
                            /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const RepeatedKey& repeated) {
        return std::unexpected(ParseError{"repeated key \"" + repeated.key + "\""});
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(ParseError{error.what()});
    }
}

std::optional<std::string> as_string(const Value& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get_ref<const std::string&>();
}

std::optional<bool> as_bool(const Value& value) {
    if (!value.is_boolean()) {
        return std::nullopt;
    }
    return value.get<bool>();
}

std::optional<std::uint64_t> as_u64(const Value& value) {
    // The library stores an integer without sign, fraction or exponent that fits 64 bits as
    // "unsigned"; every other number is "integer" (negative) or "float".
    if (!value.is_number_unsigned()) {
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

std::optional<std::uint32_t> as_u32(const Value& value) {
    const auto wide = as_u64(value);
    if (!wide || *wide > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*wide);
}

std::optional<std::string> write_compact(const Value& value) { return dump(value, -1); }

std::optional<std::string> write_compact(const OrderedValue& value) { return dump(value, -1); }

std::optional<std::string> write_pretty(const OrderedValue& value) { return dump(value, 2); }

TextWriter::TextWriter(Style style, std::size_t expected_size) : style_(style) {
    out_.reserve(expected_size);
}

void TextWriter::new_line() {
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
}

// Puts the separator or line break that goes before a value (or a key) in its container.
void TextWriter::begin_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) {
        return;
    }
    if (!empty_.back()) {
        out_ += ',';
    }
    empty_.back() = false;
    if (style_ == Style::pretty) {
        new_line();
    }
}

void TextWriter::open(char bracket) {
    begin_value();
    out_ += bracket;
    empty_.push_back(true);
}

void TextWriter::close(char bracket) {
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (style_ == Style::pretty && !was_empty) {
        new_line();
    }
    out_ += bracket;
}

void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view name) {
    begin_value();
    quoted(name);
    out_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void TextWriter::string(std::string_view text) {
    begin_value();
    quoted(text);
}

void TextWriter::number(std::uint64_t value) {
    begin_value();
    char digits[20];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    out_.append(digits, end);
}

void TextWriter::boolean(bool value) {
    begin_value();
    out_ += value ? "true" : "false";
}

void TextWriter::null() {
    begin_value();
    out_ += "null";
}

namespace {

// The bytes a JSON string cannot hold as they are: control characters, quotation mark, reverse
// solidus.
constexpr std::array<bool, 256> NEEDS_ESCAPE = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

}  // namespace

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGHS = 0x8080808080808080;

// Whether one of the eight bytes of `word` needs escaping: a control character, a quotation mark
// or a reverse solidus. (A byte that is zero, or below a value, sets its high bit in these sums;
// a borrow can only add marks above a true one, so "none" is exact.)
bool any_needs_escape(std::uint64_t word) {
    const std::uint64_t quote = word ^ (ONES * '"');
    const std::uint64_t solidus = word ^ (ONES * '\\');
    return ((((word - ONES * 0x20) & ~word) | ((quote - ONES) & ~quote) |
             ((solidus - ONES) & ~solidus)) &
            HIGHS) != 0;
}

// Writes the escaped form of `byte` at `at`; returns the end of what it wrote.
char* write_escape(char* at, unsigned char byte) {
    const auto put = [&at](std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    switch (byte) {
    case '"':
        put("\\\"");
        break;
    case '\\':
        put("\\\\");
        break;
    case '\b':
        put("\\b");
        break;
    case '\f':
        put("\\f");
        break;
    case '\n':
        put("\\n");
        break;
    case '\r':
        put("\\r");
        break;
    case '\t':
        put("\\t");
        break;
    default: {
        constexpr std::string_view hex = "0123456789abcdef";
        put("\\u00");
        *at++ = hex[byte >> 4];
        *at++ = hex[byte & 0x0F];
    }
    }
    return at;
}

}  // namespace

// Escaped as the library escapes without ensure_ascii: the short forms, other control characters
// as \u00xx in lower case, everything else as it is. Plain runs are found eight bytes at a time
// and copied whole; only text with a byte above 0x7F needs the UTF-8 check.
void TextWriter::quoted(std::string_view text) {
    bool high = false;
    const std::size_t start = out_.size();
    // Room for the worst case, six bytes out for each byte in, and the quotation marks.
    out_.resize_and_overwrite(start + 6 * text.size() + 2, [&](char* buffer, std::size_t) {
        char* at = buffer + start;
        *at++ = '"';
        std::size_t plain = 0;
        std::size_t i = 0;
        while (i < text.size()) {
            if (i + 8 <= text.size()) {
                std::uint64_t word = 0;
                std::memcpy(&word, text.data() + i, sizeof word);
                high = high || (word & HIGHS) != 0;
                if (!any_needs_escape(word)) {
                    i += 8;
                    continue;
                }
            }
            const auto byte = static_cast<unsigned char>(text[i]);
            high = high || byte >= 0x80;
            if (NEEDS_ESCAPE[byte]) {
                std::memcpy(at, text.data() + plain, i - plain);
                at = write_escape(at + (i - plain), byte);
                plain = i + 1;
            }
            ++i;
        }
        std::memcpy(at, text.data() + plain, text.size() - plain);
        at += text.size() - plain;
        *at++ = '"';
        return static_cast<std::size_t>(at - buffer);
    });
    if (high && !utf8::is_valid(text)) {
        valid_ = false;
    }
}

std::optional<std::string> TextWriter::take() && {
    if (!valid_) {
        return std::nullopt;
    }
    return std::move(out_);
}

}  // namespace halvoren::json
