/*
 * Runs the start-up steps in sequence; HALVOREN_TRY returns the first failure, so later steps do
 * not run and earlier ones are not undone.
 */
#include "lib/setup.hpp"

#include <memory>
#include <utility>

#include "app/updater_settings.hpp"
#include "catalog/builtin_catalog.hpp"
#include "catalog/refresh.hpp"
#include "tray/tray.hpp"

namespace halvoren {

Result<void> setup_launcher(DesktopShell& shell, const SetupOptions& options) {
    Catalog builtin = HALVOREN_TRY(builtin_catalog());
    std::shared_ptr<State> state =
        HALVOREN_TRY(init_state(options.config, options.services, options.local_data_folder,
                                std::make_shared<Catalog>(std::move(builtin))));
    // A cache that cannot be read, parsed or verified leaves the built-in catalog, silently.
    load_cached_catalog(*state, options.clock);
    // Comes after the cache load, so whoever gets the state from the shell finds the final
    // catalog. The move empties `state`: do not use it below.
    shell.register_state(std::move(state));
    HALVOREN_TRY(shell.create_tray(launcher_tray_spec()));
    HALVOREN_TRY(shell.register_updater(
        make_updater_settings(options.config.api_base, options.config.release_public_key)));
    return {};
}

}  // namespace halvoren
