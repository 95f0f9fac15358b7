// The one way to the service's HTTPS JSON API: one request, its whole answer read within a size
// limit and a deadline, and the answer turned into a JSON value or a finished Spanish sentence.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "net/http_client.hpp"
#include "net/request_timeout.hpp"
#include "state/state.hpp"
#include "support/json.hpp"

namespace halvoren {

// Largest answer body read; exactly this many bytes still pass.
inline constexpr std::size_t API_RESPONSE_LIMIT = 4'194'304;
// Longest failure message taken from an answer, in Unicode scalar values.
inline constexpr std::size_t API_MESSAGE_LIMIT = 500;

enum class ApiMethod { get, post };

struct ApiRequest {
    std::optional<std::string> token{};  // sent as "Authorization: Bearer <token>"
    std::optional<json::Value> body{};   // sent as JSON; a present null goes out as "null"
    ApiMethod method = ApiMethod::get;
    std::string path{};  // appended to the configured service address as it is
#ifdef HALVOREN_TEST_HOOKS
    // Test builds only: a shorter deadline, so tests of a stalling service end quickly.
    std::optional<std::chrono::milliseconds> timeout{};
#endif
};

// Sends one request and reads the whole answer. Success is the whole parsed answer; every
// failure is a CommandError with the service's status and captcha where it gave them. Keeps no
// state and takes no lock.
Result<json::Value> api_request(State& state, const ApiRequest& request);

// The answer of a request that came back whole: its status and body turned into the parsed
// answer, or into the failure api_request reports for them.
Result<json::Value> read_api_answer(long status, std::string_view body);

// What an authorized request did: its outcome, and the token it sent (none when there was no
// session, and so nothing was sent).
struct AuthorizedAnswer {
    Result<json::Value> answer;
    std::optional<std::string> sent_token;
};

// api_request with the session token of the state: GET without a body, POST with one. Without a
// session nothing is sent and the answer is "Inicia sesión para consultar tu cuenta." (401).
AuthorizedAnswer authorized_exchange(State& state, std::string_view path,
                                     const std::optional<json::Value>& body = std::nullopt);
Result<json::Value> authorized_request(State& state, std::string_view path,
                                       const std::optional<json::Value>& body = std::nullopt);

// The `data` member of an object that has one (whatever it holds, null included), else the value.
json::Value response_data(const json::Value& value);

// The request with the one deadline of a service or catalog request set.
net::Request apply_request_timeout(net::Request request);

}  // namespace halvoren
