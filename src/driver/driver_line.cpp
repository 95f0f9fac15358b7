/*
 * Parses one input line as JSON, then checks its members; a failure in either step yields a fixed
 * Spanish text.
 */
#include "driver/driver_line.hpp"

#include <utility>

namespace halvoren::driver {

namespace {

// Static storage keeps the string_view returned as the error valid after the call.
constexpr std::string_view NOT_JSON = "La línea no es un texto JSON válido.";
constexpr std::string_view NOT_A_CALL =
    "La línea debe ser un objeto con «id», «cmd» (un texto) y, si hace falta, «args» (un objeto), "
    "sin más miembros.";

std::optional<DriverCall> read_call(const json::Value& line) {
    // The loop below refuses unwanted members but cannot notice a missing one.
    if (!line.is_object() || !line.contains("id") || !line.contains("cmd")) {
        return std::nullopt;
    }
    DriverCall call;
    for (const auto& [key, value] : line.items()) {
        if (key == "id") {
            call.id = value;
        } else if (key == "cmd") {
            std::optional<std::string> cmd = json::as_string(value);
            if (!cmd) {
                return std::nullopt;
            }
            call.cmd = std::move(*cmd);
        } else if (key == "args" && value.is_object()) {
            call.args = value;
        } else {
            // Reached by an unknown member and by "args" that is not an object, so "args": null is
            // refused, not taken as absent.
            return std::nullopt;
        }
    }
    return call;
}

}  // namespace

std::expected<DriverCall, std::string_view> read_driver_line(std::string_view line) {
    const auto parsed = json::parse(line);
    if (!parsed) {
        return std::unexpected(NOT_JSON);
    }
    std::optional<DriverCall> call = read_call(*parsed);
    if (!call) {
        return std::unexpected(NOT_A_CALL);
    }
    return std::move(*call);
}

}  // namespace halvoren::driver
