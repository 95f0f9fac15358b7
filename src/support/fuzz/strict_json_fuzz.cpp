// libFuzzer target: every reader of outside text goes through the strict JSON layer. Whatever
// the bytes, a parse must neither fault nor nest deeper than the limit, and what it accepts must
// write and read back to the same value (write-read property).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/json.hpp"

namespace {

std::size_t depth_of(const halvoren::json::Value& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& member : value) {
            const std::size_t inner = depth_of(member);
            deepest = inner > deepest ? inner : deepest;
        }
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = halvoren::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = json::parse(text);
    if (!parsed) {
        return 0;
    }
    if (depth_of(*parsed) > json::MAX_DEPTH) {
        __builtin_trap();
    }
    const auto written = json::write_compact(*parsed);
    if (!written) {
        __builtin_trap();  // the parser accepted text that is not UTF-8
    }
    const auto again = json::parse(*written);
    if (!again || *again != *parsed || json::write_compact(*again) != written) {
        __builtin_trap();
    }
    return 0;
}
