// The commands that answer at once on the main thread: save_settings, open_app, open_link and
// cancel_install. Arguments arrive already read and typed by the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "state/state.hpp"

namespace halvoren {

struct SettingsChange {
    std::string theme;
    std::string channel;
    bool check_on_startup = true;
    bool close_to_tray = true;
    std::optional<std::uint64_t> company_id;
};

// Stores the preferences; answers with the saved settings. A failed write keeps the new values
// in memory (they go out with the next successful write).
Result<Settings> save_settings(State& state, const SettingsChange& change);

// Starts the installed application with no arguments in its own folder, without waiting.
Result<void> open_app(State& state, std::string_view app_id);

// Opens a page of the service's web site in the default browser and waits for the opener.
Result<void> open_link(State& state, std::string_view url);

// Asks a running install or uninstall of the application to stop; nothing when none runs.
void cancel_install(State& state, std::string_view app_id);

}  // namespace halvoren
