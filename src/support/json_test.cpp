/*
 * Fixes what the JSON parser accepts, how typed reads treat numbers and other types, and the exact
 * bytes the writers produce. The parsing tests mostly ask only whether a value came back, while
 * the writing tests compare whole texts. Two value types appear: Value, whose keys come out
 * sorted, and OrderedValue, which keeps them as inserted. The last tests replay ordered values
 * through TextWriter and require the same text, or the same refusal, as write_compact and
 * write_pretty give.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace halvoren::json {
namespace {

TEST(StrictJson, AcceptsOneValueWithJsonWhiteSpaceAround) {
    const char* const accepted[] = {
        "{}",
        " \t\r\n[1, 2]\n",
        "\"\\u00f1\"",
        "\"\xc3\xb1\"",
        "null",
        "0",
        "{\"a\": {\"a\": 1}}",  // the same key in different objects
        "\"\\u0000\"",          // an escaped NUL is a character like any other
    };
    for (const char* text : accepted) {
        EXPECT_TRUE(parse(text).has_value()) << text;
    }
}

TEST(StrictJson, RefusesWhatTheLibraryWouldLetThrough) {
    // The elements are std::string because two of them contain a NUL, at which a plain C string
    // would end. The explicit lengths keep it: 3 counts the two braces and the NUL, 5 counts two
    // quotes, two letters and the NUL.
    const std::string cases[] = {
        "{\"a\": 1, \"a\": 2}",
        "{\"a\": null, \"a\": 1}",             // repeated even after null
        "[{\"x\": {}, \"y\": 1, \"x\": {}}]",  // repeated inside a nested object
        "\xEF\xBB\xBF{}",                      // byte-order mark
        std::string("{}\0", 3),                // NUL after the value
        std::string("\"a\0b\"", 5),            // raw NUL inside a string
        "{} x",                                // trailing text
        "{}{}",                                // two values
        "\f{}",                                // form feed is not JSON white space
        "{}\xc2\xa0",                          // nor is a no-break space
        "\"\xc3\"",                            // invalid UTF-8 in a string
        "\"\xed\xa0\x80\"",                    // encoded surrogate
        "\"\\ud800\"",                         // lone surrogate escape
        "\"\\x41\"",                           // invalid escape
        "[1,]",
        "// comment\n{}",
        "",
    };
    for (const auto& text : cases) {
        // PrintToString makes the control bytes and broken UTF-8 of these texts readable in a
        // failure message.
        EXPECT_FALSE(parse(text).has_value()) << testing::PrintToString(text);
    }
}

TEST(StrictJson, LaterKeyWinsOnlyInsideTheNamedMember) {
    // The option names one member of the outermost object in which a repeated key is allowed; the
    // refusals below mark how far that permission reaches.
    const ParseOptions options{"packages"};
    // The value 1 for "b" gives way to the later 3, and the sorted output then puts "a" first.
    const auto parsed = parse(R"({"packages": {"b": 1, "a": 2, "b": 3}})", options);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(write_compact(*parsed), R"({"packages":{"a":2,"b":3}})");

    // Only the direct keys of the named member may repeat: not those of an object inside it, even
    // one under the same name, nor those of another member, nor the named member itself. Without
    // the option the first text is refused too.
    EXPECT_FALSE(parse(R"({"packages": {"a": {"x": 1, "x": 2}}})", options).has_value());
    EXPECT_FALSE(parse(R"({"packages": {"packages": {"x": 1, "x": 2}}})", options).has_value());
    EXPECT_FALSE(parse(R"({"other": {"b": 1, "b": 3}})", options).has_value());
    EXPECT_FALSE(parse(R"({"packages": {}, "packages": {}})", options).has_value());
    EXPECT_FALSE(parse(R"({"packages": {"b": 1, "b": 3}})").has_value());
}

// For a depth of 2 this gives [[]]; the innermost array is empty and counts as a level.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// For a depth of 2 this gives {"a":{"a":1}}. The innermost object needs some value, and the number
// adds no level, so both helpers reach the limit at the same depth.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    return text + "1" + std::string(depth, '}');
}

TEST(StrictJson, NestingIsLimitedBeforeAnyValueIsBuilt) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The string opens, holds an escaped quote and then 5000 brackets. A depth count that took the
    // escaped quote for the end of the string would count those brackets and refuse the text.
    const std::string brackets_in_string = "\"\\\"" + std::string(5000, '[') + "\"";
    // The limit applies to open levels and not to the total number of brackets: two arrays of
    // MAX_DEPTH - 1 side by side in an outer one reach exactly MAX_DEPTH and pass. The first four
    // cases sit on the limit and one above it.
    const Case cases[] = {
        {nested_arrays(MAX_DEPTH), true},
        {nested_objects(MAX_DEPTH), true},
        {nested_arrays(MAX_DEPTH + 1), false},
        {nested_objects(MAX_DEPTH + 1), false},
        {nested_arrays(5000), false},
        {nested_objects(5000), false},
        {"[" + nested_arrays(MAX_DEPTH - 1) + "," + nested_arrays(MAX_DEPTH - 1) + "]", true},
        {brackets_in_string, true},  // brackets inside a string, after an escaped quote
        {"[" + brackets_in_string + "]", true},
        {std::string(6 << 20, '['), false},  // unclosed: refused by depth, not by running out
    };
    for (const Case& c : cases) {
        // The longest text is over six million characters, so a failure shows only its beginning.
        EXPECT_EQ(parse(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
    }
    // A deep value behind a member name that allows repeated keys is refused all the same.
    EXPECT_FALSE(parse(R"({"packages": )" + nested_arrays(5000) + "}", ParseOptions{"packages"}));
}

TEST(StrictJson, UnsignedReadsAcceptOnlyPlainIntegersInRange) {
    // These texts are all valid JSON; what is tested is the typed read after the parse. 4294967295
    // is the last value that fits both widths, and 4294967296 fits only 64 bits. The spelling
    // counts as well as the value: -0, 1.0 and 1e2 are whole numbers, yet neither read accepts
    // them.
    const struct {
        const char* text;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
    } cases[] = {
        {"0", 0, 0},
        {"4294967295", 4294967295U, 4294967295U},
        {"4294967296", 4294967296U, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},  // 2^64
        {"-1", std::nullopt, std::nullopt},
        {"-0", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
        {"2.5", std::nullopt, std::nullopt},
        {"\"1\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = parse(c.text);
        // The reads below dereference the value, so a text that does not parse has to stop the
        // test here.
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(as_u64(*value), c.u64) << c.text;
        EXPECT_EQ(as_u32(*value), c.u32) << c.text;
    }
}

TEST(StrictJson, OtherTypedReadsCheckTheType) {
    const auto value = parse(R"({"s": "x", "b": false, "n": null})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(as_string(value->at("s")), "x");
    EXPECT_EQ(as_string(value->at("b")), std::nullopt);
    // The result is an optional that holds false, which is different from the empty one given for
    // a wrong type on the next line.
    EXPECT_EQ(as_bool(value->at("b")), false);
    EXPECT_EQ(as_bool(value->at("n")), std::nullopt);
}

TEST(JsonWriters, CompactSortsKeysByByteOrder) {
    // The keys go in as b, B, ñ, a and come out by byte value: B is 0x42, a is 0x61, b is 0x62,
    // and ñ starts with 0xC3.
    Value value = Value::object();
    value["b"] = 1;
    value["B"] = 2;
    value["\xc3\xb1"] = 3;  // ñ sorts after every ASCII key
    value["a"] = Value::array({nullptr, "x/y"});
    EXPECT_EQ(write_compact(value), "{\"B\":2,\"a\":[null,\"x/y\"],\"b\":1,\"\xc3\xb1\":3}");
}

TEST(JsonWriters, PrettyKeepsDeclaredOrderAndHasNoFinalNewline) {
    // The keys are in no alphabetical order, so a writer that sorted them would fail. The text
    // checks that control characters and quotes are escaped while ñ and the slash are left as they
    // are; empty containers stay on one line.
    OrderedValue value = OrderedValue::object();
    value["z"] = "line\nbreak \"quoted\" \x01 \xc3\xb1 /";
    value["a"] = OrderedValue::array();
    value["m"] = OrderedValue::array({OrderedValue::object({{"k", nullptr}})});
    value["e"] = OrderedValue::object();
    EXPECT_EQ(write_pretty(value),
              "{\n"
              "  \"z\": \"line\\nbreak \\\"quoted\\\" \\u0001 \xc3\xb1 /\",\n"
              "  \"a\": [],\n"
              "  \"m\": [\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {}\n"
              "}");
    EXPECT_EQ(write_pretty(OrderedValue::array()), "[]");
}

TEST(JsonWriters, RefuseInvalidUtf8) {
    OrderedValue value = OrderedValue::object();
    // The bad byte can be stored without complaint; it is the writing that fails, with an empty
    // result and no partial text.
    value["bad"] = std::string("\xff");
    EXPECT_EQ(write_pretty(value), std::nullopt);
    EXPECT_EQ(write_compact(value), std::nullopt);
}

// Replays a value through the text writer, as a record writer would describe it.
void replay(TextWriter& out, const OrderedValue& value) {
    if (value.is_object()) {
        out.begin_object();
        for (const auto& [key, member] : value.items()) {
            // The key goes out before its member, and the recursive call writes exactly one value,
            // which keeps each pair complete before the next key.
            out.key(key);
            replay(out, member);
        }
        out.end_object();
    } else if (value.is_array()) {
        out.begin_array();
        for (const OrderedValue& item : value) {
            replay(out, item);
        }
        out.end_array();
    } else if (value.is_string()) {
        out.string(value.get_ref<const std::string&>());
    } else if (value.is_boolean()) {
        out.boolean(value.get<bool>());
    } else if (value.is_null()) {
        out.null();
    } else {
        // Whatever reaches this branch is read as an unsigned integer, so the cases given to
        // replay must hold no negative or fractional numbers.
        out.number(value.get<std::uint64_t>());
    }
}

std::optional<std::string> written(const OrderedValue& value, TextWriter::Style style) {
    TextWriter out(style);
    replay(out, value);
    // Taking the text uses up the writer, hence the move. The result is empty when the replayed
    // value held invalid UTF-8.
    return std::move(out).take();
}

TEST(JsonWriters, TheTextWriterWritesWhatTheLibraryWrites) {
    // One string covers the control characters, the quote, the backslash and DEL, so each escaping
    // rule for ASCII is compared at once. The loop starts at 1, which leaves NUL out.
    std::string every_byte_below_128;
    for (int c = 1; c < 128; ++c) {
        every_byte_below_128 += static_cast<char>(c);
    }
    // Beyond plain values, the cases cover characters of two, three and four bytes, empty
    // containers alone and nested, and a key that itself needs escaping.
    const OrderedValue cases[] = {
        OrderedValue(nullptr),
        OrderedValue(0),
        OrderedValue(UINT64_MAX),
        OrderedValue(true),
        OrderedValue(""),
        OrderedValue(every_byte_below_128),
        OrderedValue("\xc3\xb1 \xe2\x80\xa8 \xf0\x9f\x98\x80 \x7f /"),
        OrderedValue::array(),
        OrderedValue::object(),
        OrderedValue::array({OrderedValue::array(), OrderedValue::object(), 1, "a", false}),
        OrderedValue{
            {"z", 1},
            {"a", OrderedValue::array({OrderedValue{{"k", nullptr}}, OrderedValue::array()})},
            {"\"key\"\n", OrderedValue::object()},
            {"m", OrderedValue{{"inner", OrderedValue{{"deep", "x"}}}}}},
    };
    for (const OrderedValue& value : cases) {
        // The fallback gives the trace something to show if the library refuses a value.
        const std::string shown = write_compact(value).value_or("?");
        SCOPED_TRACE(shown);
        EXPECT_EQ(written(value, TextWriter::Style::compact), write_compact(value));
        EXPECT_EQ(written(value, TextWriter::Style::pretty), write_pretty(value));
    }
}

TEST(JsonWriters, TheTextWriterRefusesInvalidUtf8LikeTheLibrary) {
    // In order: a byte that UTF-8 does not use, an overlong form of the slash, an encoded
    // surrogate, a code point above U+10FFFF, and a two-byte character cut short after its first
    // byte.
    const std::string bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3"};
    for (const std::string& text : bad) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // Each bad text is tried as a value and then as an object key, since a writer could check
        // one and miss the other.
        for (const OrderedValue& value : {OrderedValue(text), OrderedValue{{text, 1}}}) {
            EXPECT_EQ(write_compact(value), std::nullopt);
            EXPECT_EQ(written(value, TextWriter::Style::compact), std::nullopt);
            EXPECT_EQ(written(value, TextWriter::Style::pretty), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace halvoren::json
