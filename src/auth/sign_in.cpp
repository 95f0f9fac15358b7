/*
 * Signs the user in with email and password, and sends the actions of the emailed second factor. A
 * login checks its input, asks one endpoint and sometimes a second, and then either hands back a
 * pending step or accepts a token. An accepted token updates the credential store first, then the
 * session in memory, then the settings file, and a failure at any step is returned as the login's
 * error. Answers of both endpoints are brought to one shape, so the later checks need not know
 * which one replied.
 */
#include "auth/sign_in.hpp"

#include <utility>

#include "auth/api_client.hpp"
#include "auth/session_store.hpp"
#include "net/http_status.hpp"
#include "os/environment.hpp"
#include "product_config.hpp"
#include "state/local_files.hpp"
#include "support/utf8.hpp"

namespace halvoren {

namespace {

constexpr std::string_view CLIENT_APP = "halvoren-launcher";

constexpr std::string_view LOGIN_PATH = "/v1/auth/login";
constexpr std::string_view GLOBAL_LOGIN_PATH = "/v1/team/login-global";
constexpr std::string_view FACTOR_PATH = "/v1/auth/second-factor/";

// An absent option is sent as an explicit null, so the request body has the same keys on every
// login.
json::Value nullable(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The member's value, or null when `value` is not an object or lacks it.
json::Value member_or_null(const json::Value& value, std::string_view key) {
    if (value.is_object()) {
        if (const auto found = value.find(key); found != value.end()) {
            return *found;
        }
    }
    return nullptr;
}

// Only a JSON boolean counts: a missing key, null, 1 or the string "true" all read as false.
bool is_true(const json::Value& value, std::string_view key) {
    const json::Value member = member_or_null(value, key);
    return member.is_boolean() && member.get<bool>();
}

// The second endpoint's answer in the shape of the first: its second-factor request or password
// reset as they came, else its token and user.
json::Value as_login_answer(const json::Value& global_answer) {
    json::Value data = response_data(global_answer);
    if (is_true(data, "secondFactorRequired") || is_true(data, "passwordResetRequired")) {
        return data;
    }
    // A missing access_token becomes null here and is turned down later by login's token check.
    return json::Value{{"token", member_or_null(data, "access_token")},
                       {"user", member_or_null(data, "user")}};
}

// The service's answer to the login: the first endpoint's, or, when that one refuses the
// credentials without asking for a captcha, the second endpoint's.
Result<json::Value> ask_service(State& state, const json::Value& body) {
    const auto send = [&](std::string_view path) {
        return api_request(state, ApiRequest{.token = std::nullopt,
                                             .body = body,
                                             .method = ApiMethod::post,
                                             .path = std::string(path)});
    };
    Result<json::Value> answer = send(LOGIN_PATH);
    // A 401 without a captcha moves on to the second endpoint. A 401 with a captcha, or another
    // error such as a 500, is returned as it came, so the captcha reaches the caller. If the
    // second endpoint fails too, its error is the one reported.
    if (answer || answer.error().status != net::http_status::UNAUTHORIZED ||
        answer.error().captcha) {
        return answer;
    }
    return as_login_answer(HALVOREN_TRY(send(GLOBAL_LOGIN_PATH)));
}

// Keeps the token in the store (remember) or removes an earlier one; a failure ends the login.
Result<void> update_store(State& state, const std::string& token, bool remember) {
    os::CredentialStore& store = *state.services.credential_store;
    if (remember) {
        SessionEntry entry = HALVOREN_TRY(open_session_entry(store));
        if (entry.write(token) != StoreOutcome::success) {
            return std::unexpected(session_save_error());
        }
        return {};
    }
    auto entry = session_entry(store);
    // no_entry passes as success, since having nothing to remove is the normal case for a user who
    // never chose to be remembered.
    if (entry && entry->remove() == StoreOutcome::failure) {
        return fail("No se pudo retirar la sesión anterior del almacén seguro.");
    }
    return {};
}

}  // namespace

Result<json::Value> login(State& state, const LoginArgs& args) {
    // The trimmed address is what gets sent, while the length check applies to the text as typed.
    // The password is never trimmed, as spaces may belong to it.
    const std::string_view email = utf8::trim_white_space(args.email);
    if (args.email.size() > MAX_EMAIL_LENGTH || args.password.size() > MAX_PASSWORD_LENGTH ||
        email.empty() || args.password.empty()) {
        return fail("Introduce tu email y tu contraseña.");
    }
    // Copies the id out under the settings lock, so the lock is not held during the network
    // request.
    const std::string device_id =
        state.settings.with([](const Settings& settings) { return settings.device_id; });
    const json::Value body{
        {"captchaAnswer", nullable(args.captcha_answer)},
        {"captchaToken", nullable(args.captcha_token)},
        {"clientApp", CLIENT_APP},
        {"deviceId", device_id},
        {"deviceName", std::string(product::name) + " · " + std::string(os::system_name())},
        {"email", email},
        {"password", args.password},
        {"secondFactorProof", nullable(args.second_factor_proof)},
    };

    const json::Value answer = HALVOREN_TRY(ask_service(state, body));
    // Returned before anything is stored: a login waiting for its second factor leaves the
    // credential store, session and settings untouched. The proof goes in second_factor_proof on a
    // later call.
    if (is_true(answer, "secondFactorRequired")) {
        return answer;
    }
    if (is_true(answer, "passwordResetRequired")) {
        return json::Value{{"passwordResetRequired", true},
                           {"resetUrl", member_or_null(answer, "resetUrl")}};
    }
    const json::Value token = member_or_null(answer, "token");
    // The type is tested before get_ref, which needs a string; a null from a missing member is
    // caught here too.
    if (!token.is_string() || token.get_ref<const std::string&>().empty()) {
        return fail("El servidor no ha creado una sesión válida.");
    }
    // Refers into the local token value, so that must stay alive and unchanged until the session
    // has been copied.
    const std::string& session = token.get_ref<const std::string&>();

    // Comes before the session is set, so if the store refuses, the user is not left signed in
    // after seeing an error.
    HALVOREN_TRY(update_store(state, session, args.remember));
    state.session.with([&](std::optional<std::string>& held) { held = session; });
    // The lock stays held across the write, so writes of settings.json never overlap.
    HALVOREN_TRY(state.settings.with([&](Settings& settings) {
        settings.company_id = std::nullopt;
        return write_settings_file(state.data_dir / SETTINGS_FILE, settings);
    }));
    // Only the user goes back to the caller; the token stays in the state and, if remembered, the
    // store.
    return json::Value{{"user", member_or_null(answer, "user")}};
}

// The action becomes the last part of the path, so it is limited to the two known words: "verify"
// gives /v1/auth/second-factor/verify. Anything else fails without a request, and the service's
// answer is returned unchanged.
Result<json::Value> email_factor(State& state, std::string_view action, const json::Value& body) {
    if (action != "verify" && action != "resend") {
        return fail("Operación de seguridad no válida.");
    }
    return api_request(state, ApiRequest{.token = std::nullopt,
                                         .body = body,
                                         .method = ApiMethod::post,
                                         .path = std::string(FACTOR_PATH) + std::string(action)});
}

}  // namespace halvoren
