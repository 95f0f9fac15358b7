// Downloading, verifying and caching the signed catalog of the user's channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/command_error.hpp"
#include "net/request_timeout.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"

namespace halvoren {

inline constexpr std::size_t CATALOG_DOWNLOAD_LIMIT = 6'291'456;
inline constexpr std::size_t CATALOG_CACHE_LIMIT = 8'388'608;
inline constexpr std::string_view CATALOG_CACHE_FILE = "catalog.signed.json";

struct RefreshOptions {
    // Deadline of the whole download; tests shorten it.
    std::chrono::milliseconds timeout = net::REQUEST_TIMEOUT;
};

// The refresh_catalog command's work; the command answers with the Snapshot built after it.
// Overlapping refreshes download in parallel; the step from the revision check to the new current
// catalog runs for one of them at a time, so the current catalog never goes back a revision. A
// refresh whose channel is no longer the settings' one when its turn comes changes nothing and
// succeeds: its catalog is not the one the user now asks for.
Result<void> refresh_catalog(State& state, const Clock& clock = system_clock(),
                             const RefreshOptions& options = {});

// At start: makes a cached catalog that verifies (expired or not) the current, trusted one.
// Any failure leaves everything as it was, silently.
void load_cached_catalog(State& state, const Clock& clock = system_clock());

}  // namespace halvoren
