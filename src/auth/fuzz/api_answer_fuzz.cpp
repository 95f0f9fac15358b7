// libFuzzer target: the service's answers (up to 4 MiB each) become the page's values or its
// rejections. The first two bytes pick the HTTP status (100 to 999), the rest is the body.
// Whatever the bytes, reading must not fault; a success is the body's one JSON value; a failure
// carries the status it came with, a message that is well-formed UTF-8 of at most the limit's
// scalars (the service's own, cut, when it sent one), and writes as the page's rejection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/api_client.hpp"
#include "net/http_client.hpp"
#include "support/utf8.hpp"

namespace {

using namespace halvoren;

const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = 100 + (data[0] * 256 + data[1]) % 900;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto parsed = json::parse(body);
    const auto answer = read_api_answer(status, body);

    if (answer) {
        if (net::is_refused_status(status) || !parsed || *answer != *parsed || answer->is_null()) {
            __builtin_trap();
        }
        const json::Value* ok = member(*answer, "ok");
        if (ok && ok->is_boolean() && !ok->get<bool>()) __builtin_trap();
        if (!json::write_compact(response_data(*answer))) __builtin_trap();
        return 0;
    }

    const CommandError& error = answer.error();
    const bool unreadable = !parsed || parsed->is_null();
    if (!net::is_refused_status(status) && unreadable) {
        // A success status with nothing usable: no status, no captcha.
        if (error.status || error.captcha) __builtin_trap();
    } else if (error.status != static_cast<std::uint16_t>(status)) {
        __builtin_trap();
    }
    if (!utf8::is_valid(error.message) || utf8::count_scalars(error.message) > API_MESSAGE_LIMIT) {
        __builtin_trap();
    }
    if (parsed && error.status) {
        const json::Value* message = member(*parsed, "message");
        if (message && message->is_string() &&
            !message->get_ref<const std::string&>().starts_with(error.message)) {
            __builtin_trap();
        }
        const json::Value* captcha = member(*parsed, "captcha");
        if ((captcha != nullptr) != error.captcha.has_value() ||
            (captcha && *captcha != *error.captcha)) {
            __builtin_trap();
        }
    }
    if (!json::write_compact(command_error_to_json(error))) __builtin_trap();
    return 0;
}
