// The "installation-progress" event: the record the page draws an install's progress from, and
// the pacing of the periodic download events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/shell_port.hpp"
#include "support/json.hpp"

namespace halvoren {

inline constexpr std::string_view INSTALLATION_PROGRESS_EVENT = "installation-progress";

// Members are written in this order; the page does not depend on it, the event text does.
struct InstallationProgress {
    std::string app_id;
    std::string phase;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string message;
    bool cancellable = false;
    std::optional<std::uint64_t> bytes_per_second{};  // only in the periodic download events

    bool operator==(const InstallationProgress&) const = default;
};

// {"appId", "phase", "received", "total", "message", "cancellable", "bytesPerSecond"}, the last
// null when absent.
json::OrderedValue installation_progress_to_json(const InstallationProgress& progress);

// Sends one finished record. Delivery is advisory: a failure of the shell is swallowed.
void emit_installation_progress(ShellPort& shell, const InstallationProgress& progress);

// Builds a record without a rate and sends it, ignoring any failure.
void emit_progress(ShellPort& shell, std::string_view app_id, std::string_view phase,
                   std::uint64_t received, std::uint64_t total, std::string_view message,
                   bool cancellable);

// Bytes per second over `elapsed`, truncated; 0 for a non-positive or undefined quotient, the
// largest 64-bit value for one beyond it.
std::uint64_t transfer_rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// Decides when the download sends a periodic event: at least `spacing` after the start or the
// previous event, with the rate over the bytes that arrived since then.
class ProgressPacer {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit ProgressPacer(Instant start,
                           std::chrono::nanoseconds spacing = std::chrono::seconds(1))
        : spacing_(spacing), last_time_(start) {}

    // The rate to report at `now` with `bytes` arrived in all, or none when it is too early (or
    // the clock reads earlier than the last event).
    std::optional<std::uint64_t> tick(Instant now, std::uint64_t bytes);

private:
    std::chrono::nanoseconds spacing_;
    Instant last_time_;
    std::uint64_t last_bytes_ = 0;
};

}  // namespace halvoren
