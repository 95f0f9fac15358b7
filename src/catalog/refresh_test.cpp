/*
 * Runs catalog refreshes and start-up loads against a local HTTPS server that serves small signed
 * catalogs, and checks the catalog in memory, the trust flag and the cache file together. The
 * fixture builds a State over a temporary folder, with a fixed clock and a fake registry. Failure
 * tests copy those three things before the call and compare them afterwards, since a refused
 * refresh must change none of them. Two tests hold back server answers to force overlaps: one
 * races sixteen revisions, the other switches channel in the middle of a download.
 */
#include "catalog/refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "catalog/records.hpp"
#include "download_fixture.hpp"
#include "fake_uninstall_registry.hpp"
#include "https_server.hpp"
#include "lib/snapshot.hpp"
#include "product_config.hpp"
#include "snapshot_value.hpp"
#include "state/local_files.hpp"
#include "support/base64.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

// The refresh_catalog command's answer: the snapshot built after the refresh.
Result<json::Value> refresh_command(State& state, const Clock& clock,
                                    const RefreshOptions& options = {}) {
    // A failed refresh returns its error from here, so a snapshot is built only after success.
    HALVOREN_TRY(refresh_catalog(state, clock, options));
    return testing::snapshot_value(state, clock);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::read_test_file;
using testing::release_signer;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::TestFolder;
using testing::TestSigner;
using testing::write_test_file;

constexpr std::uint64_t NOW = 1767225600;  // 2026-01-01T00:00:00Z
// 1767225600 + 604800 = 1767830400, so a catalog with this expiry is still valid under the
// fixture's clock.
constexpr std::uint64_t NEXT_WEEK = NOW + 7 * 86400;
// The catalog host the test server answers for.
constexpr const char* CATALOG_BASE = "https://updates.halvoren.com";

// The sentences are spelled out again because refresh.cpp keeps its own in an unnamed namespace.
// Rewording one there makes the tests fail until it is changed here too.
constexpr const char* NO_CONNECTION =
    "No hay conexión con el catálogo. Conservamos tus aplicaciones locales.";
constexpr const char* TOO_LARGE = "El catálogo es demasiado grande.";
constexpr const char* INTERRUPTED = "La descarga del catálogo se interrumpió.";
constexpr const char* NOT_AN_ENVELOPE = "El servicio no ha devuelto un catálogo firmado válido.";
// This and the three sentences below are not written in refresh.cpp: they come up from the key
// loading, verification and file writing that it calls, and the refresh must pass them on
// unaltered.
constexpr const char* OUTDATED =
    "El catálogo ha caducado o intenta retroceder a una revisión anterior.";
constexpr const char* FOREIGN = "La firma del catálogo no pertenece a Halvoren.";
constexpr const char* NOT_CONFIGURED =
    "La distribución firmada todavía no está configurada en esta edición del Launcher.";
constexpr const char* UNWRITABLE = "No se puede escribir en el directorio del Launcher.";

// The returned clock gives the same instant on every call, so expiry checks do not depend on the
// day or the speed of the run.
Clock fixed_clock(std::uint64_t seconds) {
    return [seconds] {
        return std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    };
}

// A small catalog that verifies at NOW unless `expires_at` says otherwise.
json::Value catalog_json(std::uint64_t revision, std::uint64_t expires_at = NEXT_WEEK,
                         std::uint64_t generated_at = NOW - 3600) {
    // An app that is only announced can have an empty release list, which keeps the catalog small
    // and free of download data.
    const json::Value app = {
        {"id", "telar"},
        {"name", "Telar"},
        {"tagline", "Tejido de datos."},
        {"description", "Pronto en el Launcher."},
        {"category", "tools"},
        {"icon", "/apps/telar.png"},
        {"accent", "#3366ff"},
        {"status", "coming_soon"},
        {"releases", json::Value::array()},
    };
    // Times are whole seconds since the epoch. By default the catalog was generated an hour before
    // NOW and expires a week after it, so a test needs to name only the value it is about.
    return {
        {"schemaVersion", 1},
        {"revision", revision},
        {"generatedAt", generated_at},
        {"expiresAt", expires_at},
        {"apps", json::Value::array({app})},
    };
}

// The signature covers the raw JSON bytes, not their Base64 form. Both are made from the same
// string, because writing the JSON a second time in another layout would break the match.
Envelope sign(const json::Value& catalog, const TestSigner& signer = release_signer()) {
    const std::string bytes = *json::write_compact(catalog);
    return Envelope{base64::encode(bytes), signer.signature_text(bytes)};
}

// The compact form is what the server sends; the cache holds the same envelope in the indented
// form.
std::string envelope_text(const Envelope& envelope) {
    return *json::write_compact(envelope_to_json(envelope));
}

// The exact bytes catalog.signed.json holds for `envelope`.
std::string cache_text(const Envelope& envelope) {
    return *json::write_pretty(envelope_to_json(envelope));
}

// `text` followed by JSON white space up to `size` bytes.
std::string padded(std::string text, std::size_t size) {
    // Spaces after the closing brace are still valid JSON, so the size limit is the only thing the
    // padding can trip. resize would cut a text longer than `size`, so callers pass a size above
    // the text's own.
    text.resize(size, ' ');
    return text;
}

// Decodes and parses without checking the signature, to give the expected value for comparisons. A
// payload that does not parse throws from value().
Catalog catalog_of(const Envelope& envelope) {
    return parse_catalog(*base64::decode(envelope.payload)).value();
}

ServerResponse answer(const std::string& body) { return ServerResponse::text(200, body); }

// What a failed refresh must leave exactly as it was.
struct Kept {
    Catalog catalog;
    bool trusted;
    // Empty when there is no cache file, which is a different state from a file with no content.
    std::optional<std::string> cache;
};

// Each test gets its own folder, registry and clock, and builds its states from them. A state can
// be made twice over the same folder to imitate a restart, as the cache file is what carries over.
class Refresh : public ::testing::Test {
protected:
    // Gives a state on the built-in catalog, or null after recording a failure. The expectation
    // here does not stop the calling test, so callers assert the pointer before using it.
    std::shared_ptr<State> make_state(std::vector<std::string> connect_to,
                                      std::string key = release_signer().public_key_text()) {
        LauncherConfig config;
        config.api_base = std::string(product::API_BASE);
        config.catalog_base = CATALOG_BASE;
        config.release_public_key = std::move(key);
        // The client is given the test server's certificate authority and told where to connect,
        // so requests can keep the real host name in their URL and still end at the local server.
        config.network = net::TestHooks{HttpsServer::test_ca_pem(), std::move(connect_to)};
        Services services;
        // This is a plain pointer to a fixture member, so the state must not outlive the fixture.
        // Tests keep their states in local variables, which go first.
        services.uninstall_registry = &registry;
        auto state = init_state(
            config, std::move(services), [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        // The message is evaluated only when the expectation fails, so error() is not called on a
        // state that was made.
        EXPECT_TRUE(state) << state.error().message;
        return state ? *state : nullptr;
    }

    // A state started from a cache that holds `revision`, as after an earlier run's refresh.
    std::shared_ptr<State> make_cached_state(std::vector<std::string> connect_to,
                                             std::uint64_t revision) {
        std::shared_ptr<State> state = make_state(std::move(connect_to));
        // The file has to be in place before the load, and its path comes from the state, so the
        // state is made first. The load itself sends no request, so the server's count still
        // starts at zero.
        write_test_file(cache_file(*state), cache_text(sign(catalog_json(revision))));
        load_cached_catalog(*state, clock);
        EXPECT_TRUE(state->catalog_trusted.load());
        EXPECT_EQ(state->catalog.copy().revision, revision);
        return state;
    }

    static fs::path cache_file(const State& state) { return state.data_dir / CATALOG_CACHE_FILE; }

    static std::optional<std::string> cache_of(const State& state) {
        if (!fs::exists(cache_file(state))) {
            return std::nullopt;
        }
        return read_test_file(cache_file(state));
    }

    // Call it after the set-up and before the refresh under test: what it copies becomes the
    // expected outcome.
    static Kept kept(State& state) {
        return {state.catalog.copy(), state.catalog_trusted.load(), cache_of(state)};
    }

    static void expect_kept(State& state, const Kept& before) {
        EXPECT_EQ(state.catalog.copy(), before.catalog);
        EXPECT_EQ(state.catalog_trusted.load(), before.trusted);
        EXPECT_EQ(cache_of(state), before.cache);
    }

    // A failed ASSERT leaves only this helper, not the test, but it does keep error() from being
    // read on a success. These errors carry a message alone, with neither a status nor a captcha.
    static void expect_rejected(const Result<json::Value>& result, const char* message) {
        ASSERT_FALSE(result) << "unexpected success";
        EXPECT_EQ(result.error().message, message);
        EXPECT_FALSE(result.error().status);
        EXPECT_FALSE(result.error().captcha);
    }

    TestFolder folder;
    testing::FakeRegistry registry{{}};  // nothing installed
    Clock clock = fixed_clock(NOW);
};

TEST_F(Refresh, StoresVerifiesAndAnswersWithTheSnapshot) {
    // Text around the signature's Base64 is allowed and must survive the cache as valid JSON.
    Envelope envelope = sign(catalog_json(7));
    // The added white space sits outside the Base64, so the signature still verifies, while the
    // line breaks and the tab must be escaped when the envelope is written as JSON.
    envelope.signature = " \n" + envelope.signature + "\t\n";
    HttpsServer server([&](const ServerRequest&) { return answer(envelope_text(envelope)); });
    std::shared_ptr<State> state = make_state(server.connect_to());
    ASSERT_TRUE(state);
    // The channel is set before the refresh because its name becomes part of the path, here
    // /v1/catalog/beta.json.
    state->settings.with([](Settings& settings) { settings.channel = "beta"; });

    Result<json::Value> reply = refresh_command(*state, clock);

    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["catalog"]["revision"], 7);
    EXPECT_EQ((*reply)["catalogTrusted"], true);
    EXPECT_EQ(state->catalog.copy(), catalog_of(envelope));
    EXPECT_TRUE(state->catalog_trusted.load());

    const std::vector<ServerRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/catalog/beta.json");
    EXPECT_EQ(requests[0].header("host"), "updates.halvoren.com");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);

    // Signing the decoded payload again must give the same text as before, so the expected file is
    // built from its parts rather than by the writer under test.
    const std::string signature =
        release_signer().signature_text(*base64::decode(envelope.payload));
    EXPECT_EQ(cache_of(*state), "{\n  \"payload\": \"" + envelope.payload +
                                    "\",\n  \"signature\": \" \\n" + signature + "\\t\\n\"\n}");
    // The staging file must be gone once the envelope stands under its final name.
    EXPECT_FALSE(fs::exists(state->data_dir / "catalog.signed.json.next"));

    // The next start trusts it.
    std::shared_ptr<State> restarted = make_state({});
    // The restarted state has the same folder but no server to connect to, so its trust can come
    // only from the cache file.
    load_cached_catalog(*restarted, clock);
    EXPECT_TRUE(restarted->catalog_trusted.load());
    EXPECT_EQ(restarted->catalog.copy(), catalog_of(envelope));
}

TEST_F(Refresh, AcceptsUpToTheLimitAndTheSameOrAFirstRevision) {
    const Envelope seven = sign(catalog_json(7));
    // It has the revision already cached but was generated at NOW - 60 instead of NOW - 3600. The
    // two catalogs therefore compare unequal, and the case passes only if the new one really
    // replaced the old.
    const Envelope five_again = sign(catalog_json(5, NEXT_WEEK, NOW - 60));
    const Envelope zero = sign(catalog_json(0));
    const std::string at_limit = padded(envelope_text(seven), CATALOG_DOWNLOAD_LIMIT);
    ServerResponse chunked_at_limit = answer(at_limit);
    // A chunked answer announces no total length, so the limit must be applied while reading.
    // 6,291,456 bytes make 62 chunks of 100,000 and a last one of 91,456, and the final byte must
    // still be accepted.
    chunked_at_limit.framing = ServerResponse::Framing::chunked;
    chunked_at_limit.chunk_size = 100'000;

    const struct {
        const char* name;
        std::optional<std::uint64_t> cached;  // none: started from the built-in catalog
        ServerResponse response;
        // A reference to one of the envelopes above, which live longer than the table.
        const Envelope& served;
    } cases[] = {
        {"6,291,456 bytes announced", 5, answer(at_limit), seven},
        {"6,291,456 bytes chunked", 5, chunked_at_limit, seven},
        {"same revision stored again", 5, answer(envelope_text(five_again)), five_again},
        {"revision 0 over the built-in catalog", std::nullopt, answer(envelope_text(zero)), zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A cache left by the previous case would otherwise still be there for the next one, and
        // the case that starts from the built-in catalog must have none.
        folder.remove();
        fs::create_directory(folder.path());
        HttpsServer server([&](const ServerRequest&) { return c.response; });
        std::shared_ptr<State> state = c.cached ? make_cached_state(server.connect_to(), *c.cached)
                                                : make_state(server.connect_to());
        ASSERT_TRUE(state);

        Result<json::Value> reply = refresh_command(*state, clock);

        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(state->catalog.copy(), catalog_of(c.served));
        EXPECT_TRUE(state->catalog_trusted.load());
        EXPECT_EQ(cache_of(*state), cache_text(c.served));
    }
}

TEST_F(Refresh, FailuresKeepCatalogTrustAndCache) {
    const std::string good = envelope_text(sign(catalog_json(7)));
    const std::string over_limit = padded(good, CATALOG_DOWNLOAD_LIMIT + 1);
    std::string extra_key = good;
    // Compact JSON ends in a single brace, so inserting before the last byte adds a member and
    // keeps the text valid. The refusal is then due to the unknown key, not to broken syntax.
    extra_key.insert(extra_key.size() - 1, R"(,"comment":"x")");

    // Takes the response by value and returns the changed copy, so a table row can adjust a few
    // fields in place.
    const auto with = [](ServerResponse response, auto&& change) {
        change(response);
        return response;
    };
    using Framing = ServerResponse::Framing;

    // The two stall deadlines leave room for a TLS handshake on a machine busy with other tests;
    // the others are never reached.
    const struct {
        const char* name;
        ServerResponse response;
        const char* message;
        // Rows that give no deadline use 60 s. The two that do use 10 s against a pause of 120 s,
        // so the deadline is sure to come first.
        std::chrono::milliseconds timeout = 60s;
    } cases[] = {
        {"closed before the head", with(answer(good), [](auto& r) { r.close_before_head = true; }),
         NO_CONNECTION},
        {"no head before the deadline", with(answer(good), [](auto& r) { r.delay = 120s; }),
         NO_CONNECTION, 10s},
        {"301 not followed",
         with(ServerResponse::text(301, good),
              [](auto& r) { r.headers.emplace_back("Location", "https://updates.halvoren.com/"); }),
         "El catálogo no está disponible (HTTP 301)."},
        {"404", ServerResponse::text(404, "no"), "El catálogo no está disponible (HTTP 404)."},
        {"500", ServerResponse::text(500, good), "El catálogo no está disponible (HTTP 500)."},
        // The body would only come after the deadline: refused on the announced length alone,
        // or the stalled read would end as an interruption.
        {"6,291,457 bytes announced",
         with(answer(over_limit),
              [](auto& r) {
                  r.chunk_size = 65536;
                  r.chunk_delay = 120s;
              }),
         TOO_LARGE},
        {"6,291,457 bytes chunked",
         with(answer(over_limit),
              [](auto& r) {
                  // With no announced length, the excess shows only by counting: 62 chunks bring
                  // 6,200,000 bytes, and the last, of 91,457, passes the limit by one.
                  r.framing = Framing::chunked;
                  r.chunk_size = 100'000;
              }),
         TOO_LARGE},
        {"6,291,457 bytes until the connection closes",
         with(answer(over_limit), [](auto& r) { r.framing = Framing::close; }), TOO_LARGE},
        {"body cut off", with(answer(good), [](auto& r) { r.cut_body_at = 40; }), INTERRUPTED},
        {"body stalls past the deadline",
         with(answer(good),
              [](auto& r) {
                  // The head arrives but the body then stops. That is why this row expects an
                  // interruption, while the row with the delayed head expects no connection.
                  r.chunk_size = 64;
                  r.chunk_delay = 120s;
              }),
         INTERRUPTED, 10s},
        {"not JSON", answer("<html>catálogo</html>"), NOT_AN_ENVELOPE},
        {"envelope with an extra key", answer(extra_key), NOT_AN_ENVELOPE},
        {"lower revision", answer(envelope_text(sign(catalog_json(4)))), OUTDATED},
        {"expired download", answer(envelope_text(sign(catalog_json(7, NOW)))), OUTDATED},
        {"signed by another key", answer(envelope_text(sign(catalog_json(7), TestSigner(2)))),
         FOREIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.remove();
        fs::create_directory(folder.path());
        HttpsServer server([&](const ServerRequest&) { return c.response; });
        // Starting from revision 5 gives the last rows their meaning: 4 is a step back, while 7
        // would be accepted if it were neither expired nor signed by another key. The expired one
        // has expiresAt equal to NOW, so a catalog is already out of date in the very second it
        // names.
        std::shared_ptr<State> state = make_cached_state(server.connect_to(), 5);
        ASSERT_TRUE(state);
        const Kept before = kept(*state);

        expect_rejected(refresh_command(*state, clock, {.timeout = c.timeout}), c.message);

        expect_kept(*state, before);
        // One request means that the failure was not retried and the redirect was not followed.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(Refresh, NoServerKeepsWhatWasThere) {
    std::vector<std::string> nowhere;
    {
        // This server exists only to obtain an address. It is destroyed at the end of the block,
        // so nothing is listening there when the refresh tries to connect.
        HttpsServer gone([](const ServerRequest&) { return answer(""); });
        nowhere = gone.connect_to();
    }
    // The two rounds cover both values of the trust flag: a failed refresh must neither grant
    // trust nor take it away.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "after a cached catalog" : "on the built-in catalog");
        folder.remove();
        fs::create_directory(folder.path());
        std::shared_ptr<State> state = cached ? make_cached_state(nowhere, 5) : make_state(nowhere);
        ASSERT_TRUE(state);
        const Kept before = kept(*state);

        expect_rejected(refresh_command(*state, clock), NO_CONNECTION);
        expect_kept(*state, before);
    }
}

TEST_F(Refresh, NoReleaseKeyMeansNoRequest) {
    HttpsServer server(
        [](const ServerRequest&) { return answer(envelope_text(sign(catalog_json(7)))); });
    std::shared_ptr<State> state = make_state(server.connect_to(), "");
    ASSERT_TRUE(state);
    const Kept before = kept(*state);

    expect_rejected(refresh_command(*state, clock), NOT_CONFIGURED);
    expect_kept(*state, before);
    // The key is loaded before the download starts. Counting connections is stricter than counting
    // requests, since a handshake with no request after it would show up here too.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Refresh, UnwritableCacheKeepsTheOldCatalogAndTrust) {
    HttpsServer server(
        [](const ServerRequest&) { return answer(envelope_text(sign(catalog_json(7)))); });
    std::shared_ptr<State> state = make_state(server.connect_to());
    ASSERT_TRUE(state);
    // The staging file cannot be opened where a folder with something in it stands.
    const fs::path staging = state->data_dir / "catalog.signed.json.next";
    fs::create_directory(staging);
    write_test_file(staging / "keep", "x");
    const Kept before = kept(*state);

    // The download and its verification succeed, and only the write fails. The envelope is stored
    // before the catalog is made current, so the error returns while memory still holds the old
    // one.
    expect_rejected(refresh_command(*state, clock), UNWRITABLE);
    expect_kept(*state, before);
    EXPECT_EQ(state->catalog.copy(), builtin_catalog().value());
    EXPECT_FALSE(state->catalog_trusted.load());
}

TEST_F(Refresh, OverlappingRefreshesEndOnTheHighestRevision) {
    constexpr std::size_t COUNT = 16;
    // Each round has a good chance of catching unserialised installs; three make a miss rare.
    constexpr int ROUNDS = 3;
    // The seed is new on every run and is part of any failure message, so the same order and
    // pauses can be generated again.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        folder.remove();
        fs::create_directory(folder.path());

        // Revisions 1 to 16 in a random order, answered once every request is in, each after a
        // short random pause, so that the downloads end close together.
        std::vector<std::uint64_t> revisions(COUNT);
        for (std::size_t i = 0; i < COUNT; ++i) {
            revisions[i] = i + 1;
        }
        std::shuffle(revisions.begin(), revisions.end(), random);
        std::vector<std::string> bodies;
        std::vector<std::chrono::milliseconds> delays;
        // Both ends are included, so a pause lasts 0, 1, 2 or 3 ms.
        std::uniform_int_distribution<int> pause(0, 3);
        for (const std::uint64_t revision : revisions) {
            bodies.push_back(envelope_text(sign(catalog_json(revision))));
            delays.emplace_back(pause(random));
        }
        // The handler uses these by reference from the server's threads. They are declared before
        // the server so that they are destroyed after it.
        std::mutex arrival_mutex;
        std::condition_variable all_in;
        std::size_t arrived = 0;
        HttpsServer server([&](const ServerRequest&) {
            std::unique_lock lock(arrival_mutex);
            // The body is chosen by order of arrival, not by worker, so it is not known which
            // worker receives which revision.
            const std::size_t i = arrived++ % COUNT;
            all_in.notify_all();
            // Waiting releases the lock, which lets the other requests in to be counted. The 5 s
            // bound keeps the test from hanging if fewer than sixteen arrive; the round then goes
            // on with less overlap.
            all_in.wait_for(lock, 5s, [&] { return arrived >= COUNT; });
            ServerResponse response = answer(bodies[i]);
            // The pause is handed to the server instead of being slept here, where it would hold
            // the lock and make the answers leave one after another.
            response.delay = delays[i];
            return response;
        });
        std::shared_ptr<State> state = make_state(server.connect_to());
        ASSERT_TRUE(state);

        std::vector<Result<json::Value>> results(COUNT);
        const auto started = std::chrono::steady_clock::now();
        {
            // Leaving this block joins every worker, so the results and the elapsed time are read
            // only when all refreshes are done. Each worker writes its own element of `results`,
            // which therefore needs no lock.
            std::vector<std::jthread> workers;
            for (std::size_t i = 0; i < COUNT; ++i) {
                workers.emplace_back([&, i] { results[i] = refresh_command(*state, clock); });
            }
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);

        // How many succeed depends on the order of the installs. If they ran 3, 16, 5, the first
        // two would be accepted and 5 refused against 16. The count is printed but not checked;
        // what is checked is that each refusal is for an outdated catalog.
        std::size_t accepted = 0;
        for (const auto& result : results) {
            if (result) {
                ++accepted;
            } else {
                EXPECT_EQ(result.error().message, OUTDATED);
            }
        }
        std::cout << "[ figures  ] round " << round << ": " << COUNT << " overlapping refreshes in "
                  << elapsed.count() << " ms, " << accepted << " accepted, " << COUNT - accepted
                  << " refused as older; served";
        for (const std::uint64_t revision : revisions) {
            std::cout << ' ' << revision;
        }
        std::cout << '\n';

        EXPECT_EQ(server.requests().size(), COUNT);
        // Revision 16 is never below the current one, so it is accepted whenever its turn comes,
        // and everything after it is refused.
        EXPECT_EQ(state->catalog.copy().revision, COUNT);
        EXPECT_TRUE(state->catalog_trusted.load());
        EXPECT_FALSE(fs::exists(state->data_dir / "catalog.signed.json.next"));

        // Loading from disk shows that the cache ended on the same revision as memory. Storing and
        // making current happen under one lock, so no other refresh can come between them.
        std::shared_ptr<State> restarted = make_state({});
        load_cached_catalog(*restarted, clock);
        EXPECT_TRUE(restarted->catalog_trusted.load());
        EXPECT_EQ(restarted->catalog.copy().revision, COUNT);
    }
}

// A stable refresh still downloading when the user switches to beta ends after the beta
// refresh, with a higher revision: it must not replace the beta catalog in memory or in the
// cache, and it answers with the snapshot as it stands.
TEST_F(Refresh, RefreshOfAChannelLeftMeanwhileChangesNothing) {
    // The stable revision is the higher one on purpose: 9 would pass the revision check against 5,
    // so only the channel check can keep it out.
    const Envelope stable = sign(catalog_json(9));
    const Envelope beta = sign(catalog_json(5));
    std::mutex mutex;
    std::condition_variable changed;
    bool stable_asked = false;
    bool release_stable = false;
    HttpsServer server([&](const ServerRequest& request) {
        // Beta is answered at once, without the lock, so it can finish while the stable request is
        // still held below.
        if (request.target == "/v1/catalog/beta.json") {
            return answer(envelope_text(beta));
        }
        std::unique_lock lock(mutex);
        stable_asked = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return release_stable; });
        return answer(envelope_text(stable));
    });
    std::shared_ptr<State> state = make_state(server.connect_to());
    ASSERT_TRUE(state);
    state->settings.with([](Settings& settings) { settings.channel = "stable"; });

    // Starts as a failure, so a thread that never assigned its result could not pass for a
    // success.
    Result<json::Value> stable_reply = fail("not run");
    std::jthread stable_refresh([&] { stable_reply = refresh_command(*state, clock); });
    {
        std::unique_lock lock(mutex);
        // The request path already contains the channel, so once the request is in, the refresh
        // has read "stable". Switching earlier could make it ask for beta instead.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return stable_asked; }));
    }
    state->settings.with([](Settings& settings) { settings.channel = "beta"; });
    const Result<json::Value> beta_reply = refresh_command(*state, clock);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the handler cannot miss the change between testing the flag and
        // going to sleep.
        release_stable = true;
    }
    changed.notify_all();
    // The thread writes `stable_reply`, so it must have ended before that is read below.
    stable_refresh.join();

    ASSERT_TRUE(beta_reply) << beta_reply.error().message;
    EXPECT_EQ((*beta_reply)["catalog"]["revision"], 5);
    ASSERT_TRUE(stable_reply) << stable_reply.error().message;
    // The late refresh succeeds without installing anything, so its snapshot shows beta's revision
    // 5 and not the 9 it downloaded.
    EXPECT_EQ((*stable_reply)["catalog"]["revision"], 5);
    EXPECT_EQ(state->catalog.copy(), catalog_of(beta));
    EXPECT_TRUE(state->catalog_trusted.load());
    EXPECT_EQ(cache_of(*state), cache_text(beta));
    EXPECT_EQ(server.requests().size(), 2u);
}

// Adds nothing to the fixture; it gives the start-up tests a suite name of their own.
class CachedCatalog : public Refresh {};

TEST_F(CachedCatalog, OnlyAVerifiedCacheOfAtMost8MiBIsTrusted) {
    const std::string fresh = cache_text(sign(catalog_json(5)));
    std::string extra_key = fresh;
    // The indented form ends in a line break and a brace, so the insertion point is two bytes from
    // the end, right after the last member. The result is still valid JSON with one key too many.
    extra_key.insert(extra_key.size() - 2, ",\n  \"comment\": \"x\"");

    const struct {
        const char* name;
        std::optional<std::string> content;             // none: no file
        // The expired row expects trust, unlike an expired download: a load at start accepts a
        // catalog that has run out since it was stored. It also accepts any revision, as its
        // minimum is 0.
        std::optional<std::uint64_t> trusted_revision;  // none: ignored
    } cases[] = {
        {"fresh", fresh, 5},
        {"expired since it was stored", cache_text(sign(catalog_json(6, NOW - 10))), 6},
        {"8,388,608 bytes", padded(fresh, CATALOG_CACHE_LIMIT), 5},
        {"8,388,609 bytes", padded(fresh, CATALOG_CACHE_LIMIT + 1), std::nullopt},
        {"signed by another key", cache_text(sign(catalog_json(5), TestSigner(2))), std::nullopt},
        {"not JSON", fresh.substr(0, fresh.size() - 1), std::nullopt},
        {"extra key", extra_key, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder.remove();
        fs::create_directory(folder.path());
        std::shared_ptr<State> state = make_state({});
        ASSERT_TRUE(state);
        // With no content the file is left absent, which must be ignored as quietly as a file that
        // is refused.
        if (c.content) {
            write_test_file(cache_file(*state), *c.content);
        }

        load_cached_catalog(*state, clock);

        if (c.trusted_revision) {
            EXPECT_TRUE(state->catalog_trusted.load());
            EXPECT_EQ(state->catalog.copy().revision, *c.trusted_revision);
        } else {
            EXPECT_FALSE(state->catalog_trusted.load());
            EXPECT_EQ(state->catalog.copy(), builtin_catalog().value());
        }
        // Loading only reads. A refused file stays on disk byte for byte, and a missing one is not
        // created.
        EXPECT_EQ(cache_of(*state), c.content);
    }
}

}  // namespace
}  // namespace halvoren
