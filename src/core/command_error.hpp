// The one failure value of the native side, and its rejection form for the page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvoren {

struct CommandError {
    std::string message;                    // a finished Spanish sentence for the user
    std::optional<std::uint16_t> status;    // HTTP status of the service answer behind it
    std::optional<nlohmann::json> captcha;  // challenge the service sent with a refused login
};

// A failure with a message only.
CommandError command_error(std::string_view message);

// The value the page receives as the rejection: {"captcha", "message", "status"}, absent
// members as null.
nlohmann::json command_error_to_json(const CommandError& error);

template <class T>
using Result = std::expected<T, CommandError>;

// A failed Result of any type, with a message only.
inline std::unexpected<CommandError> fail(std::string_view message) {
    return std::unexpected(command_error(message));
}

// Evaluates a Result; on failure returns its error from the enclosing function, else yields
// the value (void results yield nothing). A GNU statement expression, which g++ and mingw-w64
// g++ both accept.
#define HALVOREN_TRY(expr)                                                   \
    __extension__({                                                          \
        auto&& halvoren_try_result_ = (expr);                                \
        if (!halvoren_try_result_) {                                         \
            return std::unexpected(std::move(halvoren_try_result_).error()); \
        }                                                                    \
        std::move(halvoren_try_result_).value();                             \
    })

}  // namespace halvoren
