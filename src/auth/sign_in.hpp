// Signing in to the service, and the page's second-factor requests passed through to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "state/state.hpp"
#include "support/json.hpp"

namespace halvoren {

// In bytes of UTF-8, measured on the e-mail as typed, before trimming.
inline constexpr std::size_t MAX_EMAIL_LENGTH = 254;
inline constexpr std::size_t MAX_PASSWORD_LENGTH = 4'096;

// The login command's arguments, as the page sends them.
struct LoginArgs {
    std::string email;
    std::string password;  // never trimmed
    std::optional<std::string> captcha_token;
    std::optional<std::string> captcha_answer;
    bool remember = false;  // keep the session in the system's credential store
    std::optional<std::string> second_factor_proof;
};

// Replies the service's second-factor request as it came, a password reset as
// {"passwordResetRequired": true, "resetUrl": ...}, or, once signed in, {"user": ...}. On sign-in
// the session entry is written (remember) or removed first, then the token goes into the state,
// then the chosen company is cleared in settings.json.
Result<json::Value> login(State& state, const LoginArgs& args);

// Passes `body` to the service's "verify" or "resend" second-factor request and replies its
// whole answer; any other action is refused without a request.
Result<json::Value> email_factor(State& state, std::string_view action, const json::Value& body);

}  // namespace halvoren
