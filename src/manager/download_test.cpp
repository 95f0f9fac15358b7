/*
 * Runs whole downloads against a local HTTPS server and checks the error message, the bytes on
 * disk, the requests made and the progress events. The DownloadTest fixture holds the target path,
 * cancel flag and event list that its download() uses, and the tests vary the server's answers,
 * the package record, the file operations or the moment of the cancel. Tests that download more
 * than once must remove the target in between, because the download refuses an existing file, and
 * reset the events and the flag where they matter. Sizes on both sides of 16,777,216 bytes take
 * the code through its single-request and its ranged path.
 */
#include "manager/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "download_fixture.hpp"
#include "faulty_file_ops.hpp"
#include "https_server.hpp"
#include "os/files.hpp"
#include "test_environment.hpp"
#include "test_folder.hpp"
#include "test_helper_process.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::download_messages;
using testing::HttpsServer;
using testing::on_range;
using testing::package_bytes;
using testing::release_signer;
using testing::second_slice;
using testing::serve_file;
using testing::ServerFault;
using testing::ServerRequest;
using testing::ServerResponse;
using testing::sha256_hex;
using testing::TestFolder;
using testing::with_content_range;

// ranges_asked expects the path part of this address in each request, so the two change together.
constexpr const char* URL = "https://downloads.halvoren.com/telar/telar-1.2.0.msi";

// The record describes `bytes` as they should arrive. Tests that need a mismatch edit the returned
// package or let the server send something else.
Package package_for(const std::string& bytes) {
    Package package = testing::cached_signed_msi(bytes, URL);
    package.executable = "Telar/Telar.exe";
    return package;
}

// Waits a busy machine never mistakes for a stall, and a brisk ticker; the stall cases shorten
// the one they test.
constexpr DownloadTimings FAST{
    .start_timeout = 10s, .stall_timeout = 10s, .progress_period = 20ms, .event_spacing = 100ms};

// GoogleTest builds a new fixture for each TEST_F, so nothing carries over between tests; loops
// inside one test share these members and have to reset them.
class DownloadTest : public ::testing::Test {
protected:
    // Gives null after recording the failure, since an ASSERT cannot be used in a function that
    // returns a value. download() turns the null into an error of its own.
    std::shared_ptr<State> make_state(const HttpsServer& server) {
        auto state = init_state(
            testing::loopback_config(server), Services{},
            [this] { return std::optional(folder.path()); },
            std::make_shared<Catalog>(builtin_catalog().value()));
        EXPECT_TRUE(state) << state.error().message;
        return state ? *state : nullptr;
    }

    // Runs one download to its end on the calling thread, with a fresh state, and records the
    // events in order. Options given by a test replace the default as a whole, so a test that
    // passes its own must name FAST again to keep those waits.
    Result<void> download(const HttpsServer& server, const Package& package,
                          DownloadOptions options = {.timings = FAST}) {
        std::shared_ptr<State> state = make_state(server);
        if (!state) return std::unexpected(command_error("no state"));
        return download_and_verify(
            *state, "telar", package, target, cancel,
            [this](const InstallationProgress& progress) {
                // Tests read the events from other threads while a download runs, so the list is
                // guarded. on_event is called with the lock held: a hook that takes `mutex` again
                // would deadlock.
                std::lock_guard lock(mutex);
                events.push_back(progress);
                if (on_event) on_event(progress);
            },
            options);
    }

    // Read in one piece: a byte-by-byte read of 20 MB is slow under the sanitizers.
    std::string on_disk() const {
        // A missing file reads as an empty string, because the size is then taken as 0 and the
        // read asks for nothing.
        std::ifstream in(target, std::ios::binary);
        std::string bytes(fs::exists(target) ? fs::file_size(target) : 0, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    // Must stay above `target`, whose initialiser uses it; members are initialised in the order of
    // their declaration.
    TestFolder folder;
    fs::path target = folder / "telar-download.msi";
    // Passed by reference to the download, so a test may set it from a hook or another thread
    // while the transfer runs. A run that was cancelled leaves it set.
    CancelFlag cancel{false};
    std::mutex mutex;
    std::vector<InstallationProgress> events;
    // Optional hook, run after the event has been stored; an empty function is skipped.
    std::function<void(const InstallationProgress&)> on_event;
};

// Checks the parts common to all requests and returns their Range headers, with an empty string
// for a request that had none.
std::vector<std::string> ranges_asked(const HttpsServer& server) {
    std::vector<std::string> ranges;
    for (const ServerRequest& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/telar/telar-1.2.0.msi");
        // A compressed body would have other lengths and offsets than the file, so the request
        // must ask for the plain bytes.
        EXPECT_EQ(request.header("accept-encoding"), "identity");
        ranges.push_back(request.header("range"));
    }
    // The order is that of text, not of numbers: "bytes=12582912-…" comes before
    // "bytes=4194304-…". Expected lists have to be written the same way.
    std::ranges::sort(ranges);  // ranges after the first arrive in any order
    return ranges;
}

TEST_F(DownloadTest, PlansSingleOrRangedRequestsByTheSizeAndWritesTheSameBytes) {
    struct Case {
        std::size_t size;
        std::vector<std::string> ranges;
    };
    // 16,777,215 bytes is the largest size fetched with one plain request. One byte more makes
    // four ranges of 4,194,304 bytes. 20,000,000 bytes makes those four and a fifth,
    // 16777216-19999999, which is shorter with 3,222,784 bytes.
    const Case cases[] = {
        {1000, {""}},
        {16'777'215, {""}},
        {16'777'216,
         {"bytes=0-4194303", "bytes=12582912-16777215", "bytes=4194304-8388607",
          "bytes=8388608-12582911"}},
        {20'000'000,
         {"bytes=0-4194303", "bytes=12582912-16777215", "bytes=16777216-19999999",
          "bytes=4194304-8388607", "bytes=8388608-12582911"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string& bytes = package_bytes(c.size);
        HttpsServer server(
            [&](const ServerRequest& request) { return serve_file(bytes, request); });
        // The previous size left its file here, and the download would end with CANNOT_CREATE.
        fs::remove(target);
        events.clear();

        const Result<void> result = download(server, package_for(bytes));

        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(ranges_asked(server), c.ranges);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of up to 20
        // MB.
        EXPECT_TRUE(on_disk() == bytes);
        // The opening and the verifying event are certain; how many periodic ones lie between them
        // depends on the speed of the machine.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front(),
                  (InstallationProgress{"telar", "downloading", 0, c.size,
                                        "Descargando desde la distribución segura de Halvoren…",
                                        true, std::nullopt}));
        // The verifying event reports the full size as received and, like the first, has no rate.
        EXPECT_EQ(events.back(),
                  (InstallationProgress{"telar", "verifying", c.size, c.size,
                                        "Verificando la firma de Halvoren y la integridad del "
                                        "paquete…",
                                        true, std::nullopt}));
        // Four requests at most at once, each connection reused for the ranges after.
        EXPECT_LE(server.connections(), RANGE_CONCURRENCY);
    }
}

// What a faulty server does to the request it receives; none serves it well.
TEST_F(DownloadTest, JudgesEveryAnswerAndReportsEachFaultWithItsMessage) {
    // BIG is the smallest size fetched in ranges, so its first request is a probe that shows
    // whether the server supports them. SMALL goes out as a single request.
    constexpr std::size_t BIG = 16'777'216;
    constexpr std::size_t SMALL = 100'000;
    // Faults placed on this range meet a download whose first range was answered well, so they
    // test the check of later ranges and not of the probe.
    const std::string second = testing::SECOND_RANGE;
    // A fault may return nothing for a request, which is then served properly; this lets a case
    // spoil one request and leave the others alone.
    struct Case {
        const char* name;
        std::size_t size;
        ServerFault fault;
        std::optional<std::string> message;  // none: succeeds
        std::size_t requests;                // 0: not checked
        DownloadTimings timings = FAST;
    };
    // Requests are counted where the number is fixed. Once ranges run in parallel, how many were
    // sent before one failed is a matter of timing, so those cases hold 0.
    const Case cases[] = {
        {"range ignored", BIG,
         [](const ServerRequest&, const std::string& bytes) {
             // A 200 with the whole body is a valid answer to a range request, so the first
             // response is used as the download and no second request follows.
             return ServerResponse::text(200, bytes);
         },
         std::nullopt, 1},
        {"probe 416", BIG,
         [](const ServerRequest& request, const std::string&) -> std::optional<ServerResponse> {
             // The probe carries a Range header and is refused; the request after it has none and
             // gets the whole file. That makes the two requests counted, here and for 400 and 501.
             if (request.header("range").empty()) return std::nullopt;
             return ServerResponse::text(416, "");
         },
         std::nullopt, 2},
        {"probe 400", BIG,
         [](const ServerRequest& request, const std::string&) -> std::optional<ServerResponse> {
             if (request.header("range").empty()) return std::nullopt;
             return ServerResponse::text(400, "");
         },
         std::nullopt, 2},
        {"probe 501", BIG,
         [](const ServerRequest& request, const std::string&) -> std::optional<ServerResponse> {
             if (request.header("range").empty()) return std::nullopt;
             return ServerResponse::text(501, "no");
         },
         std::nullopt, 2},
        {"probe 404", BIG,
         [](const ServerRequest&, const std::string&) { return ServerResponse::text(404, "none"); },
         "El instalador no está disponible (HTTP 404).", 1},
        {"redirect not followed", SMALL,
         [](const ServerRequest&, const std::string&) {
             // The Location is ignored: the 302 is reported like any other status without the
             // file, after one request.
             ServerResponse response = ServerResponse::text(302, "");
             response.headers.emplace_back("Location", "https://downloads.halvoren.com/x");
             return response;
         },
         "El instalador no está disponible (HTTP 302).", 1},
        {"probe with an unknown total", BIG,
         on_range("bytes=0-4194303",
                  [](const std::string& bytes) {
                      // The body has the right 4,194,304 bytes, but "*" leaves the total open, so
                      // it cannot be compared with the size in the package record.
                      return with_content_range(206, bytes.substr(0, 4194304), "bytes 0-4194303/*");
                  }),
         WRONG_RANGE, 1},
        {"wrong start", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // Both ends are one too low, so the length is still 4,194,304 and only a
                      // comparison of the start itself finds the shift.
                      return with_content_range(206, second_slice(bytes),
                                                "bytes 4194303-8388606/16777216");
                  }),
         WRONG_RANGE, 0},
        {"wrong end", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // The start is right and the end is one too high, 8388608 instead of
                      // 8388607.
                      return with_content_range(206, second_slice(bytes),
                                                "bytes 4194304-8388608/16777216");
                  }),
         WRONG_RANGE, 0},
        {"wrong total", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // The range is right, but the total is one more than the package's
                      // 16,777,216, as if the server held another file.
                      return with_content_range(206, second_slice(bytes),
                                                "bytes 4194304-8388607/16777217");
                  }),
         WRONG_RANGE, 0},
        {"unknown total", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // The total is required in later ranges too, not just in the probe.
                      return with_content_range(206, second_slice(bytes),
                                                "bytes 4194304-8388607/*");
                  }),
         WRONG_RANGE, 0},
        {"no content range", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // The bytes are the right ones, but without a Content-Range nothing says
                      // which part of the file they are.
                      return ServerResponse::text(206, second_slice(bytes));
                  }),
         WRONG_RANGE, 0},
        {"range answered 200", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // A 200 is accepted for the first request alone. On a later range it is
                      // refused even with a correct Content-Range.
                      return with_content_range(200, second_slice(bytes),
                                                "bytes 4194304-8388607/16777216");
                  }),
         WRONG_RANGE, 0},
        {"range without length", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      auto response = with_content_range(206, second_slice(bytes),
                                                         "bytes 4194304-8388607/16777216");
                      // Without a Content-Length the body ends when the connection closes. That is
                      // accepted as long as the bytes received fill the range.
                      response.framing = ServerResponse::Framing::close;
                      return response;
                  }),
         std::nullopt, 0},
        {"short range without length", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // One byte is missing, 4,194,303 of 4,194,304, and with no length announced
                      // the count at the end of the body is what shows it.
                      auto response = with_content_range(206, second_slice(bytes).substr(1),
                                                         "bytes 4194304-8388607/16777216");
                      response.framing = ServerResponse::Framing::close;
                      return response;
                  }),
         RANGE_SHORT, 0},
        {"long range without length", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // One byte too many. Written out, it would fall on the first byte of the
                      // next range.
                      auto response = with_content_range(206, second_slice(bytes) + "x",
                                                         "bytes 4194304-8388607/16777216");
                      response.framing = ServerResponse::Framing::close;
                      return response;
                  }),
         TOO_LONG, 0},
        {"range cut short", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      auto response = with_content_range(206, second_slice(bytes),
                                                         "bytes 4194304-8388607/16777216");
                      // The connection ends after 1,000 bytes of a longer announced body, so it
                      // counts as broken off and not as a short range.
                      response.cut_body_at = 1000;
                      return response;
                  }),
         BROKEN, 0},
        {"range with a wrong length", BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      // Here the shorter length is announced, 4,194,303 against the 4,194,304 of
                      // the Content-Range, so the answer is refused as a wrong range.
                      auto response = with_content_range(206, second_slice(bytes).substr(1),
                                                         "bytes 4194304-8388607/16777216");
                      return response;
                  }),
         WRONG_RANGE, 0},
        {"wrong length announced", SMALL,
         [](const ServerRequest&, const std::string& bytes) {
             // The head announces 100,001 bytes for a package of 100,000, which is judged as a
             // size mismatch and not as a body that runs too long.
             return ServerResponse::text(200, bytes + "x");
         },
         SIZE_MISMATCH, 1},
        {"long body without length", SMALL,
         [](const ServerRequest&, const std::string& bytes) {
             // The same extra byte with no length announced: it shows up as the body arrives,
             // hence the other message.
             ServerResponse response = ServerResponse::text(200, bytes + "x");
             response.framing = ServerResponse::Framing::close;
             return response;
         },
         TOO_LONG, 1},
        {"short body without length", SMALL,
         [](const ServerRequest&, const std::string& bytes) {
             // The transfer itself ends normally with 99,999 bytes; the comparison of the written
             // size with the record is what rejects it.
             ServerResponse response = ServerResponse::text(200, bytes.substr(1));
             response.framing = ServerResponse::Framing::close;
             return response;
         },
         INTEGRITY, 1},
        {"no head", SMALL,
         [](const ServerRequest&, const std::string&) {
             // The connection closes before a status line, so there is no HTTP status to report.
             ServerResponse response = ServerResponse::text(200, "");
             response.close_before_head = true;
             return response;
         },
         NOT_STARTED, 1},
        {"head too late",
         SMALL,
         [](const ServerRequest&, const std::string& bytes) {
             ServerResponse response = ServerResponse::text(200, bytes);
             // Three seconds against a start_timeout of one. The stall timeout stays at 10 s, so
             // it cannot be the one that ends the case.
             response.delay = 3s;
             return response;
         },
         NOT_STARTED,
         // On a loaded machine the start may run out before the request is even sent.
         0,
         {.start_timeout = 1s, .stall_timeout = 10s}},
        {"body stalls",
         BIG,
         on_range(second,
                  [=](const std::string& bytes) {
                      auto response = with_content_range(206, second_slice(bytes),
                                                         "bytes 4194304-8388607/16777216");
                      // The range of 4,194,304 bytes goes out in two pieces, 3,000,000 and
                      // 1,194,304, with a 3 s delay against a stall_timeout of 1 s.
                      response.chunk_size = 3'000'000;
                      response.chunk_delay = 3s;
                      return response;
                  }),
         STALLED,
         0,
         {.start_timeout = 10s, .stall_timeout = 1s}},
        {"throttled", SMALL,
         [](const ServerRequest&, const std::string& bytes) {
             ServerResponse response = ServerResponse::text(200, bytes);
             // Ten pieces 40 ms apart: slow, but each gap is far below the stall timeout, which
             // limits the silence between bytes and not the whole duration.
             response.chunk_size = 10'000;
             response.chunk_delay = 40ms;
             return response;
         },
         std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = package_bytes(c.size);
        // Set in the server's handler and read by the test, which may be on different threads,
        // hence atomic.
        std::atomic<bool> ends_with_close = false;
        HttpsServer server([&](const ServerRequest& request) {
            // Requests the fault passes over fall through to a proper answer.
            if (std::optional<ServerResponse> faulty = c.fault(request, bytes)) {
                if (faulty->framing == ServerResponse::Framing::close) ends_with_close = true;
                return *faulty;
            }
            return serve_file(bytes, request);
        });
        fs::remove(target);
        events.clear();

        const Result<void> result = download(server, package_for(bytes), {.timings = c.timings});
        // wine's Schannel decrypts the server's TLS goodbye to an empty message
        // where Windows answers SEC_I_CONTEXT_EXPIRED, so there a body that ends with the
        // connection's close reads as cut: such cases are judged only off wine.
        if (ends_with_close && testing::under_wine()) continue;

        if (c.message) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.message);
            EXPECT_TRUE(fs::exists(target));  // left for the caller
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_TRUE(on_disk() == bytes);
        }
        if (c.requests != 0) {
            EXPECT_EQ(server.requests().size(), c.requests);
        }
    }
}

// Ten pieces of 20,000 bytes with a 2 s pause in the middle give the ticker time for about twenty
// spacings of 100 ms, while the test asks for just two periodic events.
TEST_F(DownloadTest, ThrottledDeliverySendsPeriodicEventsWithTheRate) {
    const std::string& bytes = package_bytes(200'000);
    HttpsServer server([&](const ServerRequest&) {
        ServerResponse response = ServerResponse::text(200, bytes);
        response.chunk_size = 20'000;
        response.chunk_delay = 40ms;
        // Halfway, a stall of many event spacings: periodic events come however busy the machine.
        response.pause_at = 100'000;
        response.pause = 2s;
        return response;
    });

    ASSERT_TRUE(download(server, package_for(bytes)));

    // The opening event, two periodic ones and the verifying event.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().received, 0u);
    EXPECT_EQ(events.back().phase, "verifying");
    std::uint64_t last = 0;
    // Skips the first and the last event, which have other texts and no rate.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const InstallationProgress& event = events[i];
        EXPECT_EQ(event.phase, "downloading");
        EXPECT_EQ(event.message, "Descargando instalador…");
        EXPECT_EQ(event.total, bytes.size());
        ASSERT_TRUE(event.bytes_per_second);
        // Equal values are allowed, because events go on during the pause while no bytes arrive.
        EXPECT_GE(event.received, last);
        last = event.received;
    }
    // Shows that the periodic events followed the transfer and did not just repeat the opening
    // zero.
    EXPECT_GT(last, 0u);
}

// The clock stands still at one hour, so the time since the start stays zero and the spacing is
// not reached, whatever the ticker does.
TEST_F(DownloadTest, ADownloadWithinTheSpacingSendsNoPeriodicEvent) {
    const std::string& bytes = package_bytes(1000);
    HttpsServer server([&](const ServerRequest& request) { return serve_file(bytes, request); });
    // However long the download takes here, no time passes on its clock.
    DownloadOptions options{
        .steady_now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); }};
    // The other timings keep the defaults of DownloadTimings, as these options do not start from
    // FAST.
    options.timings.progress_period = 20ms;

    ASSERT_TRUE(download(server, package_for(bytes), options));

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].phase, "downloading");
    EXPECT_EQ(events[1].phase, "verifying");
}

// Spoils one property of the package at a time and expects the message of the check that covers
// it. An edit applies to the record, `served` to what the server sends.
TEST_F(DownloadTest, VerifiesSizeDigestAndSignature) {
    const std::string& bytes = package_bytes(100'000);
    std::string tampered = bytes;
    // Flips one bit and leaves the length as it is, so the size check passes. The case that serves
    // these bytes also puts their digest in the record, which leaves the signature as the check
    // that must fail.
    tampered[54'321] = static_cast<char>(tampered[54'321] ^ 0x01);
    // Eight bytes of 7 stand for a key id other than the release key's.
    std::array<unsigned char, 8> other_id{};
    other_id.fill(7);

    struct Case {
        const char* name;
        std::function<void(Package&)> edit;
        std::string served;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"upper-case digest",
         [](Package& p) {
             // Moves 'a' to 'f' up to 'A' to 'F', 32 lower in ASCII, and leaves the digits; the
             // digest must still be accepted.
             std::ranges::transform(p.sha256, p.sha256.begin(),
                                    [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
         },
         bytes, std::nullopt},
        {"wrong digest", [](Package& p) { p.sha256[10] = p.sha256[10] == '0' ? '1' : '0'; }, bytes,
         INTEGRITY},
        {"one byte changed on the way", [&](Package& p) { p.sha256 = sha256_hex(tampered); },
         tampered, NOT_AUTHENTIC},
        {"another key",
         [&](Package& p) {
             // The key id differs from that of the release key, so the signature is refused when
             // the verifier is opened, before a file exists.
             p.signature = release_signer().signature_text(bytes, {.key_id = other_id});
         },
         bytes, NOT_COMPATIBLE},
        {"legacy signature",
         [&](Package& p) {
             p.signature = release_signer().signature_text(bytes, {.legacy = true});
         },
         bytes, NOT_COMPATIBLE},
        {"bad global signature",
         [&](Package& p) {
             // Opening the verifier succeeds with this one; the fault comes out in finish(), after
             // the whole download, which explains the different message.
             p.signature = release_signer().signature_text(bytes, {.wrong_global_signature = true});
         },
         bytes, NOT_AUTHENTIC},
        {"defective signature text", [](Package& p) { p.signature = "%%%"; }, bytes,
         "La firma no es válida."},
        {"plain http", [](Package& p) { p.url = "http://downloads.halvoren.com/t.msi"; }, bytes,
         "Solo se permiten direcciones HTTPS sin credenciales."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(
            [&](const ServerRequest& request) { return serve_file(c.served, request); });
        fs::remove(target);
        Package package = package_for(bytes);
        // Applied after package_for has filled in a matching digest and signature, so all other
        // properties stay correct.
        c.edit(package);

        const Result<void> result = download(server, package);

        if (c.message) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *c.message);
        } else {
            EXPECT_TRUE(result) << result.error().message;
        }
    }
}

// Covers a target that exists already, then failures of the file operations in both download
// paths.
TEST_F(DownloadTest, FileFaults) {
    const std::string& bytes = package_bytes(3'000'000);
    HttpsServer server([&](const ServerRequest& request) { return serve_file(bytes, request); });

    testing::write_test_file(target, "old");
    const Result<void> exists = download(server, package_for(bytes));
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message, CANNOT_CREATE);
    // The existing file keeps its content: it is neither truncated nor removed.
    EXPECT_EQ(on_disk(), "old");
    // The file is created before the transfer starts, so a failure there costs no request.
    EXPECT_TRUE(server.requests().empty());

    struct Case {
        testing::Fault fault;
        const char* message;
    };
    // A fault thrown on the write stage's thread ends the download, not the process.
    const Case cases[] = {{testing::Fault::open, CANNOT_CREATE},
                          {testing::Fault::write_error, WRITE_FAILED},
                          {testing::Fault::write_nothing, WRITE_FAILED},
                          {testing::Fault::write_throws, WRITE_FAILED},
                          {testing::Fault::flush, FINISH_FAILED},
                          {testing::Fault::flush_throws, FINISH_FAILED}};
    // The single and the ranged path.
    for (const std::size_t size : {std::size_t{3'000'000}, std::size_t{16'777'216}}) {
        const std::string& served = package_bytes(size);
        // One server serves all faults of a size, as the faults are in the file operations and not
        // in its answers.
        HttpsServer each([&](const ServerRequest& request) { return serve_file(served, request); });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(size) + " " + c.message);
            testing::FaultyFileOps ops;
            ops.fault = c.fault;
            ops.writes_before_fault = 1;
            // A failed download leaves its file, and the next case would then report CANNOT_CREATE
            // instead of its own fault.
            fs::remove(target);

            const Result<void> result =
                download(each, package_for(served), {.timings = FAST, .file_ops = &ops});

            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.message);
            // Whatever was opened has been closed again, also when a write or flush threw.
            EXPECT_EQ(ops.open_files, 0);
        }
    }
}

// A write that blocks until the test lets it go: the ticker goes on sending periodic events
// meanwhile, and a cancel set during it is answered once that one system call returns, without
// another write.
TEST_F(DownloadTest, TheTickerAndTheCancelKeepGoingWhileAWriteBlocks) {
    // 8,000,000 bytes go through the single request, 16,777,216 through the ranges.
    for (const std::size_t size : {std::size_t{8'000'000}, std::size_t{16'777'216}}) {
        SCOPED_TRACE(size);
        const std::string& bytes = package_bytes(size);
        HttpsServer server(
            [&](const ServerRequest& request) { return serve_file(bytes, request); });
        // A lock of its own for `blocked` and `open`. The event list's mutex must stay free during
        // the blocked write, or the sink could not record the events being counted.
        std::mutex gate_mutex;
        std::condition_variable gate_changed;
        bool blocked = false;
        bool open = false;
        testing::FaultyFileOps ops;
        ops.before_write = [&](int earlier) {
            // Holds the first write and lets later ones through, so a write after the cancel would
            // show in ops.writes instead of hanging the test.
            if (earlier != 0) return;
            std::unique_lock lock(gate_mutex);
            blocked = true;
            // Waiting releases gate_mutex, which lets the test thread read `blocked`. The
            // predicate covers wake-ups without cause and a gate opened before the wait began.
            gate_changed.wait(lock, [&] { return open; });
        };
        const auto open_gate = [&] {
            std::lock_guard lock(gate_mutex);
            open = true;
            gate_changed.notify_all();
        };
        // Counts the events with a rate, which leaves out the opening and the verifying one. It
        // takes `mutex`, so it must not be called from on_event.
        const auto periodic = [&] {
            std::lock_guard lock(mutex);
            return std::ranges::count_if(events, [](const InstallationProgress& event) {
                return event.bytes_per_second.has_value();
            });
        };
        cancel = false;
        events.clear();
        fs::remove(target);

        // Filled on the other thread and read after the join, which is what makes the unguarded
        // access correct.
        std::optional<Result<void>> result;
        std::thread downloading([&] {
            result = download(server, package_for(bytes), {.timings = FAST, .file_ops = &ops});
        });
        // Goes on once the first write is known to be blocked; events counted before that would
        // prove nothing.
        const bool held = testing::wait_until([&] {
            std::lock_guard lock(gate_mutex);
            return blocked;
        });
        const auto before = periodic();
        // Asks for two more events, as a single one might have been under way when the write
        // blocked.
        const bool ticking = held && testing::wait_until([&] { return periodic() >= before + 2; });
        // The flag has to be set before the gate opens. The other way round, the writer could
        // begin a second write before it sees the cancel.
        cancel = true;
        open_gate();
        // The join comes before the first ASSERT: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        downloading.join();

        ASSERT_TRUE(held);
        EXPECT_TRUE(ticking);
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message, CANCELLED);
        // The blocked write was allowed to finish, and none came after it.
        EXPECT_EQ(ops.writes, 1);
        EXPECT_EQ(ops.open_files, 0);
    }
}

// Tries the cancel at three moments: before the start, during the transfer, and from the verifying
// event.
TEST_F(DownloadTest, CancelIsSeenOnTheFirstTickAndDuringTheTransferButNotAfterIt) {
    const std::string& bytes = package_bytes(16'777'216);
    // Every range stops partway until the server goes: only a cancel ends the download.
    HttpsServer server([&](const ServerRequest& request) {
        ServerResponse response = serve_file(bytes, request);
        response.chunk_size = 256 * 1024;
        response.chunk_delay = 20ms;
        // Each range has 4,194,304 bytes and stops at 1,000,000, so some bytes arrive but no range
        // can complete.
        response.pause_at = 1'000'000;
        response.pause = 10min;
        return response;
    });
    DownloadOptions options{.timings = FAST};
    // As long as the server's pause, so that the stall timeout does not end the download before
    // the cancel does.
    options.timings.stall_timeout = 10min;

    // Set before the start: the file is created and the opening event sent, but the flag is seen
    // before a request goes out.
    cancel = true;
    Result<void> result = download(server, package_for(bytes), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, CANCELLED);
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(events.size(), 1u);  // the first event only

    cancel = false;
    fs::remove(target);
    events.clear();
    // Called from the sink with `mutex` held, which is fine because it touches the flag alone. The
    // opening event has received 0 and does not trigger it.
    on_event = [this](const InstallationProgress& progress) {
        if (progress.received > 0) cancel = true;  // on the first periodic event
    };
    result = download(server, package_for(bytes), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, CANCELLED);
    // The partial file is still there, which is why it has to be removed before the next part.
    EXPECT_LT(fs::file_size(target), bytes.size());
    EXPECT_NE(events.back().phase, "verifying");

    cancel = false;
    fs::remove(target);
    events.clear();
    // Replaces the hook of the second part. The verifying event comes after the transfer, where
    // the flag is no longer read, so the download is expected to succeed.
    on_event = [this](const InstallationProgress& progress) {
        if (progress.phase == "verifying") cancel = true;
    };
    const std::string& small = package_bytes(1000);
    // A second server, as the first one would pause in the middle of larger bodies and belongs to
    // the other package.
    HttpsServer quick([&](const ServerRequest& request) { return serve_file(small, request); });
    EXPECT_TRUE(download(quick, package_for(small)));
}

// The system's file operations with a hook in the final flush.
class SlowFlushOps final : public os::FileOps {
public:
    // Runs on the thread that calls flush, before the real flush, and may block there for as long
    // as the test needs.
    std::function<void()> on_flush;
    // Goes up for a successful create_new and down for a close, so zero at the end means that the
    // download closed the file it created.
    int open_files = 0;

    std::optional<os::FileHandle> open_for_staging(const fs::path& file) override {
        return real_.open_for_staging(file);
    }
    std::optional<os::FileHandle> create_new(const fs::path& file) override {
        const std::optional<os::FileHandle> handle = real_.create_new(file);
        // A failed create gives no handle to close, so it must not be counted.
        open_files += handle.has_value() ? 1 : 0;
        return handle;
    }
    std::optional<std::size_t> write_some(os::FileHandle file, std::string_view bytes) override {
        return real_.write_some(file, bytes);
    }
    bool flush(os::FileHandle file) override {
        // An empty std::function throws when called, hence the check.
        if (on_flush) on_flush();
        return real_.flush(file);
    }
    void close(os::FileHandle file) override {
        --open_files;
        real_.close(file);
    }
    bool replace(const fs::path& from, const fs::path& to) override {
        return real_.replace(from, to);
    }

private:
    os::FileOps& real_ = os::system_file_ops();
};

TEST_F(DownloadTest, ACancelDuringTheFinalFlushIsSeenAndNothingIsVerified) {
    // Both paths end in a flush, so each is tried.
    for (const std::size_t size : {std::size_t{3'000'000}, std::size_t{16'777'216}}) {
        SCOPED_TRACE(size);
        const std::string& bytes = package_bytes(size);
        HttpsServer server(
            [&](const ServerRequest& request) { return serve_file(bytes, request); });
        SlowFlushOps ops;
        // The flush lasts until the ticker has sent a periodic event during it.
        bool ticking = false;
        // Runs inside the download, on its flushing thread. The sink needs `mutex` to record
        // events meanwhile, so periodic() holds it just for the count and not for the wait.
        ops.on_flush = [&] {
            const auto periodic = [&] {
                std::lock_guard lock(mutex);
                return std::ranges::count_if(events, [](const InstallationProgress& event) {
                    return event.bytes_per_second.has_value();
                });
            };
            // Counted after the flush has begun, so the extra event awaited next was recorded
            // during it and not during the transfer.
            const auto before = periodic();
            ticking = testing::wait_until([&] { return periodic() > before; });
            // Set while still inside the flush, the last point at which a cancel counts.
            cancel = true;
        };
        cancel = false;
        events.clear();
        fs::remove(target);

        const Result<void> result =
            download(server, package_for(bytes), {.timings = FAST, .file_ops = &ops});

        // False if no event came while the flush was held, or if the hook did not run at all.
        EXPECT_TRUE(ticking);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, CANCELLED);
        // A complete file does not outweigh the cancel: the download stops before the verifying
        // event.
        EXPECT_TRUE(std::ranges::none_of(
            events, [](const InstallationProgress& event) { return event.phase == "verifying"; }));
        EXPECT_EQ(ops.open_files, 0);
        EXPECT_EQ(on_disk(), bytes);  // every byte had been written before the flush
    }
}

}  // namespace
}  // namespace halvoren
