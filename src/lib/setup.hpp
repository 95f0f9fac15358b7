// The setup routine the shell runs once, on the main thread, when its event loop is ready.
#pragma once

#include "core/command_error.hpp"
#include "host/desktop_shell.hpp"
#include "state/state.hpp"
#include "support/clock.hpp"

namespace halvoren {

struct SetupOptions {
    LauncherConfig config;
    Services services;
    LocalDataFolder local_data_folder;
    Clock clock = system_clock();
};

// Builds the state, makes a cached catalog that verifies the current one, registers the state,
// creates the tray icon and registers the self-update facility, in that order. The first
// failure ends it; the state's message for a state that cannot be built, else the shell's.
Result<void> setup_launcher(DesktopShell& shell, const SetupOptions& options);

}  // namespace halvoren
