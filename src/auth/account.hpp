// The signed-in user's account: profile with companies, billing overview, bringing back a
// remembered session, and signing out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "state/state.hpp"
#include "support/json.hpp"

namespace halvoren {

struct Profile {
    json::Value user;                    // the service's user value
    json::Value companies;               // the service's list as it came, or an empty array
    std::optional<std::string> warning;  // why neither companies list could be had
};

// {"companies", "user", "warning"}, warning null when there is none.
json::Value profile_to_json(const Profile& profile);

// The user, then the companies (each from a first request with a fallback). A session the
// service refuses is forgotten, in memory and in the store, unless another has replaced it
// meanwhile; a failure of the companies requests only leaves a warning.
Result<Profile> load_profile(State& state);

// The session in memory, else the remembered one, with its profile; without any session the
// reply is {"companies": [], "user": null} and nothing is sent.
Result<json::Value> restore_session(State& state);

// The profile of the session in memory.
Result<json::Value> account_profile(State& state);

// The billing overview of one company (not 0).
Result<json::Value> account_details(State& state, std::uint64_t company_id);

// Forgets the session (memory first, then the store) and the chosen company, then tells the
// service. Replies null, or why something could not be forgotten.
Result<void> logout(State& state);

}  // namespace halvoren
