/*
 * Builds one HTTP request from an ApiRequest, fetches the whole answer within a limit and turns it
 * into a JSON value or a CommandError. api_request does the sending and maps transport failures to
 * fixed sentences without a status. An answer that arrived whole goes to read_api_answer, which
 * separates values from refusals. authorized_exchange sits on top and adds the session token, and
 * authorized_request is the same call without the token in its result.
 */
#include "auth/api_client.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "net/http_status.hpp"
#include "support/utf8.hpp"

namespace halvoren {

namespace {

constexpr std::string_view CANNOT_CONNECT =
    "No se puede conectar con Halvoren. Comprueba tu conexión e inténtalo de nuevo.";
constexpr std::string_view INTERRUPTED = "La respuesta de Halvoren se ha interrumpido.";
constexpr std::string_view TOO_LARGE = "La respuesta de Halvoren supera el tamaño permitido.";
constexpr std::string_view INCOMPATIBLE = "Halvoren no ha devuelto una respuesta compatible.";
constexpr std::string_view NOT_COMPLETED = "Halvoren no pudo completar esta solicitud.";
constexpr std::string_view SIGN_IN_FIRST = "Inicia sesión para consultar tu cuenta.";

// A token that would put a line break or another control byte into the header is refused here,
// before anything is sent, rather than trusted to the transport.
bool is_header_value(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        // Where char is signed, bytes of non-ASCII text are negative and would count as below
        // 0x20. As unsigned, the "ñ" bytes C3 and B1 pass.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// A refusal by the service: its message (cut to the limit) or the general text, its status and
// its captcha member when it has one, null included.
CommandError refusal(long status, const json::Value& answer) {
    CommandError error = command_error(NOT_COMPLETED);
    error.status = static_cast<std::uint16_t>(status);
    // An HTML error page has been read as null by now, so it keeps the general text and its
    // status.
    if (!answer.is_object()) {
        return error;
    }
    if (const auto message = answer.find("message");
        message != answer.end() && message->is_string()) {
        // The strict reader has checked the text is well-formed UTF-8.
        error.message = std::string(
            utf8::take_scalars(message->get_ref<const std::string&>(), API_MESSAGE_LIMIT));
    }
    // Copied whatever its type. A null captcha is thus present and null, which callers can tell
    // from an absent one.
    if (const auto captcha = answer.find("captcha"); captcha != answer.end()) {
        error.captcha = *captcha;
    }
    return error;
}

bool is_refused_in_body(const json::Value& answer) {
    if (!answer.is_object()) {
        return false;
    }
    const auto ok = answer.find("ok");
    // Only a boolean false refuses. {"ok":0}, {"ok":null} and {"ok":"false"} are ordinary answers.
    return ok != answer.end() && ok->is_boolean() && !ok->get<bool>();
}

}  // namespace

net::Request apply_request_timeout(net::Request request) {
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(net::REQUEST_TIMEOUT);
    return request;
}

Result<json::Value> api_request(State& state, const ApiRequest& api) {
    net::Request request{.method = api.method == ApiMethod::post ? "POST" : "GET",
                         .url = state.config.api_base + api.path};
    request = apply_request_timeout(std::move(request));
#ifdef HALVOREN_TEST_HOOKS
    if (api.timeout) {
        request.timeout = *api.timeout;
    }
#endif
    request.headers.emplace_back("Accept", "application/json");
    if (api.token) {
        if (!is_header_value(*api.token)) {
            return fail(CANNOT_CONNECT);
        }
        request.headers.emplace_back("Authorization", "Bearer " + *api.token);
    }
    if (api.body) {
        std::optional<std::string> text = json::write_compact(*api.body);
        if (!text) {
            // Only text that is not UTF-8 gets here; the request cannot be formed.
            return fail(CANNOT_CONNECT);
        }
        request.body = std::move(*text);
        request.headers.emplace_back("Content-Type", "application/json");
    }

    // The body of a refused status is read too, because the message and the captcha come from it.
    auto sent = net::fetch_bounded(*state.http_client, request, API_RESPONSE_LIMIT,
                                   /*refused_body=*/true);
    // no_head means no answer began, the other two that one did but could not be read whole. The
    // status is left out in each case, even if a head had arrived.
    if (!sent) {
        switch (sent.error()) {
        case net::BodyFailure::no_head:
            return fail(CANNOT_CONNECT);
        case net::BodyFailure::too_large:
            return fail(TOO_LARGE);
        case net::BodyFailure::interrupted:
            break;
        }
        return fail(INTERRUPTED);
    }
    return read_api_answer(sent->status, sent->body);
}

Result<json::Value> read_api_answer(long status, std::string_view body) {
    // Anything that does not read as one JSON value, an empty body included, counts as null.
    json::Value answer = json::parse(body).value_or(json::Value(nullptr));
    // A null answer is incompatible only under a status that is not refused. A 500 with an empty
    // body still becomes a refusal with status 500, while {"ok":false} under 200 falls through to
    // a refusal with status 200.
    if (!net::is_refused_status(status)) {
        if (answer.is_null()) {
            return fail(INCOMPATIBLE);
        }
        if (!is_refused_in_body(answer)) {
            return answer;
        }
    }
    return std::unexpected(refusal(status, answer));
}

AuthorizedAnswer authorized_exchange(State& state, std::string_view path,
                                     const std::optional<json::Value>& body) {
    // Works on a copy, so the session may be replaced or cleared while the request is under way.
    std::optional<std::string> token = state.session.copy();
    if (!token) {
        CommandError error = command_error(SIGN_IN_FIRST);
        error.status = net::http_status::UNAUTHORIZED;
        return {std::unexpected(std::move(error)), std::nullopt};
    }
    Result<json::Value> answer =
        api_request(state, ApiRequest{.token = token,
                                      .body = body,
                                      .method = body ? ApiMethod::post : ApiMethod::get,
                                      .path = std::string(path)});
    // Hands back the token that was sent, not the current one, so that a caller can tell whether a
    // 401 still concerns the session now held.
    return {std::move(answer), std::move(token)};
}

Result<json::Value> authorized_request(State& state, std::string_view path,
                                       const std::optional<json::Value>& body) {
    return authorized_exchange(state, path, body).answer;
}

json::Value response_data(const json::Value& value) {
    if (value.is_object()) {
        if (const auto data = value.find("data"); data != value.end()) {
            return *data;
        }
    }
    return value;
}

}  // namespace halvoren
