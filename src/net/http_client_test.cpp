/*
 * Runs HttpClient against an HttpsServer living in the test's own process and checks both ends of
 * each exchange. A test first starts the server with a lambda that builds its answers, then
 * creates a client that takes its address mapping from that server, so the order is fixed. The
 * URLs keep the product's real host names while the connections land on this machine. The helpers
 * gather what the handlers received into one value, and the server's records show which requests,
 * connections and handshakes really took place. State that a server lambda captures is declared
 * before the server and outlives it.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.hpp"
#include "https_server.hpp"
#include "product_config.hpp"
#include "test_environment.hpp"

namespace halvoren::net {
namespace {

// What the client offers in the TLS handshake: HTTP/1.1 alone. libcurl 7.88 offers protocols
// with Schannel only when built by Microsoft's compiler, so the Windows build offers none, which
// leaves the server on HTTP/1.1 all the same.
#ifdef _WIN32
const std::vector<std::vector<std::string>> ONLY_HTTP_1_1{};
#else
// One inner list with one name: both tests that compare against it open a single connection, so
// exactly one handshake's offer is expected.
const std::vector<std::vector<std::string>> ONLY_HTTP_1_1{{"http/1.1"}};
#endif

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::ServerRequest;
using testing::ServerResponse;

// Keeps the real host, so the Host header and the certificate's name are checked as in the
// product; only the client's connect_to entries lead the connection to the test server.
const std::string api_url = std::string(product::API_BASE) + "/v1/users/me";

// Needs a running server, because connect_to comes from it. The check is EXPECT_NE because
// ASSERT_NE works only in functions returning void.
std::shared_ptr<const HttpClient> client_for(const HttpsServer& server) {
    auto client = HttpClient::create(
        TestHooks{.extra_ca_pem = HttpsServer::test_ca_pem(), .connect_to = server.connect_to()});
    EXPECT_NE(client, nullptr);
    return client;
}

// Everything one exchange showed its caller. The heads are kept in a list, not a single value, so
// that a test can tell a handler called once from one called twice or not at all.
struct Outcome {
    std::expected<void, Failure> result;
    std::vector<ResponseHead> heads;
    std::string body;
};

// Both handlers accept everything, so Failure::stopped cannot come from here; tests of stopping
// call send() themselves. Heads and body collected before a failure stay in the outcome, which
// lets tests see how far a broken answer got.
Outcome fetch(const HttpClient& client, Request request) {
    Outcome outcome;
    outcome.result = client.send(
        request,
        [&](const ResponseHead& head) {
            outcome.heads.push_back(head);
            return true;
        },
        [&](std::string_view piece) {
            // Pieces are appended in the order of the calls, so a lost, repeated or swapped piece
            // shows up when the whole body is compared.
            outcome.body += piece;
            return true;
        });
    return outcome;
}

// Leaves the method at its default GET. Without a timeout argument the exchange has no overall
// deadline, so only the connecting phase is limited.
Outcome get(const HttpClient& client, std::string url = api_url,
            std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return fetch(client, Request{.url = std::move(url), .timeout = timeout});
}

// A handle driven outside the client, with the client's settings, that asks for `api_url` and
// throws the answers away.
std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> outside_handle(const HttpClient& client) {
    // The deleter ends the handle together with its connection. Callers hold it in a scope inside
    // the client's, since a handle with these settings must not outlive the client.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    EXPECT_NE(easy, nullptr);
    EXPECT_TRUE(client.apply_settings(easy.get()));
    curl_easy_setopt(easy.get(), CURLOPT_URL, api_url.c_str());
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning size * count tells libcurl that all bytes were taken; a
    // smaller number would abort the transfer. Without a callback libcurl would write the body to
    // standard output.
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    return easy;
}

// The basic exchange, checked from both sides: what the handlers got, then which request the
// server saw, including headers that must be absent.
TEST(HttpClient, GetCarriesTheProductUserAgentAndStreamsTheAnswer) {
    HttpsServer server([](const ServerRequest&) {
        ServerResponse response = ServerResponse::text(200, "hello, launcher");
        response.headers.emplace_back("X-Answer", "yes");
        return response;
    });
    const Outcome outcome = get(*client_for(server));

    // These two checks are ASSERTs because heads[0] below would be out of range if no head had
    // arrived.
    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_EQ(outcome.heads.size(), 1u);
    EXPECT_EQ(outcome.heads[0].status, 200);
    // "hello, launcher" is 15 bytes: 6 up to the comma, 1 space and 8 for the last word.
    EXPECT_EQ(outcome.heads[0].content_length, 15u);
    EXPECT_EQ(outcome.body, "hello, launcher");

    const std::vector<ServerRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/users/me");
    // The connection went to a local port, yet the Host header must still name the real host.
    EXPECT_EQ(seen[0].header("host"), "api.halvoren.com");
    EXPECT_EQ(seen[0].header("user-agent"), product::user_agent);
    EXPECT_EQ(seen[0].headers.count("accept-encoding"), 0u);  // bodies arrive as sent
    EXPECT_EQ(seen[0].headers.count("cookie"), 0u);
    EXPECT_EQ(seen[0].body, "");
    // HTTP/1.1 only: no other protocol is offered in the handshake.
    EXPECT_EQ(server.offered_protocols(), ONLY_HTTP_1_1);
}

TEST(HttpClient, RedirectIsHandedBackUnfollowed) {
    HttpsServer server([](const ServerRequest& request) {
        // A client that followed the Location would get this 200 answer instead, so a followed
        // redirect would show in the status, the body and the number of requests.
        if (request.target != "/v1/users/me") return ServerResponse::text(200, "followed");
        ServerResponse response = ServerResponse::text(301, "moved");
        response.headers.emplace_back("Location", std::string(product::API_BASE) + "/elsewhere");
        return response;
    });
    const Outcome outcome = get(*client_for(server));

    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_EQ(outcome.heads.size(), 1u);
    EXPECT_EQ(outcome.heads[0].status, 301);
    EXPECT_EQ(outcome.body, "moved");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, InterimHeadsAreSkipped) {
    HttpsServer server([](const ServerRequest&) {
        ServerResponse response = ServerResponse::text(200, "final");
        // Makes the server send an interim head ahead of the final one. If it were passed on,
        // heads would hold two entries and the first would not be the 200.
        response.early_hints = true;
        return response;
    });
    const Outcome outcome = get(*client_for(server));

    ASSERT_TRUE(outcome.result.has_value());
    ASSERT_EQ(outcome.heads.size(), 1u);
    EXPECT_EQ(outcome.heads[0].status, 200);
    EXPECT_EQ(outcome.body, "final");
}

TEST(HttpClient, ContentLengthIsReportedOnlyWhenAnnounced) {
    using Framing = ServerResponse::Framing;
    // An empty body with a length must report 0, while chunked and close-delimited answers must
    // report none. Both are optionals, so the comparison below keeps 0 and "not announced" apart.
    const struct {
        Framing framing;
        std::string body;
        std::optional<std::uint64_t> announced;
    } cases[] = {
        {Framing::content_length, std::string(100'000, 'x'), 100'000},
        {Framing::content_length, "", 0},
        {Framing::chunked, "abc", std::nullopt},
        {Framing::close, "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.size());
        // wine's Schannel decrypts the server's TLS goodbye to an empty message
        // where Windows answers SEC_I_CONTEXT_EXPIRED, so there a body that ends with the
        // connection's close reads as cut: such cases are judged only off wine.
        if (c.framing == Framing::close && testing::under_wine()) continue;
        HttpsServer server([&](const ServerRequest&) {
            ServerResponse response = ServerResponse::text(200, c.body);
            response.framing = c.framing;
            response.chunk_size = 1000;
            return response;
        });
        const Outcome outcome = get(*client_for(server));

        ASSERT_TRUE(outcome.result.has_value());
        ASSERT_EQ(outcome.heads.size(), 1u);
        EXPECT_EQ(outcome.heads[0].content_length, c.announced);
        EXPECT_EQ(outcome.body, c.body);
    }
}

TEST(HttpClient, NonHttpsAddressFailsWithoutTraffic) {
    HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "no"); });
    const auto client = client_for(server);
    // Points straight at the test server's port, so that a plain http, ftp or gopher attempt would
    // really reach it and be counted as a connection.
    const std::string local = "127.0.0.1:" + std::to_string(server.port());
    const std::string urls[] = {"http://" + local + "/", "ftp://" + local + "/",
                                "gopher://" + local + "/", "file:///",
                                "http://api.halvoren.com/v1/users/me"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        const Outcome outcome = get(*client, url, 2s);  // fails fast, not by a hang, if sent
        EXPECT_EQ(outcome.result, std::unexpected(Failure::no_head));
        EXPECT_TRUE(outcome.heads.empty());
        EXPECT_TRUE(outcome.body.empty());
    }
    // Counted once after the loop: zero covers all five addresses, so they were refused before a
    // connection was opened, not after a failed handshake.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, HeaderThatWouldChangeTheRequestFailsWithoutTraffic) {
    HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "no"); });
    const auto client = client_for(server);
    // The first value would start a second header line. The second is built with an explicit
    // length of 14 (10 bytes, the NUL, then 3 more); without it the string would end at the NUL
    // and become a valid value. 0x7F is a control character too. The last three names are not
    // tokens because of a space, no characters at all, and a colon.
    const std::pair<std::string, std::string> bad_headers[] = {
        {"Authorization", "Bearer abc\r\nX-Injected: 1"},
        {"Authorization", std::string("Bearer abc\0def", 14)},
        {"Authorization", "Bearer \x7F"},
        {"Bad Name", "value"},
        {"", "value"},
        {"X:Y", "value"},
    };
    for (const auto& header : bad_headers) {
        SCOPED_TRACE(header.first);
        const Outcome outcome = fetch(*client, Request{.url = api_url, .headers = {header}});
        EXPECT_EQ(outcome.result, std::unexpected(Failure::no_head));
    }
    // The method is held to the same rule: a space in it would put "/x" where the server expects
    // the target.
    EXPECT_EQ(fetch(*client, Request{.method = "GET /x", .url = api_url}).result,
              std::unexpected(Failure::no_head));
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, ServerThatCannotBeVerifiedGetsNoRequest) {
    // The first two cases trust the test CA but meet a bad certificate; the third meets a good
    // certificate with only the built-in roots. Each thus fails for one reason alone.
    const struct {
        const char* name;
        HttpsServer::Certificate certificate;
        bool trust_test_ca;
    } cases[] = {
        {"issued by an untrusted CA", HttpsServer::Certificate::untrusted, true},
        {"issued for another name", HttpsServer::Certificate::wrong_name, true},
        {"test CA not added to the built-in roots", HttpsServer::Certificate::trusted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "no"); },
                           c.certificate);
        // Built here instead of through client_for, which always adds the test CA.
        const auto client = HttpClient::create(
            TestHooks{.extra_ca_pem = c.trust_test_ca ? HttpsServer::test_ca_pem() : std::string(),
                      .connect_to = server.connect_to()});
        ASSERT_NE(client, nullptr);

        const Outcome outcome = get(*client);
        EXPECT_EQ(outcome.result, std::unexpected(Failure::no_head));
        EXPECT_TRUE(outcome.heads.empty());
        // One connection shows that the server was reached and the handshake is what failed,
        // without a second try. The empty request list below shows that nothing of the request was
        // sent first.
        EXPECT_EQ(server.connections(), 1u);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HttpClient, BrokenAnswersAreToldApartByWhetherTheHeadArrived) {
    using Framing = ServerResponse::Framing;
    // The dividing line is the head: anything that breaks before it is no_head, anything after it
    // is interrupted. The chunked case is cut at 3000 with chunks of 1000, so three whole chunks
    // arrive and only the closing mark is missing; it must still not count as complete.
    const struct {
        const char* name;
        bool close_before_head;
        std::optional<std::size_t> cut_body_at;
        bool abrupt;
        Framing framing;
        Failure failure;
    } cases[] = {
        {"closed before the head", true, std::nullopt, false, Framing::content_length,
         Failure::no_head},
        {"dropped before the head", true, std::nullopt, true, Framing::content_length,
         Failure::no_head},
        {"body shorter than announced", false, 3000, false, Framing::content_length,
         Failure::interrupted},
        {"dropped in the body", false, 3000, true, Framing::content_length, Failure::interrupted},
        {"chunked body without its end", false, 3000, false, Framing::chunked,
         Failure::interrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server([&](const ServerRequest&) {
            ServerResponse response = ServerResponse::text(200, std::string(10'000, 'b'));
            response.close_before_head = c.close_before_head;
            response.cut_body_at = c.cut_body_at;
            response.abrupt_close = c.abrupt;
            response.framing = c.framing;
            response.chunk_size = 1000;
            return response;
        });
        const Outcome outcome = get(*client_for(server));

        EXPECT_EQ(outcome.result, std::unexpected(c.failure));
        EXPECT_EQ(outcome.heads.size(), c.failure == Failure::no_head ? 0u : 1u);
        // Bytes received before the break are still handed over: 3000 of the 10,000 in the cut
        // cases and 0 when no head came.
        EXPECT_EQ(outcome.body.size(), c.cut_body_at.value_or(0));
        // The client is new in each case, so the request goes over a fresh connection and must not
        // be repeated after the failure.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpClient, DeadlineCoversTheWaitForTheHeadAndTheBody) {
    // In the first case a slow handshake does no harm, since running out of time there is no_head
    // as well. In the second the body is 100 single bytes 200 ms apart, about 20 seconds in all,
    // so the 5-second deadline falls in the middle of it once the head has arrived.
    const struct {
        const char* name;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds chunk_delay;
        std::chrono::milliseconds deadline;  // long enough for a handshake on a busy machine
        Failure failure;
    } cases[] = {
        {"server silent past the deadline", 10s, 0ms, 300ms, Failure::no_head},
        {"body trickles past the deadline", 0ms, 200ms, 5s, Failure::interrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server([&](const ServerRequest&) {
            ServerResponse response = ServerResponse::text(200, std::string(100, 's'));
            response.delay = c.delay;
            response.chunk_size = 1;
            response.chunk_delay = c.chunk_delay;
            return response;
        });
        const Outcome outcome = get(*client_for(server), api_url, c.deadline);

        EXPECT_EQ(outcome.result, std::unexpected(c.failure));
        EXPECT_EQ(outcome.heads.size(), c.failure == Failure::no_head ? 0u : 1u);
        EXPECT_LT(outcome.body.size(), 100u);
    }
}

// Stops once at the head and once in the body, on the same client, so the second half also shows
// that a stopped exchange leaves the client usable.
TEST(HttpClient, HandlerReturningFalseStopsTheExchange) {
    HttpsServer server(
        [](const ServerRequest&) { return ServerResponse::text(200, std::string(4 << 20, 'z')); });
    const auto client = client_for(server);

    int body_calls = 0;
    const auto stopped_at_head = client->send(
        Request{.url = api_url}, [](const ResponseHead&) { return false; },
        [&](std::string_view) {
            ++body_calls;
            return true;
        });
    EXPECT_EQ(stopped_at_head, std::unexpected(Failure::stopped));
    // Refusing the head must keep the body handler from being called at all, even though the
    // server has 4 MiB to send.
    EXPECT_EQ(body_calls, 0);

    std::size_t received = 0;
    // The empty braces make an empty head handler, which accepts every head, so only the body
    // handler can stop this exchange.
    const auto stopped_in_body =
        client->send(Request{.url = api_url}, {}, [&](std::string_view piece) {
            received += piece.size();
            // Turns false with the piece that brings the total to 100,000 or more. The count
            // therefore ends a little over that, depending on the piece size, but far below the
            // full 4,194,304 bytes.
            return received < 100'000;
        });
    EXPECT_EQ(stopped_in_body, std::unexpected(Failure::stopped));
    EXPECT_LT(received, std::size_t{4 << 20});
}

TEST(HttpClient, HandlerExceptionReachesTheCaller) {
    HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "body"); });
    const auto client = client_for(server);
    // The lambda needs its explicit bool return type: it only throws, so its type would otherwise
    // be void and it could not become a BodyHandler. The exception must arrive with its own type,
    // not as a Failure.
    EXPECT_THROW(client->send(Request{.url = api_url}, {},
                              [](std::string_view) -> bool { throw std::runtime_error("full"); }),
                 std::runtime_error);
}

TEST(HttpClient, MethodHeadersAndBodyAreSentAsGiven) {
    HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "{}"); });
    const auto client = client_for(server);
    // Covers methods with and without a body, an empty header value and headers that libcurl might
    // otherwise set itself, such as Accept and Content-Type.
    const struct {
        std::string method;
        std::optional<std::string> body;
        std::vector<std::pair<std::string, std::string>> headers;
    } cases[] = {
        {"POST",
         R"({"email":"a@b.c"})",
         {{"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Authorization", "Bearer t0ken"}}},
        {"POST", std::nullopt, {{"Authorization", "Bearer t0ken"}}},
        {"POST", std::string(2 << 20, 'p'), {{"X-Empty", ""}}},  // big enough for libcurl's Expect
        {"PUT", "put body", {}},
        {"DELETE", std::nullopt, {}},
        {"GET", std::nullopt, {{"Range", "bytes=0-4194303"}, {"Accept-Encoding", "identity"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.body ? c.body->size() : 0));
        const Outcome outcome = fetch(
            *client,
            Request{.method = c.method, .url = api_url, .headers = c.headers, .body = c.body});
        ASSERT_TRUE(outcome.result.has_value());
        EXPECT_EQ(outcome.body, "{}");

        // The sends run one after another, so the last recorded request belongs to this case.
        const ServerRequest seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body.value_or(""));
        for (const auto& [name, value] : c.headers) {
            // The server keeps header names in lower case, so the name is lowered before the
            // lookup. A count of exactly 1 also rules out a libcurl default sent beside the given
            // header.
            std::string lower_name;
            for (const char ch : name) lower_name += static_cast<char>(std::tolower(ch));
            EXPECT_EQ(seen.headers.count(lower_name), 1u) << name;
            EXPECT_EQ(seen.header(lower_name), value) << name;
        }
        // For large bodies libcurl adds "Expect: 100-continue" by itself and waits for the
        // server's go-ahead; the 2 MiB POST would show it.
        EXPECT_EQ(seen.headers.count("expect"), 0u);
        // Picks the cases with a body but no Content-Type of their own: the 2 MiB POST with one
        // header and the PUT with none. libcurl would label a POST body as form data by default,
        // which must not happen.
        if (c.body && c.headers.size() < 2) {
            EXPECT_EQ(seen.headers.count("content-type"), 0u);
        }
        // A POST without a body must still announce a length of 0, so that the server does not
        // have to guess whether one follows.
        if (c.method == "POST" && !c.body) {
            EXPECT_EQ(seen.header("content-length"), "0");
        }
    }
}

TEST(HttpClient, ParallelSendsFromSeveralThreads) {
    // No answer goes out before all four requests have arrived: every exchange is under way at
    // once, however slowly the threads start.
    std::mutex mutex;
    // Declared before the server, like the mutex and the counter, because the server's handler
    // uses all three by reference.
    std::condition_variable arrived_changed;
    int arrived = 0;
    HttpsServer server([&](const ServerRequest& request) {
        std::unique_lock lock(mutex);
        ++arrived;
        arrived_changed.notify_all();
        // Waiting releases the mutex, which lets the other handlers in to raise the count. The
        // time limit keeps a request that never arrives from blocking the test forever.
        arrived_changed.wait_for(lock, 60s, [&] { return arrived == 4; });
        return ServerResponse::text(200, "answer to " + request.target);
    });
    const auto client = client_for(server);
    // Each thread writes only its own element and the elements are read after the joins, so no
    // lock is needed.
    Outcome outcomes[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value, as the loop changes it while the threads run; everything
        // else is shared by reference.
        threads.emplace_back([&, i] {
            outcomes[i] = get(*client, std::string(product::CATALOG_BASE) + "/v1/catalog/" +
                                           std::to_string(i) + ".json");
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(outcomes[i].result.has_value()) << i;
        EXPECT_EQ(outcomes[i].body, "answer to /v1/catalog/" + std::to_string(i) + ".json");
    }
    // An HTTP/1.1 connection carries one exchange at a time here, and all four were open at once,
    // so none could share a connection.
    EXPECT_EQ(server.connections(), 4u);
}

// The settings can be put on a handle that is driven elsewhere; the connection it opens stays
// open for the next request on the same handle.
TEST(HttpClient, SettingsApplyToOutsideHandles) {
    HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
    const auto client = client_for(server);
    {
        // The inner block destroys the handle before the client, as apply_settings requires.
        const auto easy = outside_handle(*client);
        ASSERT_NE(easy, nullptr);
        EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
        // The second transfer on the same handle must find the connection of the first still open;
        // the single connection counted below proves it.
        EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
    }

    const std::vector<ServerRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("user-agent"), product::user_agent);
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.offered_protocols(), ONLY_HTTP_1_1);
}

// Requests in a row go over the connection the first one opened; a handle of the client's that
// has no connection yet resumes the TLS session of another instead of a full handshake.
TEST(HttpClient, RequestsReuseTheConnectionAndHandlesShareTlsSessions) {
    HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
    const auto client = client_for(server);
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = get(*client);
        ASSERT_TRUE(outcome.result.has_value()) << i;
        EXPECT_EQ(outcome.body, "ok");
    }
    EXPECT_EQ(server.connections(), 1u);
    // With only one connection opened so far there was nothing to resume, which makes the later
    // count of 1 attributable to the outside handle.
    EXPECT_EQ(server.resumed_handshakes(), 0u);

    {
        // This handle has its own connection cache, so it cannot use the client's kept connection
        // and has to shake hands. What it can share is the TLS session, and that comes through
        // apply_settings.
        const auto easy = outside_handle(*client);
        ASSERT_NE(easy, nullptr);
        EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK);
    }
    EXPECT_EQ(server.connections(), 2u);
#ifndef _WIN32  // the relay under wine cannot tell a resumed handshake
    EXPECT_EQ(server.resumed_handshakes(), 1u);
#endif
    // Three requests through the client and one through the outside handle.
    EXPECT_EQ(server.requests().size(), 4u);
}

// Only a GET (or HEAD) may ride a connection kept from an earlier request (libcurl would send it
// again if that connection turned out closed); any other method opens its own and closes it
// after the answer, leaving the kept connection to the next GET.
TEST(HttpClient, OnlyGetsUseAKeptConnection) {
    // With GET in the middle all three share one connection. With another method the first GET
    // opens one, the method opens a second, and the last GET returns to the first: 2 in all. A 1
    // would mean the method rode the kept connection, a 3 that the kept one was lost.
    const struct {
        const char* method;
        std::optional<std::string> body;
        std::size_t connections;  // after GET, the method, GET
    } cases[] = {
        {"GET", std::nullopt, 1}, {"POST", "{}", 2},           {"POST", std::nullopt, 2},
        {"PUT", "x", 2},          {"DELETE", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A new server and client for each case start the counts from zero and leave no kept
        // connection from the case before.
        HttpsServer server([](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
        const auto client = client_for(server);
        ASSERT_TRUE(get(*client).result.has_value());
        ASSERT_TRUE(
            fetch(*client, Request{.method = c.method, .url = api_url, .body = c.body}).result);
        ASSERT_TRUE(get(*client).result.has_value());
        EXPECT_EQ(server.requests().size(), 3u);
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// Threads that send in turn share the kept handles without ever using one at the same time: each
// answer is its own request's, and no more connections are opened than requests ran at once.
TEST(HttpClient, ThreadsSendingInTurnShareTheKeptConnections) {
    HttpsServer server([](const ServerRequest& request) {
        ServerResponse response = ServerResponse::text(200, "answer to " + request.target);
        // The short delay makes requests of different threads overlap, so that handles are taken
        // and given back while others are in use.
        response.delay = 5ms;
        return response;
    });
    const auto client = client_for(server);
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 6;
    // One list per thread, so the threads record failures without a lock and the main thread does
    // the checking after the joins.
    std::vector<std::string> failures[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                // Unique for each request, for example "/v1/t2/5" for thread 2 in round 5. As the
                // server echoes it, an answer that went to the wrong thread or round is noticed.
                const std::string target =
                    "/v1/t" + std::to_string(t) + "/" + std::to_string(round);
                const Outcome outcome = get(*client, std::string(product::API_BASE) + target);
                if (!outcome.result || outcome.body != "answer to " + target) {
                    failures[t].push_back(target + ": " + outcome.body);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& failed : failures) EXPECT_EQ(failed, std::vector<std::string>{});
    // 4 threads with 6 rounds make 24 requests; more would mean that one was sent twice.
    EXPECT_EQ(server.requests().size(), std::size_t{THREADS * ROUNDS});
    // An upper bound, not an exact number: at most four requests run at once, and fewer
    // connections suffice when a thread picks up one that another has finished with.
    EXPECT_LE(server.connections(), std::size_t{THREADS});
}

}  // namespace
}  // namespace halvoren::net
