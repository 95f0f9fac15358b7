// The Snapshot: everything the page shows, built from the state. Building it also brings the
// installations up to date with the disk and the registry and rewrites installations.json.
#pragma once

#include "lib/command_error.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace halvoren {

Result<json::Value> build_snapshot(State& state, const Clock& clock = system_clock());

}  // namespace halvoren
