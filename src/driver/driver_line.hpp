// The headless driver's input line: {"id": any value, "cmd": text, "args": optional object} and
// no other members. Read apart from the shell, so that it can be tried on any bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace halvoren::driver {

struct DriverCall {
    json::Value id;
    std::string cmd;
    std::optional<json::Value> args;
};

// The call, or the text of the error reply: the line is not JSON, or not such an object.
std::expected<DriverCall, std::string_view> read_driver_line(std::string_view line);

}  // namespace halvoren::driver
