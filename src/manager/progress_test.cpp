/*
 * Checks the exact JSON text of progress events, that a failing shell does not disturb the caller,
 * and the arithmetic of rates and pacing. The events go to a fake shell that records them, and the
 * pacer gets made-up instants, so no test waits for real time.
 */
#include "manager/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "fake_shell.hpp"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

TEST(ProgressEvent, IsWrittenInDeclaredOrderWithNullRateWhenAbsent) {
    FakeShell shell(FakeShell::Spawn::now);
    emit_progress(shell, "telar", "downloading", 0, 20000000,
                  "Descargando desde la distribución segura de Halvoren…", true);
    // A rate of 0 is written as 0, distinct from the null of an absent rate. The received count is
    // the largest 64-bit value, which a detour through a double would round to 2^64.
    emit_installation_progress(shell, InstallationProgress{.app_id = "telar",
                                                           .phase = "downloading",
                                                           .received = 18446744073709551615u,
                                                           .total = 20000000,
                                                           .message = "Descargando instalador…",
                                                           .cancellable = true,
                                                           .bytes_per_second = 0});
    // The quotation marks in the message must come out escaped in the JSON text.
    emit_progress(shell, "telar", "error", 0, 0, "Descarga \"cancelada\".", false);

    const auto events = shell.events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "installation-progress");
    }
    EXPECT_EQ(*json::write_compact(events[0].payload),
              "{\"appId\":\"telar\",\"phase\":\"downloading\",\"received\":0,\"total\":20000000,"
              "\"message\":\"Descargando desde la distribución segura de Halvoren…\","
              "\"cancellable\":true,\"bytesPerSecond\":null}");
    EXPECT_EQ(*json::write_compact(events[1].payload),
              "{\"appId\":\"telar\",\"phase\":\"downloading\",\"received\":18446744073709551615,"
              "\"total\":20000000,\"message\":\"Descargando instalador…\",\"cancellable\":true,"
              "\"bytesPerSecond\":0}");
    EXPECT_EQ(*json::write_compact(events[2].payload),
              "{\"appId\":\"telar\",\"phase\":\"error\",\"received\":0,\"total\":0,"
              "\"message\":\"Descarga \\\"cancelada\\\".\",\"cancellable\":false,"
              "\"bytesPerSecond\":null}");
}

class ThrowingShell : public FakeShell {
public:
    ThrowingShell() : FakeShell(Spawn::now) {}
    // Throws from inside the emit call, the place where a shell that has gone away would fail.
    void emit(std::string_view, json::OrderedValue) override { throw std::runtime_error("gone"); }
};

TEST(ProgressEvent, AFailingShellIsIgnored) {
    ThrowingShell shell;
    EXPECT_NO_THROW(
        emit_progress(shell, "telar", "complete", 1, 1, "Aplicación lista para abrir.", false));
}

TEST(ProgressRate, TruncatesAndSaturates) {
    struct Case {
        std::uint64_t bytes;
        std::chrono::nanoseconds elapsed;
        std::uint64_t rate;
    };
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // 1000 bytes in 1.5 s are 666.67 a second and give 666; 3 bytes in just under 3 s are barely
    // above 1 and give 1. The largest count in 1 ns is a finite double of about 1.8e28, so it
    // reaches the upper limit by another way than the division by zero.
    const Case cases[] = {
        {1000, 1s, 1000},     {1000, 1500ms, 666},
        {0, 1s, 0},           {0, 0ns, 0},  // 0 / 0 is not a number
        {5, 0ns, max},                      // infinite
        {max, 1ns, max},                    // beyond 64 bits
        {3, 2999999999ns, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transfer_rate(c.bytes, c.elapsed), c.rate)
            << c.bytes << " bytes in " << c.elapsed.count() << " ns";
    }
}

// The ticks share one pacer, so their order matters: each accepted one moves the base for the
// next.
TEST(ProgressPacer, ReportsAtMostOncePerSpacingWithTheRateSinceTheLastEvent) {
    const ProgressPacer::Instant start{};
    ProgressPacer pacer(start);
    EXPECT_EQ(pacer.tick(start, 0), std::nullopt);
    EXPECT_EQ(pacer.tick(start + 999ms, 500), std::nullopt);
    EXPECT_EQ(pacer.tick(start + 1000ms, 2000), 2000u);
    EXPECT_EQ(pacer.tick(start + 1800ms, 9000), std::nullopt);
    // One second and 1000 bytes after the event at 1000 ms. The refused tick at 1800 ms left no
    // trace; had its 9000 bytes been stored, the rate here would be 0.
    EXPECT_EQ(pacer.tick(start + 2000ms, 3000), 1000u);
    EXPECT_EQ(pacer.tick(start + 1000ms, 9000), std::nullopt);  // the clock went back
    // The base is still 3000 bytes at 2000 ms, because the tick before was refused.
    EXPECT_EQ(pacer.tick(start + 4000ms, 1000), 0u);            // fewer bytes than before
}

}  // namespace
}  // namespace halvoren
