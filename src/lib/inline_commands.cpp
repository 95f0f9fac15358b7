/*
 * Each command makes its checks first and returns a message for the user at the first one that
 * fails. The shared State is reached through `with`, which runs a callback on the guarded value.
 * open_app copies what it needs out of those callbacks and holds no lock while it looks at the
 * disk or starts a program; save_settings writes its file inside the callback.
 */
#include "lib/inline_commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "support/link_policy.hpp"
#include "support/path_text.hpp"

namespace halvoren {
namespace {

constexpr std::array<std::string_view, 3> ACCEPTED_THEMES = {"dark", "system", "light"};
constexpr std::array<std::string_view, 2> ACCEPTED_CHANNELS = {"beta", "stable"};

// Matches are exact, so "Dark" and "dark " are both refused.
bool is_one_of(std::string_view value, std::span<const std::string_view> accepted) {
    return std::ranges::find(accepted, value) != accepted.end();
}

bool has_operation(State& state, std::string_view app_id) {
    return state.operations.with(
        [&](const auto& operations) { return operations.contains(std::string(app_id)); });
}

}  // namespace

Result<Settings> save_settings(State& state, const SettingsChange& change) {
    if (!is_one_of(change.theme, ACCEPTED_THEMES) ||
        !is_one_of(change.channel, ACCEPTED_CHANNELS)) {
        return fail("Preferencia no válida.");
    }
    // The lock stays held across the write, so writes of settings.json never overlap. A failed
    // write keeps the new values: the next successful write stores them.
    return state.settings.with([&](Settings& settings) -> Result<Settings> {
        // Only the fields of the change are assigned: device_id keeps its value and is written
        // with the rest.
        settings.theme = change.theme;
        settings.channel = change.channel;
        settings.check_on_startup = change.check_on_startup;
        settings.close_to_tray = change.close_to_tray;
        settings.company_id = change.company_id;
        HALVOREN_TRY(write_settings_file(state.data_dir / SETTINGS_FILE, settings));
        return settings;
    });
}

Result<void> open_app(State& state, std::string_view app_id) {
    // Comes before the record lookup: an application with an operation but no record yet gets this
    // message, not the "not installed" one.
    if (has_operation(state, app_id)) {
        return fail("Espera a que termine la instalación.");
    }
    const std::optional<Installation> installation =
        state.installations.with([&](const std::vector<Installation>& list) {
            // With two records for one id the first wins. The result is a copy, so it stays valid
            // after the lock is released.
            const auto found = std::ranges::find(list, app_id, &Installation::app_id);
            return found == list.end() ? std::nullopt : std::optional(*found);
        });
    if (!installation) {
        return fail("La aplicación no está instalada.");
    }
    const std::filesystem::path executable = path_from_utf8(installation->executable);
    std::error_code error;
    // With the error_code overload a failed query reads as false instead of throwing. Links are
    // followed: a link to a program passes, a folder does not.
    if (!std::filesystem::is_regular_file(executable, error)) {
        return fail("La aplicación ya no está en su ubicación. Actualiza las instalaciones.");
    }
    const std::filesystem::path folder = executable.parent_path();
    if (folder.empty()) {
        return fail("Ruta de aplicación no válida.");
    }
    if (!state.services.start_detached(executable, folder)) {
        return fail("El sistema no pudo abrir esta aplicación.");
    }
    return {};
}

Result<void> open_link(State& state, std::string_view url) {
    const Url link = HALVOREN_TRY(require_service_link(url));
    // The browser gets the parsed form, never the text as received.
    if (!state.services.open_url(link.href())) {
        return fail("No se pudo abrir el navegador predeterminado.");
    }
    return {};
}

void cancel_install(State& state, std::string_view app_id) {
    state.operations.with([&](auto& operations) {
        if (const auto found = operations.find(std::string(app_id)); found != operations.end()) {
            // The entry stays in the map; only its flag changes.
            found->second->store(true);
        }
    });
}

}  // namespace halvoren
