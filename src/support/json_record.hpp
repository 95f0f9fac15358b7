// A JSON record described once: a table of its fields from which its key check, its reader and
// its writer follow, so the three cannot drift apart.
//
// A record type `R` gets a table by specialising `json::RecordTable<R>` with `NAME` (used in
// error texts) and `FIELDS`, a tuple of `json::field(key, member[, presence])` in written order.
// A member's type gives its kind: a text (`std::string`), a boolean, an unsigned 32- or 64-bit
// integer, an optional one of these (`std::optional`: absent or null reads as none, none is
// written as null), a list of records (`std::vector`) or an object of records by key
// (`std::map<std::string, R>`, written in ascending key order).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/command_error.hpp"
#include "support/json.hpp"

namespace halvoren::json {

// Whether a key must be there. A missing `default_when_absent` field keeps the member's default;
// null still has to be of the field's kind.
enum class Presence { required, default_when_absent };

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
    Presence presence = Presence::required;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      Presence presence = Presence::required) {
    return {key, member, presence};
}

template <class Record>
struct RecordTable;

// Why a record could not be read; starts with the record's `NAME`. For diagnostics: callers
// show their own message.
struct RecordError {
    std::string what;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;

// Signed records refuse any key outside their table. Local state files skip unknown keys and
// also accept a record written as a list of its values in field order (missing ones at the end
// count as absent).
struct ReadRules {
    bool refuse_unknown_keys;
    bool accept_value_list;
};

inline constexpr ReadRules STRICT_RECORD{.refuse_unknown_keys = true, .accept_value_list = false};
inline constexpr ReadRules LENIENT_RECORD{.refuse_unknown_keys = false, .accept_value_list = true};

// A failure of the record named `record`: "<record>: <problem>".
inline std::unexpected<RecordError> record_failure(std::string_view record,
                                                   std::string_view problem) {
    return std::unexpected(RecordError{std::string(record) + ": " + std::string(problem)});
}

template <class Record>
RecordResult<Record> read_record(const Value& value, ReadRules rules);

template <class Record>
OrderedValue write_record(const Record& record);

// The order in which a record's fields are written as text: the table's, or the byte order of
// their keys (the order a `Value` keeps).
enum class KeyOrder { declared, sorted };

template <class Record>
void write_record(TextWriter& out, const Record& record, KeyOrder order);

namespace record_detail {

template <class T>
inline constexpr bool IS_OPTIONAL = false;
template <class T>
inline constexpr bool IS_OPTIONAL<std::optional<T>> = true;

template <class T>
inline constexpr bool IS_LIST = false;
template <class T>
inline constexpr bool IS_LIST<std::vector<T>> = true;

template <class T>
inline constexpr bool IS_MAP = false;
template <class T>
inline constexpr bool IS_MAP<std::map<std::string, T>> = true;

// The kind a field's value must have, as its error text says it.
template <class T>
std::string expected_kind() {
    if constexpr (IS_OPTIONAL<T>) {
        return expected_kind<typename T::value_type>() + " or null";
    } else if constexpr (IS_LIST<T>) {
        return "a list";
    } else if constexpr (IS_MAP<T>) {
        return "an object";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a text";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "a boolean";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "an unsigned 32-bit integer";
    } else {
        static_assert(std::is_same_v<T, std::uint64_t>, "not a kind of record field");
        return "an unsigned 64-bit integer";
    }
}

template <class T>
std::optional<T> read_scalar(const Value& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return as_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return as_bool(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return as_u32(value);
    } else {
        static_assert(std::is_same_v<T, std::uint64_t>, "not a kind of record field");
        return as_u64(value);
    }
}

template <class T>
RecordResult<T> read_member(const Value& value, ReadRules rules, std::string_view record,
                            std::string_view key) {
    const auto wrong_kind = [&] {
        return record_failure(record,
                              "field `" + std::string(key) + "` must be " + expected_kind<T>());
    };
    if constexpr (IS_OPTIONAL<T>) {
        if (value.is_null()) {
            return T();
        }
        auto inner = read_scalar<typename T::value_type>(value);
        if (!inner) {
            return wrong_kind();
        }
        return T(std::move(*inner));
    } else if constexpr (IS_LIST<T>) {
        if (!value.is_array()) {
            return wrong_kind();
        }
        T list;
        list.reserve(value.size());
        for (const Value& item : value) {
            list.push_back(HALVOREN_TRY(read_record<typename T::value_type>(item, rules)));
        }
        return list;
    } else if constexpr (IS_MAP<T>) {
        if (!value.is_object()) {
            return wrong_kind();
        }
        T map;
        for (const auto& [item_key, item] : value.get_ref<const Value::object_t&>()) {
            map.emplace(item_key, HALVOREN_TRY(read_record<typename T::mapped_type>(item, rules)));
        }
        return map;
    } else {
        auto scalar = read_scalar<T>(value);
        if (!scalar) {
            return wrong_kind();
        }
        return std::move(*scalar);
    }
}

template <class T>
OrderedValue write_member(const T& member) {
    if constexpr (IS_OPTIONAL<T>) {
        return member ? write_member(*member) : OrderedValue(nullptr);
    } else if constexpr (IS_LIST<T>) {
        OrderedValue list = OrderedValue::array();
        for (const auto& item : member) {
            list.push_back(write_record(item));
        }
        return list;
    } else if constexpr (IS_MAP<T>) {
        OrderedValue object = OrderedValue::object();
        for (const auto& [item_key, item] : member) {
            object[item_key] = write_record(item);
        }
        return object;
    } else {
        return OrderedValue(member);
    }
}

template <class T>
void write_member(TextWriter& out, const T& member, KeyOrder order) {
    if constexpr (IS_OPTIONAL<T>) {
        if (member) {
            write_member(out, *member, order);
        } else {
            out.null();
        }
    } else if constexpr (IS_LIST<T>) {
        out.begin_array();
        for (const auto& item : member) {
            write_record(out, item, order);
        }
        out.end_array();
    } else if constexpr (IS_MAP<T>) {
        out.begin_object();
        for (const auto& [item_key, item] : member) {
            out.key(item_key);
            write_record(out, item, order);
        }
        out.end_object();
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.string(member);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.boolean(member);
    } else {
        out.number(member);
    }
}

template <class Record, std::size_t I>
void write_field(TextWriter& out, const Record& record, KeyOrder order) {
    const auto& field = std::get<I>(RecordTable<Record>::FIELDS);
    out.key(field.key);
    write_member(out, record.*field.member, order);
}

template <class Record>
struct FieldWriter {
    std::string_view key;
    void (*write)(TextWriter&, const Record&, KeyOrder);
};

// The writers of a record's fields, in table order or sorted by key; made at compile time.
template <class Record, std::size_t... I>
constexpr auto field_writers(std::index_sequence<I...> /*fields*/, KeyOrder order) {
    std::array<FieldWriter<Record>, sizeof...(I)> writers{FieldWriter<Record>{
        std::get<I>(RecordTable<Record>::FIELDS).key, &write_field<Record, I>}...};
    if (order == KeyOrder::sorted) {
        std::ranges::sort(writers, {}, &FieldWriter<Record>::key);
    }
    return writers;
}

template <class Record>
constexpr auto FIELD_INDICES =
    std::make_index_sequence<std::tuple_size_v<decltype(RecordTable<Record>::FIELDS)>>{};

template <class Record>
inline constexpr auto DECLARED_WRITERS = field_writers<Record>(FIELD_INDICES<Record>,
                                                               KeyOrder::declared);
template <class Record>
inline constexpr auto SORTED_WRITERS = field_writers<Record>(FIELD_INDICES<Record>,
                                                             KeyOrder::sorted);

// Reads one field whose value is `found` (null pointer: the key is absent) into `record`.
template <class Record, class Member>
std::optional<RecordError> read_field(Record& record, const Field<Record, Member>& field,
                                      const Value* found, ReadRules rules) {
    constexpr std::string_view name = RecordTable<Record>::NAME;
    if (found == nullptr) {
        if (IS_OPTIONAL<Member> || field.presence == Presence::default_when_absent) {
            return std::nullopt;
        }
        return record_failure(name, "missing field `" + std::string(field.key) + "`").error();
    }
    auto member = read_member<Member>(*found, rules, name, field.key);
    if (!member) {
        return std::move(member).error();
    }
    record.*field.member = std::move(*member);
    return std::nullopt;
}

}  // namespace record_detail

// Reads one record. Checks the keys first, then reads the fields in table order; the first
// failure is the answer. Nested records are read by the same rules.
template <class Record>
RecordResult<Record> read_record(const Value& value, ReadRules rules) {
    using Table = RecordTable<Record>;
    constexpr std::size_t count = std::tuple_size_v<decltype(Table::FIELDS)>;
    const auto keys = std::apply(
        [](const auto&... field) { return std::array<std::string_view, count>{field.key...}; },
        Table::FIELDS);

    std::array<const Value*, count> found{};
    if (value.is_object()) {
        const auto& members = value.get_ref<const Value::object_t&>();
        if (rules.refuse_unknown_keys) {
            for (const auto& member : members) {
                if (std::find(keys.begin(), keys.end(), member.first) == keys.end()) {
                    return record_failure(Table::NAME, "unknown field `" + member.first + "`");
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto member = members.find(keys[i]);
            found[i] = member == members.end() ? nullptr : &member->second;
        }
    } else if (rules.accept_value_list && value.is_array() && value.size() <= count) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            found[i] = &value[i];
        }
    } else {
        return record_failure(Table::NAME, "expected a JSON object");
    }

    Record record{};
    std::optional<RecordError> error;
    std::size_t index = 0;
    const auto read_one = [&](const auto& field) {
        error = record_detail::read_field(record, field, found[index++], rules);
        return !error;
    };
    std::apply([&](const auto&... field) { static_cast<void>((read_one(field) && ...)); },
               Table::FIELDS);
    if (error) {
        return std::unexpected(std::move(*error));
    }
    return record;
}

// The record's object with its fields in table order.
template <class Record>
OrderedValue write_record(const Record& record) {
    OrderedValue out = OrderedValue::object();
    std::apply(
        [&](const auto&... field) {
            ((out[std::string(field.key)] = record_detail::write_member(record.*field.member)),
             ...);
        },
        RecordTable<Record>::FIELDS);
    return out;
}

// The record's object as text, its fields in table order or by key; nested records follow the
// same order.
template <class Record>
void write_record(TextWriter& out, const Record& record, KeyOrder order) {
    out.begin_object();
    const auto& writers = order == KeyOrder::sorted ? record_detail::SORTED_WRITERS<Record>
                                                    : record_detail::DECLARED_WRITERS<Record>;
    for (const auto& writer : writers) {
        writer.write(out, record, order);
    }
    out.end_object();
}

}  // namespace halvoren::json
