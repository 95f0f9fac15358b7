/*
 * Checks the record reader and writer with two small records, Part and Box, where Box holds Parts
 * both in a list and in a map keyed by text. The RecordTable specialisations pair JSON keys with
 * member pointers, and the tests show what follows from them: which keys may be absent, the order
 * of output, and the wording of errors. Reading is tried with a strict and a lenient rule set.
 * Writing is checked against a fixed text, by reading that text back, and by comparing the
 * TextWriter route with the one that builds a value first.
 */
#include "support/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace halvoren {
namespace {

// The weight needs no presence flag in its table: being optional, it may be left out even under
// the strict rules, as the spare {"label": "q"} below shows.
struct Part {
    std::string label;
    std::optional<std::uint64_t> weight;

    // Box's own defaulted comparison relies on this one for its list and map, which lets the tests
    // compare whole records.
    bool operator==(const Part&) const = default;
};

struct Box {
    std::string name;
    // The initialisers matter for reading as well: a key that may be absent leaves its member at
    // the value given here, so `open` stays true.
    std::uint32_t count = 0;
    bool open = true;
    std::optional<std::string> note;
    std::vector<Part> parts;
    std::map<std::string, Part> spares;

    bool operator==(const Box&) const = default;
};

}  // namespace

// The specialisations sit between two unnamed namespaces because they must be declared in a
// namespace that encloses the template's own, and they have to come before the first read or write
// that uses them.
template <>
struct json::RecordTable<Part> {
    // Error texts begin with this name, so a fault inside a list names the inner record: "struct
    // Part: unknown field `x`" and not Box.
    static constexpr std::string_view NAME = "struct Part";
    static constexpr auto FIELDS =
        std::tuple{field("label", &Part::label), field("weight", &Part::weight)};
};

template <>
struct json::RecordTable<Box> {
    static constexpr std::string_view NAME = "struct Box";
    // The order of the entries is part of the behaviour: it is the order of written keys and the
    // position of each value in a value list. Entries without a presence flag must be given,
    // unless the member is optional like `note`.
    static constexpr auto FIELDS = std::tuple{
        field("name", &Box::name),
        field("count", &Box::count),
        field("open", &Box::open, Presence::default_when_absent),
        field("note", &Box::note),
        field("parts", &Box::parts, Presence::default_when_absent),
        field("spares", &Box::spares, Presence::default_when_absent),
    };
};

namespace json {
namespace {

// The result of the parse is dereferenced unchecked, so the text passed in must be valid JSON.
Value parsed(const char* text) { return *parse(text); }

struct ReadCase {
    const char* name;
    const char* text;
    const char* strict;   // error text the strict reader gives; nullptr: it reads
    const char* lenient;  // the same for the lenient reader
};

TEST(JsonRecord, ReadsByTheTableUnderEitherRules) {
    // Absence and null differ: `open` may be left out, but null in its place is an error under
    // both rule sets. 4294967296 is 2^32, one more than `count` can hold. The lenient rules also
    // take a list by position, so ["a", 1] gives name and count, while seven values for six fields
    // are refused with the same text as the number 3.
    const ReadCase cases[] = {
        {"all fields", R"({"name": "a", "count": 1, "open": false, "note": "n",
                           "parts": [{"label": "p", "weight": 2}], "spares": {"x": {"label": "q"}}})",
         nullptr, nullptr},
        {"only the required", R"({"name": "a", "count": 1})", nullptr, nullptr},
        {"optional null", R"({"name": "a", "count": 1, "note": null})", nullptr, nullptr},
        {"unknown key", R"({"name": "a", "count": 1, "colour": "red"})",
         "struct Box: unknown field `colour`", nullptr},
        {"unknown key inside a list",
         R"({"name": "a", "count": 1, "parts": [{"label": "p", "x": 0}]})",
         "struct Part: unknown field `x`", nullptr},
        {"missing required", R"({"count": 1})", "struct Box: missing field `name`",
         "struct Box: missing field `name`"},
        {"null where a default applies", R"({"name": "a", "count": 1, "open": null})",
         "struct Box: field `open` must be a boolean",
         "struct Box: field `open` must be a boolean"},
        {"null list", R"({"name": "a", "count": 1, "parts": null})",
         "struct Box: field `parts` must be a list", "struct Box: field `parts` must be a list"},
        {"wrong text", R"({"name": 1, "count": 1})", "struct Box: field `name` must be a text",
         "struct Box: field `name` must be a text"},
        {"wrong optional", R"({"name": "a", "count": 1, "note": 2})",
         "struct Box: field `note` must be a text or null",
         "struct Box: field `note` must be a text or null"},
        {"too wide", R"({"name": "a", "count": 4294967296})",
         "struct Box: field `count` must be an unsigned 32-bit integer",
         "struct Box: field `count` must be an unsigned 32-bit integer"},
        {"negative optional number",
         R"({"name": "a", "count": 1, "parts": [{"label": "p", "weight": -1}]})",
         "struct Part: field `weight` must be an unsigned 64-bit integer or null",
         "struct Part: field `weight` must be an unsigned 64-bit integer or null"},
        {"spares not an object", R"({"name": "a", "count": 1, "spares": []})",
         "struct Box: field `spares` must be an object",
         "struct Box: field `spares` must be an object"},
        {"value list", R"(["a", 1])", "struct Box: expected a JSON object", nullptr},
        {"value list with a wrong value", R"(["a", "1"])", "struct Box: expected a JSON object",
         "struct Box: field `count` must be an unsigned 32-bit integer"},
        {"value list too long", R"(["a", 1, true, null, [], {}, 7])",
         "struct Box: expected a JSON object", "struct Box: expected a JSON object"},
        {"value list too short", R"(["a"])", "struct Box: expected a JSON object",
         "struct Box: missing field `count`"},
        {"not a record", "3", "struct Box: expected a JSON object",
         "struct Box: expected a JSON object"},
    };
    for (const ReadCase& c : cases) {
        const Value value = parsed(c.text);
        // Each text is read twice, so a case also fails if the two rule sets stop differing where
        // the table says they do.
        for (const auto& [rules, error] :
             {std::pair{STRICT_RECORD, c.strict}, std::pair{LENIENT_RECORD, c.lenient}}) {
            const auto read = read_record<Box>(value, rules);
            const char* mode = rules.refuse_unknown_keys ? "strict" : "lenient";
            if (error == nullptr) {
                // The streamed part runs only when the expectation fails, so error() is not asked
                // of a read that succeeded.
                EXPECT_TRUE(read.has_value())
                    << c.name << " (" << mode << "): " << read.error().what;
            } else {
                // An assertion is used because the next line needs an error to look at; a failure
                // here ends the test with the remaining cases unread.
                ASSERT_FALSE(read.has_value()) << c.name << " (" << mode << ")";
                EXPECT_EQ(read.error().what, error) << c.name << " (" << mode << ")";
            }
        }
    }
}

TEST(JsonRecord, AbsentFieldsKeepTheirDefaultsAndValueListsFillInOrder) {
    const auto bare = read_record<Box>(parsed(R"({"name": "a", "count": 1})"), STRICT_RECORD);
    ASSERT_TRUE(bare.has_value());
    Box expected;
    expected.name = "a";
    expected.count = 1;
    EXPECT_EQ(*bare, expected);
    EXPECT_TRUE(bare->open);

    // Four values for six fields fill name, count, open and note in that order; parts and spares
    // are not reached and stay empty.
    const auto listed = read_record<Box>(parsed(R"(["b", 2, false, "n"])"), LENIENT_RECORD);
    ASSERT_TRUE(listed.has_value());
    // Starting again from a fresh Box keeps the first half's values out of the second comparison.
    expected = Box();
    expected.name = "b";
    expected.count = 2;
    expected.open = false;
    expected.note = "n";
    EXPECT_EQ(*listed, expected);
}

TEST(JsonRecord, WritesFieldsInTableOrderAndReadsBackTheSameRecord) {
    // The spares are listed with "z" first, but std::map sorts its keys, so the expected text has
    // "b" before "z".
    const Box box{.name = "a",
                  .count = 3,
                  .open = false,
                  .note = std::nullopt,
                  .parts = {Part{"p", 5}, Part{"q", std::nullopt}},
                  .spares = {{"z", Part{"last", 1}}, {"b", Part{"first", std::nullopt}}}};
    const auto text = write_compact(write_record(box));
    ASSERT_TRUE(text.has_value());
    // Empty optionals are written as null and not left out, so the keys of a record are the same
    // whatever it holds.
    EXPECT_EQ(*text,
              R"({"name":"a","count":3,"open":false,"note":null,)"
              R"("parts":[{"label":"p","weight":5},{"label":"q","weight":null}],)"
              R"("spares":{"b":{"label":"first","weight":null},"z":{"label":"last","weight":1}}})");
    const auto reread = read_record<Box>(parsed(text->c_str()), STRICT_RECORD);
    ASSERT_TRUE(reread.has_value()) << reread.error().what;
    EXPECT_EQ(*reread, box);
}

TEST(JsonRecord, WritesTextInTableOrderOrInKeyOrder) {
    const Box boxes[] = {
        Box{},
        Box{.name = "a",
            .count = 3,
            .open = false,
            .note = "n\u00f1",
            .parts = {Part{"p", 5}, Part{"q", std::nullopt}},
            .spares = {{"z", Part{"last", 1}}, {"b", Part{"first", std::nullopt}}}},
    };
    // Sorted, Box's keys run count, name, note, open, parts, spares, which differs from the table
    // order, so mixing up the two modes would show even for the default Box.
    for (const Box& box : boxes) {
        // Table order is the record's ordered value; key order is what a `Value` of it keeps.
        TextWriter declared;
        write_record(declared, box, KeyOrder::declared);
        // The writer gives up its text through an rvalue, so each mode has a writer of its own.
        EXPECT_EQ(std::move(declared).take(), write_compact(write_record(box)));
        TextWriter sorted;
        write_record(sorted, box, KeyOrder::sorted);
        EXPECT_EQ(std::move(sorted).take(), write_compact(Value(write_record(box))));
    }
}

}  // namespace
}  // namespace json
}  // namespace halvoren
