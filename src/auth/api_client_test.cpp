/*
 * Drives api_request, read_api_answer and the helpers around them over real connections to a fake
 * service. Most cases register an answer, send one request and compare the outcome with a value or
 * with a Failure of message, status and captcha. The counts of requests and connections at the
 * service show what was sent, which matters where nothing may go out or a request may go out only
 * once. Because the service and its counts live for a whole test, loops compare them with a number
 * taken before each call.
 */
#include "auth/api_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_credential_store.hpp"
#include "fake_service.hpp"
#include "json_helpers.hpp"
#include "test_folder.hpp"

namespace halvoren {
namespace {

using testing::describe;
using testing::parse;

using namespace std::chrono_literals;
using testing::FakeCredentialStore;
using testing::FakeService;
using testing::json_response;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TestFolder;

constexpr std::string_view CANNOT_CONNECT =
    "No se puede conectar con Halvoren. Comprueba tu conexión e inténtalo de nuevo.";
constexpr std::string_view INTERRUPTED = "La respuesta de Halvoren se ha interrumpido.";
constexpr std::string_view TOO_LARGE = "La respuesta de Halvoren supera el tamaño permitido.";
constexpr std::string_view INCOMPATIBLE = "Halvoren no ha devuelto una respuesta compatible.";
constexpr std::string_view NOT_COMPLETED = "Halvoren no pudo completar esta solicitud.";

// The failure expected of a request: message, status, and the captcha member as it must be kept
// (none: absent; a JSON null: present and null).
struct Failure {
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<json::Value> captcha;
};

// The ASSERT ends this helper only, which is enough to keep error() from being read on a success.
// The caller's test goes on.
void expect_failure(const Result<json::Value>& result, const Failure& failure) {
    ASSERT_FALSE(result) << describe(result);
    EXPECT_EQ(result.error().message, failure.message);
    EXPECT_EQ(result.error().status, failure.status);
    EXPECT_EQ(result.error().captcha, failure.captcha);
}

// The initializer of `state` calls make_state, which uses the store and the folder, so both have
// to be declared before it. Tests call make_state again when they need a different configuration.
class ApiClient : public ::testing::Test {
protected:
    std::shared_ptr<State> make_state(const LauncherConfig& config) {
        return testing::service_state(config, store, folder.path());
    }

    // One request answered by `response`; `deadline` replaces the real one. A deadline short
    // enough for a test still leaves the TLS handshake time on a busy machine, so a stall is
    // never taken for a failed connection.
    Result<json::Value> exchange(const ServerResponse& response,
                                 std::optional<std::chrono::milliseconds> deadline = {}) {
        // Each call registers its answer on the same path and takes the place of the one before,
        // so a table of cases can share one service.
        service.on("/v1/test", response);
        return api_request(*state, {.path = "/v1/test", .timeout = deadline});
    }

    FakeService service;
    FakeCredentialStore store;
    TestFolder folder;
    std::shared_ptr<State> state = make_state(service.config());
};

TEST_F(ApiClient, SendsMethodPathHeadersAndCompactBody) {
    service.on("/v1/post", json_response(200, {{"ok", true}}));
    service.on("/v1/get", json_response(200, {{"ok", true}}));
    service.on("/v1/null", json_response(200, {{"ok", true}}));

    // The keys are given as b, a, c and expected as a, b, c, since the JSON object keeps them
    // sorted. The expected text has no spaces and leaves "ñ" unescaped.
    ASSERT_TRUE(api_request(*state, {.token = "tok-1",
                                     .body = parse(R"({"b":1,"a":[null,"ñ"],"c":{}})"),
                                     .method = ApiMethod::post,
                                     .path = "/v1/post"}));
    ASSERT_TRUE(api_request(*state, {.method = ApiMethod::get, .path = "/v1/get"}));
    // A body that is JSON null is still a body.
    ASSERT_TRUE(api_request(
        *state, {.body = json::Value(nullptr), .method = ApiMethod::post, .path = "/v1/null"}));

    const std::vector<ServerRequest> requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    const ServerRequest& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/v1/post");
    EXPECT_EQ(post.header("accept"), "application/json");
    EXPECT_EQ(post.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(post.header("content-type"), "application/json");
    // api_request does not add this header itself, so the check covers what the HTTP client of the
    // state contributes.
    EXPECT_EQ(post.header("user-agent"), std::string(product::user_agent));
    EXPECT_EQ(post.body, R"({"a":[null,"ñ"],"b":1,"c":{}})");

    const ServerRequest& get = requests[1];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/v1/get");
    EXPECT_EQ(get.header("accept"), "application/json");
    // Asks whether the header exists, since an empty Authorization header would be wrong as well.
    EXPECT_FALSE(get.headers.contains("authorization"));
    EXPECT_FALSE(get.headers.contains("content-type"));
    EXPECT_EQ(get.body, "");

    // The present null goes out as the four characters of its JSON text and brings the
    // Content-Type with it, unlike the GET above, which has no body.
    EXPECT_EQ(requests[2].body, "null");
    EXPECT_EQ(requests[2].header("content-type"), "application/json");

    // Checked on the function itself, because the service cannot see the deadline of a request and
    // waiting for it would take 25 seconds.
    EXPECT_EQ(apply_request_timeout(net::Request{}).timeout, std::chrono::milliseconds(25'000));
}

TEST_F(ApiClient, AnswersBecomeValuesOrFailures) {
    const json::Value challenge = {{"token", "c-1"}, {"question", "¿3 + 4?"}};
    // "ñ" takes two bytes in UTF-8, so the limit must count characters: 600 of them are 1200
    // bytes, and the 500 kept are 1000. A cut at 500 bytes would leave only 250.
    std::string long_message;
    for (int i = 0; i < 600; ++i) {
        long_message += "ñ";
    }
    std::string first_500;
    for (int i = 0; i < 500; ++i) {
        first_500 += "ñ";
    }
    // Has a Location that a following client would go to. The expected result is the 302 itself,
    // with the message from its body.
    ServerResponse redirect = json_response(302, {{"message", "Movido."}});
    redirect.headers.emplace_back("Location", "https://api.halvoren.com/v1/other");
    // Without a body there is no message to take, so the general text has to stand in while the
    // status is still reported.
    ServerResponse bare_redirect = ServerResponse::text(302, "");
    bare_redirect.headers.emplace_back("Location", "https://api.halvoren.com/v1/other");
    // Nested far deeper than any answer: not read as JSON, whatever member holds it.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');

    // Two kinds of failure are kept apart. An answer that is null or not valid JSON under a good
    // status is incompatible and has no status. A refusal has one, even when it is 200 or 201 and
    // the refusal comes from `ok` being false. JSON is read whole or not at all: a captcha nested
    // too deep costs the message beside it as well, so the general text appears instead of "Otra
    // vez.".
    const struct {
        const char* name;
        ServerResponse response;
        std::optional<json::Value> value;  // success with this value, else `failure`
        Failure failure{};
    } cases[] = {
        {"object", json_response(200, {{"ok", true}, {"data", 1}}),
         parse(R"({"ok":true,"data":1})")},
        {"array", ServerResponse::text(200, "[1,2]"), parse("[1,2]")},
        {"text", ServerResponse::text(200, R"("hola")"), json::Value("hola")},
        {"number", ServerResponse::text(200, "5"), json::Value(5)},
        {"white space around", ServerResponse::text(201, " \r\n\t{\"a\":1}\n "),
         parse(R"({"a":1})")},
        {"ok as text false", ServerResponse::text(200, R"({"ok":"false"})"),
         parse(R"({"ok":"false"})")},
        {"ok null", ServerResponse::text(200, R"({"ok":null})"), parse(R"({"ok":null})")},
        {"ok zero", ServerResponse::text(200, R"({"ok":0})"), parse(R"({"ok":0})")},
        {"ok false",
         ServerResponse::text(200, R"({"ok":false})"),
         {},
         {std::string(NOT_COMPLETED), 200, {}}},
        {"ok false with message and captcha",
         ServerResponse::text(
             201, R"({"ok":false,"message":"No.","captcha":{"token":"c-1","question":"¿3 + 4?"}})"),
         {},
         {"No.", 201, challenge}},
        {"204", ServerResponse::text(204, ""), {}, {std::string(INCOMPATIBLE), {}, {}}},
        {"empty 200", ServerResponse::text(200, ""), {}, {std::string(INCOMPATIBLE), {}, {}}},
        {"null", ServerResponse::text(200, "null"), {}, {std::string(INCOMPATIBLE), {}, {}}},
        {"not JSON", ServerResponse::text(200, "ok"), {}, {std::string(INCOMPATIBLE), {}, {}}},
        {"repeated key",
         ServerResponse::text(200, R"({"a":1,"a":2})"),
         {},
         {std::string(INCOMPATIBLE), {}, {}}},
        {"two values", ServerResponse::text(200, "{} {}"), {}, {std::string(INCOMPATIBLE), {}, {}}},
        {"302 with message, not followed", redirect, {}, {"Movido.", 302, {}}},
        {"302 without body", bare_redirect, {}, {std::string(NOT_COMPLETED), 302, {}}},
        {"HTML error page",
         ServerResponse::text(500, "<!doctype html><html><body><h1>500</h1></body></html>"),
         {},
         {std::string(NOT_COMPLETED), 500, {}}},
        {"429",
         json_response(429, {{"message", "Demasiados intentos."}}),
         {},
         {"Demasiados intentos.", 429, {}}},
        {"captcha object",
         json_response(401, {{"message", "Resuelve el reto."}, {"captcha", challenge}}),
         {},
         {"Resuelve el reto.", 401, challenge}},
        {"captcha null is present",
         ServerResponse::text(401, R"({"message":"Otra vez.","captcha":null})"),
         {},
         {"Otra vez.", 401, json::Value(nullptr)}},
        {"captcha nested 5000 deep",
         ServerResponse::text(401, R"({"message":"Otra vez.","captcha":)" + deep + "}"),
         {},
         {std::string(NOT_COMPLETED), 401, {}}},
        {"answer nested 5000 deep",
         ServerResponse::text(200, R"({"data":)" + deep + "}"),
         {},
         {std::string(INCOMPATIBLE), {}, {}}},
        {"captcha of another type",
         ServerResponse::text(401, R"({"captcha":"x"})"),
         {},
         {std::string(NOT_COMPLETED), 401, json::Value("x")}},
        {"no captcha",
         json_response(401, {{"message", "Credenciales no válidas."}}),
         {},
         {"Credenciales no válidas.", 401, {}}},
        {"empty message", ServerResponse::text(400, R"({"message":""})"), {}, {"", 400, {}}},
        {"message a number",
         ServerResponse::text(400, R"({"message":5})"),
         {},
         {std::string(NOT_COMPLETED), 400, {}}},
        {"array answer",
         ServerResponse::text(400, R"(["message"])"),
         {},
         {std::string(NOT_COMPLETED), 400, {}}},
        {"600 characters",
         json_response(400, {{"message", long_message}}),
         {},
         {first_500, 400, {}}},
        {"ok true does not help a 404",
         ServerResponse::text(404, R"({"ok":true})"),
         {},
         {std::string(NOT_COMPLETED), 404, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service is shared by the whole table, so each case compares with the count before
        // it.
        const std::size_t before = service.requests().size();
        const Result<json::Value> result = exchange(c.response);
        // Exactly one more request: the redirects are not followed and refusals are not tried
        // again.
        EXPECT_EQ(service.requests().size(), before + 1);
        if (c.value) {
            ASSERT_TRUE(result) << describe(result);
            EXPECT_EQ(*result, *c.value);
        } else {
            // Compares the captcha as an optional, so an absent member and a null one do not pass
            // for each other.
            expect_failure(result, c.failure);
        }
    }
}

TEST_F(ApiClient, TransportFaultsHaveTheirOwnMessages) {
    // A JSON text of exactly the limit, and one byte more.
    const std::string at_limit = "\"" + std::string(API_RESPONSE_LIMIT - 2, 'a') + "\"";
    // The added space keeps the text valid JSON, so the size alone can make it fail.
    const std::string over_limit = at_limit + " ";
    // The three framings differ in what is known beforehand: Content-Length announces the size,
    // while with chunks or a closing connection it shows only as the bytes arrive. The limit has
    // to hold for each.
    const auto answer = [](std::string body, ServerResponse::Framing framing) {
        ServerResponse response = ServerResponse::text(200, std::move(body));
        response.framing = framing;
        response.chunk_size = 65'536;
        return response;
    };
    using Framing = ServerResponse::Framing;

    // The stalls last far beyond any deadline here; the server gives up on them when it stops.
    ServerResponse silent = ServerResponse::text(200, "{}");
    // Delays the whole answer, so the deadline passes before a head has arrived. This counts as
    // not being connected.
    silent.delay = 120s;
    ServerResponse stalled = ServerResponse::text(200, R"({"a":"0123456789"})");
    // Small pieces with a long pause between them: the head gets through and the body does not
    // finish. The deadline then reports an interruption, not a failed connection.
    stalled.chunk_size = 4;
    stalled.chunk_delay = 120s;
    ServerResponse cut = ServerResponse::text(200, R"({"a":"0123456789"})");
    // The body has 18 bytes, so it breaks off right after the opening quote of the text value.
    cut.cut_body_at = 6;
    ServerResponse hung_up = ServerResponse::text(200, "{}");
    hung_up.close_before_head = true;
    ServerResponse too_large_error = answer(over_limit, Framing::content_length);
    // The size is judged before the status, so the 500 must not turn this into a refusal or show
    // up in the error.
    too_large_error.status = 500;

    // Long enough for a connection and TLS handshake on a machine busy with other tests, short
    // enough to wait for.
    const std::chrono::milliseconds deadline = 10s;

    const struct {
        const char* name;
        ServerResponse response;
        std::optional<std::string_view> message;  // none: success
        // Only the two stalls set it. The other cases end on their own and run with the real
        // deadline.
        std::optional<std::chrono::milliseconds> deadline = std::nullopt;
    } cases[] = {
        {"silence before the head", silent, CANNOT_CONNECT, deadline},
        {"closed before the head", hung_up, CANNOT_CONNECT},
        {"stall after the head", stalled, INTERRUPTED, deadline},
        {"closed in the body", cut, INTERRUPTED},
        {"limit with Content-Length", answer(at_limit, Framing::content_length), std::nullopt},
        {"limit without Content-Length", answer(at_limit, Framing::chunked), std::nullopt},
        {"one byte more with Content-Length", answer(over_limit, Framing::content_length),
         TOO_LARGE},
        {"one byte more without Content-Length", answer(over_limit, Framing::chunked), TOO_LARGE},
        {"one byte more, closed framing", answer(over_limit, Framing::close), TOO_LARGE},
        {"one byte more in a refusal", too_large_error, TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<json::Value> result = exchange(c.response, c.deadline);
        if (!c.message) {
            ASSERT_TRUE(result) << describe(result);
            // The two quotes count towards the limit but not towards the parsed text, so 4,194,304
            // bytes give a string of 4,194,302.
            EXPECT_EQ(result->get_ref<const std::string&>().size(), API_RESPONSE_LIMIT - 2);
        } else {
            // No status is expected in any of these, although several answers had delivered one in
            // their head.
            expect_failure(result, {std::string(*c.message), {}, {}});
        }
    }
}

// A service that hangs up on a kept connection after reading a POST: libcurl would send a
// request on a reused connection again on a new one, so the service would act twice (two
// e-mails for one resend) while the caller saw one answer. The POST goes out once and fails.
TEST_F(ApiClient, PostReachesTheServiceOnceWhenTheServiceHangsUp) {
    service.on("/v1/users/me", json_response(200, {{"ok", true}}));
    // Atomic because the handler runs inside the fake service, not as a direct call from this
    // test.
    std::atomic<int> resends = 0;
    service.on("/v1/auth/second-factor/resend", [&](const ServerRequest&) {
        // The first copy read gets the hang-up; a second copy would get an answer.
        ServerResponse response = json_response(200, {{"ok", true}});
        // The old value is compared, so the first copy sees 0 and is hung up on. A repeated copy
        // would see 1 and get a good answer, which would make the call below succeed and so expose
        // the repeat.
        response.close_before_head = resends++ == 0;
        return response;
    });

    ASSERT_TRUE(api_request(*state, {.path = "/v1/users/me"}));  // leaves a connection open
    expect_failure(api_request(*state, {.body = json::Value::object(),
                                        .method = ApiMethod::post,
                                        .path = "/v1/auth/second-factor/resend"}),
                   {std::string(CANNOT_CONNECT), {}, {}});
    // A GET still goes over the connection the first one left open.
    ASSERT_TRUE(api_request(*state, {.path = "/v1/users/me"}));

    // The service records a request even when it hangs up on it, so a second copy of the POST
    // would show here.
    EXPECT_EQ(service.calls(),
              (std::vector<std::string>{"GET /v1/users/me", "POST /v1/auth/second-factor/resend",
                                        "GET /v1/users/me"}));
    // One for the first GET and one for the POST, which does not reuse the idle connection. The
    // last GET adds none.
    EXPECT_EQ(service.connections(), 2u);
}

TEST_F(ApiClient, NoServiceIsAConnectionFailure) {
    LauncherConfig config = service.config();
    // An entry in libcurl's connect-to form: host and port as the request names them, then where
    // to connect instead. It leads to port 1 of the local machine, where no service is expected to
    // listen.
    config.network.connect_to = {"api.halvoren.com:443:127.0.0.1:1"};
    // A second state next to the fixture's, since the connection settings are part of the
    // configuration a state is made from.
    const std::shared_ptr<State> offline = make_state(config);
    ASSERT_TRUE(offline);
    expect_failure(api_request(*offline, {.path = "/v1/users/me"}),
                   {std::string(CANNOT_CONNECT), {}, {}});
}

TEST_F(ApiClient, TokenWithControlBytesIsRefusedBeforeSending) {
    // Covers the edges of the header check: bytes below 0x20 and DEL are refused, with tab as the
    // one exception, and bytes from 0x80 up pass. The token with a NUL is given its length of 5,
    // because the constructor without one would stop at the NUL and test the harmless "tok".
    const struct {
        const char* name;
        std::string token;
        bool sent;
    } cases[] = {
        {"header injection", "tok\r\nX-Injected: 1", false},
        {"line feed", "tok\nx", false},
        {"NUL", std::string("tok\0x", 5), false},
        {"escape", "tok\x1bx", false},
        {"DEL", "tok\x7fx", false},
        {"tab is allowed", "tok\tx", true},
        {"non-ASCII is allowed", "tok-ñ", true},
    };
    service.on("/v1/users/me", json_response(200, {{"ok", true}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = service.requests().size();
        // Counted as well as the requests: a refused token must not even open a connection, which
        // the request count alone would not reveal.
        const std::size_t connections = service.connections();
        const Result<json::Value> result =
            api_request(*state, {.token = c.token, .path = "/v1/users/me"});
        if (c.sent) {
            EXPECT_TRUE(result) << describe(result);
            EXPECT_EQ(service.requests().size(), before + 1);
        } else {
            // The caller gets the same sentence as for a service that cannot be reached, without a
            // status.
            expect_failure(result, {std::string(CANNOT_CONNECT), {}, {}});
            EXPECT_EQ(service.requests().size(), before);
            EXPECT_EQ(service.connections(), connections);
        }
    }
}

TEST_F(ApiClient, AuthorizedRequestUsesTheSessionOrSendsNothing) {
    service.on("/v1/users/me", json_response(200, {{"name", "Ana"}}));
    service.on("/v1/team/companies", json_response(200, {{"companies", json::Value::array()}}));

    // Runs before a session is set. The 401 is made locally, and the empty sent_token tells a
    // caller that it is not a refusal by the service.
    const AuthorizedAnswer without = authorized_exchange(*state, "/v1/users/me");
    expect_failure(without.answer, {"Inicia sesión para consultar tu cuenta.", 401, {}});
    EXPECT_EQ(without.sent_token, std::nullopt);
    EXPECT_TRUE(service.requests().empty());

    // Set in memory only, which is where authorized_exchange looks. It does not turn to the
    // credential store.
    state->session.with([](std::optional<std::string>& token) { token = "tok-2"; });
    const AuthorizedAnswer get = authorized_exchange(*state, "/v1/users/me");
    EXPECT_EQ(get.answer, parse(R"({"name":"Ana"})"));
    EXPECT_EQ(get.sent_token, "tok-2");
    // The empty object is what makes this a POST, as the method follows from whether a body is
    // given. The answer comes back whole, since neither function unwraps `data`.
    EXPECT_EQ(authorized_request(*state, "/v1/team/companies", json::Value::object()),
              parse(R"({"companies":[]})"));

    const std::vector<ServerRequest> requests = service.requests();
    // The call without a session left no trace, so index 0 is the first request made with the
    // token.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-2");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1/team/companies");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-2");
    EXPECT_EQ(requests[1].body, "{}");
}

TEST(ApiResponseData, TakesTheDataMemberOfAnObject) {
    // A `data` member counts even when it is null, so {"data":null} gives null and not the object
    // around it. Only a member of the outermost object is taken: an array holding such an object
    // comes back unchanged, and so does the plain text "data".
    const struct {
        const char* answer;
        const char* data;
    } cases[] = {
        {R"({"ok":true,"data":{"x":1}})", R"({"x":1})"},
        {R"({"data":null})", "null"},
        {R"({"data":[1]})", "[1]"},
        {R"({"x":1})", R"({"x":1})"},
        {R"([{"data":1}])", R"([{"data":1}])"},
        {R"("data")", R"("data")"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        // The answer text doubles as the name of the case in a failure report.
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(response_data(parse(c.answer)), parse(c.data));
    }
}

}  // namespace
}  // namespace halvoren
