// libFuzzer target: the launcher's own update manifest comes from the service's update endpoint.
// Whatever the bytes, reading it must not fault; an offer must name a version newer than the
// running one, an https package address and a signature, and carry the document it came in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "product_config.hpp"
#include "shell/updater.hpp"
#include "support/link_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvoren;
    static const std::string current_text(product::version);
    static const Version current = *parse_version(current_text);
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto offer = shell::read_release_document(body, current, current_text);
    if (!offer) {
        if (offer.error().message.empty() || offer.error().status || offer.error().captcha) {
            __builtin_trap();
        }
        return 0;
    }
    if (!*offer) return 0;
    const shell::UpdateOffer& update = **offer;
    const std::optional<Version> offered = parse_version(update.version);
    if (!offered || compare_versions(*offered, current) <= 0) __builtin_trap();
    if (!parse_https_url(update.url) || update.signature.empty()) __builtin_trap();
    if (update.current_version != current_text) __builtin_trap();
    const auto document = json::parse(body);
    if (!document || update.raw_json != *document) __builtin_trap();
    // The page is given the document as it came.
    if (!json::write_compact(update.raw_json)) __builtin_trap();
    return 0;
}
