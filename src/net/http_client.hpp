// The launcher's one HTTP client: HTTPS only, no redirects followed, 12-second connect timeout,
// the product's User-Agent, peer and host verified against the root certificates built into the
// program, TLS 1.2 at least, proxies from the environment, no cookies, bodies as sent (no
// decompression).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::net {

#ifdef HALVOREN_TEST_HOOKS
// What a test build may change so that the real addresses reach servers on this machine. The
// product build has no such settings.
struct TestHooks {
    std::string extra_ca_pem{};             // trusted besides the built-in roots
    std::vector<std::string> connect_to{};  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
    // In place of the 12 seconds: a test server shares a busy machine with its test, and its
    // TLS handshake can take far longer there than a real server's.
    std::chrono::milliseconds connect_timeout{120'000};
};
#endif

struct Request {
    std::string method = "GET";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};  // sent as given
    std::optional<std::string> body{};
    // The whole exchange, from connecting to the last byte; none leaves it unlimited.
    std::optional<std::chrono::milliseconds> timeout{};
};

struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length{};  // when the answer announces one
};

enum class Failure {
    no_head,      // no answer head arrived: no connection, TLS failure, deadline, refused address
    interrupted,  // the head arrived, then the body broke off or the deadline passed
    stopped,      // a handler asked to stop
};

// Called once when the final answer head has arrived (interim 1xx heads are skipped); false
// stops the exchange before any of the body is handed over. An empty handler accepts all.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called for each piece of the body in order; false stops the exchange.
using BodyHandler = std::function<bool(std::string_view)>;

class HttpClient {
public:
    // None when the client cannot be set up.
    static std::shared_ptr<const HttpClient> create();
#ifdef HALVOREN_TEST_HOOKS
    static std::shared_ptr<const HttpClient> create(TestHooks hooks);
#endif

    // Sends one request and streams its answer through the handlers. Usable from any thread at
    // once. A GET or HEAD may go over a connection kept open by an earlier request (libcurl sends
    // it again on a new connection when the kept one turns out closed); any other method always
    // opens a connection of its own, closed after its answer, so it reaches the server at most
    // once. A header name that is not a token, or a value with a control character, fails as
    // no_head without any traffic. An exception thrown by a handler stops the exchange and is
    // rethrown here.
    std::expected<void, Failure> send(const Request& request, const HeadHandler& on_head,
                                      const BodyHandler& on_body) const;

    // Puts this client's settings (protocols, redirects, timeouts, User-Agent, trust, TLS
    // version) on a libcurl easy handle, a CURL* passed untyped so that this header stays free of
    // curl.h. send() uses it for each of its handles; transfers driven elsewhere, such as on the
    // multi interface, must use it too. False when libcurl refuses a setting. The handle must
    // not outlive the client.
    bool apply_settings(void* curl_easy) const;

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A whole answer of a bounded size.
struct BoundedAnswer {
    long status = 0;
    std::string body;  // empty when the status was refused without reading the body
};

enum class BodyFailure {
    no_head,      // as Failure::no_head
    interrupted,  // as Failure::interrupted
    too_large,    // the announced length or the body itself went over the limit
};

// A status outside 200-299.
bool is_refused_status(long status);

// Sends `request` and collects the answer's body of at most `limit` bytes, stopping as soon as
// an announced length or the body itself goes over it. With `refused_body` false, a refused
// status ends the exchange at its head and answers with an empty body.
std::expected<BoundedAnswer, BodyFailure> fetch_bounded(const HttpClient& client,
                                                        const Request& request, std::size_t limit,
                                                        bool refused_body);

}  // namespace halvoren::net
