// The product's settings of the shell's self-update facility, and their form in the application
// context under "updater".
#pragma once

#include <string>

#include "host/desktop_shell.hpp"
#include "support/json.hpp"

namespace halvoren {

// The product's settings: the endpoint formed from `api_base`.
UpdaterSettings make_updater_settings(const std::string& api_base, const std::string& pubkey);

// {"pubkey", "endpoints", "requireSignedVersion", "windows": {"installMode"}} in that order.
json::OrderedValue updater_settings_json(const UpdaterSettings& settings);

}  // namespace halvoren
