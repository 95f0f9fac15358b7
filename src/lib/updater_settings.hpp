// The settings of the shell's self-update facility, as start-up writes them into the
// application context under "updater".
#pragma once

#include <string>
#include <vector>

#include "support/json.hpp"

namespace halvoren {

struct UpdaterSettings {
    std::string pubkey;                  // the release key text, as stored
    std::vector<std::string> endpoints;  // "{{target}}", "{{arch}}", "{{current_version}}" kept
    bool require_signed_version = true;
    std::string windows_install_mode;    // "passive"
};

// The product's settings: the endpoint formed from `api_base`.
UpdaterSettings make_updater_settings(const std::string& api_base, const std::string& pubkey);

// {"pubkey", "endpoints", "requireSignedVersion", "windows": {"installMode"}} in that order.
json::OrderedValue updater_settings_json(const UpdaterSettings& settings);

}  // namespace halvoren
