// libFuzzer target: Base64 texts arrive from the network in the catalog, its signatures and the
// update manifest. A decode must never fault; what it accepts must be the one canonical text of
// its bytes, and any bytes must encode to a text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace base64 = halvoren::base64;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = base64::decode(input)) {
        if (base64::encode(*decoded) != input) {
            __builtin_trap();
        }
    }
    const auto round_trip = base64::decode(base64::encode(input));
    if (!round_trip || *round_trip != input) {
        __builtin_trap();
    }
    return 0;
}
