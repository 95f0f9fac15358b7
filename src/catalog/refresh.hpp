// Downloading, verifying and caching the signed catalog of the user's channel.
#pragma once

#include "lib/command_error.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace halvoren {

inline constexpr std::size_t CATALOG_DOWNLOAD_LIMIT = 6'291'456;
inline constexpr std::size_t CATALOG_CACHE_LIMIT = 8'388'608;
inline constexpr std::string_view CATALOG_CACHE_FILE = "catalog.signed.json";

// The refresh_catalog command: answers with the Snapshot built after the update.
Result<json::Value> refresh_catalog(State& state, const Clock& clock = system_clock());

// At start: makes a cached catalog that verifies (expired or not) the current, trusted one.
// Any failure leaves everything as it was, silently.
void load_cached_catalog(State& state, const Clock& clock = system_clock());

}  // namespace halvoren
