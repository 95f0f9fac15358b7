// Fetches one installer package into a new file and proves, before anything runs it, that the
// file holds exactly the bytes the signed catalog describes: size, SHA-256 and signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "catalog/records.hpp"
#include "core/command_error.hpp"
#include "manager/progress.hpp"
#include "os/files.hpp"
#include "state/state.hpp"

namespace halvoren {

// Packages of at least this size are fetched in ranges, after a probe request for the first.
inline constexpr std::uint64_t RANGED_DOWNLOAD_THRESHOLD = 16 * 1024 * 1024;
inline constexpr std::uint64_t RANGE_SIZE = 4 * 1024 * 1024;
inline constexpr std::size_t RANGE_CONCURRENCY = 4;
inline constexpr std::size_t DOWNLOAD_WRITE_BUFFER = 1024 * 1024;

// The waits of a download; tests shorten them.
struct DownloadTimings {
    std::chrono::milliseconds start_timeout{45'000};  // for the answer head of any request
    std::chrono::milliseconds stall_timeout{45'000};  // for the next piece of any body
    std::chrono::milliseconds progress_period{200};   // the ticker that watches the cancel flag
    std::chrono::milliseconds event_spacing{1'000};   // between two periodic progress events
};

// Receives the "downloading" and "verifying" records; install_app hands them to
// emit_installation_progress.
using ProgressSink = std::function<void(const InstallationProgress&)>;

struct DownloadOptions {
    DownloadTimings timings{};
    os::FileOps* file_ops = nullptr;  // the system's when null
};

// Creates `path` (it must not exist) and downloads the package into it, then verifies it. On
// failure the file is left as it is, empty, partial or complete, for the caller to remove; on
// success it is closed and complete. The cancel flag is watched only until the transfer ends.
Result<void> download_and_verify(State& state, std::string_view app_id, const Package& package,
                                 const std::filesystem::path& path, const CancelFlag& cancel,
                                 const ProgressSink& progress, const DownloadOptions& options = {});

}  // namespace halvoren
