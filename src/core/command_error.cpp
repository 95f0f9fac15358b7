/*
 * Builds failures that carry only a message, and writes any failure as a JSON object with all
 * three members present.
 */
#include "core/command_error.hpp"

namespace halvoren {

CommandError command_error(std::string_view message) {
    return CommandError{std::string(message), std::nullopt, std::nullopt};
}

nlohmann::json command_error_to_json(const CommandError& error) {
    nlohmann::json value = nlohmann::json::object();
    value["message"] = error.message;
    // Both arms are json, giving the conditional one type.
    value["status"] = error.status ? nlohmann::json(*error.status) : nlohmann::json(nullptr);
    value["captcha"] = error.captcha ? *error.captcha : nlohmann::json(nullptr);
    return value;
}

}  // namespace halvoren
