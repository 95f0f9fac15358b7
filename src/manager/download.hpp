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
#include "net/download.hpp"
#include "os/files.hpp"
#include "os/pinned_file.hpp"
#include "state/state.hpp"

namespace halvoren {

using net::DOWNLOAD_WRITE_BUFFER;
using net::DownloadTimings;
using net::RANGE_CONCURRENCY;
using net::RANGE_SIZE;
using net::RANGED_DOWNLOAD_THRESHOLD;

// Receives the "downloading" and "verifying" records; install_app hands them to
// emit_installation_progress.
using ProgressSink = std::function<void(const InstallationProgress&)>;

struct DownloadOptions {
    DownloadTimings timings{};
    os::FileOps* file_ops = nullptr;  // the system's when null
    // The ticker's clock, which paces the periodic events. A plain function: g++ 12 at -O3 takes
    // a std::function member of a temporary's member for uninitialised when it is destroyed.
    std::chrono::steady_clock::time_point (*steady_now)() = &std::chrono::steady_clock::now;
};

// Creates `path` (it must not exist) and downloads the package into it, then verifies it. On
// failure the file is left as it is, empty, partial or complete, for the caller to remove; on
// success it is complete, and held for `use` so that what the handle reads cannot change before
// the installer has started (see os::PinnedFile); the checks of size and digest are made through
// that handle once more. The cancel flag is watched until the transfer and its final flush end.
Result<os::PinnedFile> download_and_pin(State& state, std::string_view app_id,
                                        const Package& package, const std::filesystem::path& path,
                                        const CancelFlag& cancel, const ProgressSink& progress,
                                        os::PinUse use, const DownloadOptions& options = {});

// download_and_pin without keeping the file held.
Result<void> download_and_verify(State& state, std::string_view app_id, const Package& package,
                                 const std::filesystem::path& path, const CancelFlag& cancel,
                                 const ProgressSink& progress, const DownloadOptions& options = {});

}  // namespace halvoren
