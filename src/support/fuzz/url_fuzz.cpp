// libFuzzer target: URLs arrive from the page (links to open), the catalog (package addresses) and
// the update manifest. Whatever the bytes, parsing must not fault; what it accepts must serialise
// to ASCII text that parses again to the same URL and the same serialisation (round trip).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = halvoren::parse_url(input);
    if (!url) {
        return 0;
    }
    const std::string href = url->href();
    if (!std::ranges::all_of(href, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        __builtin_trap();
    }
    const auto again = halvoren::parse_url(href);
    if (!again || again->href() != href || *again != *url) {
        __builtin_trap();
    }
    return 0;
}
