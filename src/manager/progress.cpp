/*
 * Turns progress records into JSON events for the shell and works out download rates.
 * emit_progress builds a record and hands it to emit_installation_progress, which writes it
 * through the field table and sends it. ProgressPacer::tick keeps the time and byte count of the
 * last accepted tick and passes the differences to transfer_rate.
 */
#include "manager/progress.hpp"

#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "support/json_record.hpp"

namespace halvoren {

template <>
struct json::RecordTable<InstallationProgress> {
    static constexpr std::string_view NAME = "struct InstallationProgress";
    // These strings are the member names in the event text, in the order written.
    static constexpr auto FIELDS = std::tuple{
        field("appId", &InstallationProgress::app_id),
        field("phase", &InstallationProgress::phase),
        field("received", &InstallationProgress::received),
        field("total", &InstallationProgress::total),
        field("message", &InstallationProgress::message),
        field("cancellable", &InstallationProgress::cancellable),
        field("bytesPerSecond", &InstallationProgress::bytes_per_second),
    };
};

json::OrderedValue installation_progress_to_json(const InstallationProgress& progress) {
    return json::write_record(progress);
}

void emit_installation_progress(ShellPort& shell, const InstallationProgress& progress) {
    // Writing the JSON happens inside the try as well, so its failure is swallowed like one of the
    // shell.
    try {
        shell.emit(INSTALLATION_PROGRESS_EVENT, installation_progress_to_json(progress));
    } catch (...) {
        // Advisory: the install goes on as if the event had been delivered.
    }
}

void emit_progress(ShellPort& shell, std::string_view app_id, std::string_view phase,
                   std::uint64_t received, std::uint64_t total, std::string_view message,
                   bool cancellable) {
    emit_installation_progress(shell, InstallationProgress{.app_id = std::string(app_id),
                                                           .phase = std::string(phase),
                                                           .received = received,
                                                           .total = total,
                                                           .message = std::string(message),
                                                           .cancellable = cancellable});
}

std::uint64_t transfer_rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
    const double seconds = static_cast<double>(elapsed.count()) / 1e9;
    const double rate = static_cast<double>(bytes) / seconds;
    // 0 bytes in 0 ns gives NaN, which fails every ordinary comparison and needs its own test;
    // converting it to an integer would be undefined.
    if (std::isnan(rate) || rate <= 0.0) {
        return 0;
    }
    // 2^64 as a double: anything at or above it does not fit.
    constexpr double limit = 18446744073709551616.0;
    if (rate >= limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

std::optional<std::uint64_t> ProgressPacer::tick(Instant now, std::uint64_t bytes) {
    // A refused tick changes nothing, so its bytes count towards the next accepted one.
    if (now < last_time_ || now - last_time_ < spacing_) {
        return std::nullopt;
    }
    // The subtraction is unsigned and would wrap to a huge number if the total had dropped.
    const std::uint64_t arrived = bytes >= last_bytes_ ? bytes - last_bytes_ : 0;
    const std::uint64_t rate = transfer_rate(arrived, now - last_time_);
    last_time_ = now;
    last_bytes_ = bytes;
    return rate;
}

}  // namespace halvoren
