// libFuzzer target: the headless driver reads every line of its input as a call. Whatever the
// bytes, reading must not fault; a refusal carries one of the two texts of the error reply; a call
// that reads, written back as a line, must read again as the same call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/driver_line.hpp"

namespace {

using namespace halvoren;

bool same(const driver::DriverCall& a, const driver::DriverCall& b) {
    return a.id == b.id && a.cmd == b.cmd && a.args == b.args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto call = driver::read_driver_line(line);
    if (!call) {
        const std::string_view text = call.error();
        if (!text.starts_with("La línea no es un texto JSON") &&
            !text.starts_with("La línea debe ser un objeto")) {
            __builtin_trap();
        }
        return 0;
    }
    if (call->args && !call->args->is_object()) __builtin_trap();
    json::Value written{{"id", call->id}, {"cmd", call->cmd}};
    if (call->args) written["args"] = *call->args;
    const std::optional<std::string> text = json::write_compact(written);
    if (!text || text->find('\n') != std::string::npos) __builtin_trap();
    const auto again = driver::read_driver_line(*text);
    if (!again || !same(*again, *call)) __builtin_trap();
    return 0;
}
