// The strict JSON layer that every reader of the system goes through, and the two writers.
//
// The library on its own accepts a repeated key (the later wins), skips a byte-order mark and
// turns -1, 1.0, 1e2 or 2^64 into unsigned numbers when asked; this layer refuses all of these.
// Its exceptions stay inside this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvoren::json {

// Objects keep their members in ascending byte order of the keys.
using Value = nlohmann::json;
// Objects keep their members in the order they were added (a record's declared order).
using OrderedValue = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that a parse accepts: no record of the system comes
// near it, and it bounds every recursive walk of a parsed value (copies, comparisons, writing).
constexpr std::size_t MAX_DEPTH = 64;

struct ParseError {
    std::string what;  // for diagnostics only; never shown to the user
};

struct ParseOptions {
    // An object that is the value of a member with this name keeps the later of two equal keys
    // instead of failing, unless that member itself stands in such an object. Empty: every
    // repeated key fails.
    std::string_view later_key_wins_in;
};

// Parses exactly one JSON value. Fails on a repeated key, a byte-order mark, any NUL byte,
// anything but space, tab, line feed and carriage return around the value, invalid UTF-8,
// invalid escapes and nesting deeper than MAX_DEPTH (found before any value is built).
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Typed reads of one value; none when the JSON type differs. The unsigned reads accept only
// integers written without sign, fraction or exponent that fit the width.
std::optional<std::string> as_string(const Value& value);
std::optional<bool> as_bool(const Value& value);
std::optional<std::uint64_t> as_u64(const Value& value);
std::optional<std::uint32_t> as_u32(const Value& value);

// A record's optional member: its value, or null when absent.
template <class T>
OrderedValue nullable(const std::optional<T>& value) {
    return value ? OrderedValue(*value) : OrderedValue(nullptr);
}

// Compact text: no white space; a `Value`'s object members in byte order of the keys. None when
// a string is not valid UTF-8.
std::optional<std::string> write_compact(const Value& value);
std::optional<std::string> write_compact(const OrderedValue& value);

// Pretty text in declared order: one member or element per line, two spaces per level, "[]" and
// "{}" for empty containers, no final newline. None when a string is not valid UTF-8.
std::optional<std::string> write_pretty(const OrderedValue& value);

// Writes JSON text straight from typed values, without building a value first: the same text,
// byte for byte, that write_compact or write_pretty give for the value the calls describe.
// Members come out in the order they are written; the caller puts them in order.
class TextWriter {
public:
    enum class Style { compact, pretty };

    explicit TextWriter(Style style = Style::compact, std::size_t expected_size = 0);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key; its value follows.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(std::uint64_t value);
    void boolean(bool value);
    void null();
    template <class T>
    void nullable(const std::optional<T>& value) {
        if (!value) {
            null();
        } else if constexpr (std::is_same_v<T, std::string>) {
            string(*value);
        } else {
            number(*value);
        }
    }

    // The text; none when a string or key was not valid UTF-8 (as the two writers refuse it).
    std::optional<std::string> take() &&;

private:
    void begin_value();
    void open(char bracket);
    void close(char bracket);
    void new_line();
    void quoted(std::string_view text);

    Style style_;
    std::string out_;
    std::vector<bool> empty_;  // per open container: nothing in it yet
    bool after_key_ = false;
    bool valid_ = true;
};

}  // namespace halvoren::json
