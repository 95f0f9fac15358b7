#include "lib/snapshot.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/builtin_catalog.hpp"
#include "catalog/records.hpp"
#include "manager/probes.hpp"
#include "platform/package_checks.hpp"
#include "platform/release_selection.hpp"
#include "product_config.hpp"
#include "state/local_files.hpp"
#include "support/path_text.hpp"

namespace halvoren {
namespace {

auto has_id(std::string_view id) {
    return [id](const Application& app) { return app.id == id; };
}

// The version the registry shows for the application; none without a registry.
std::optional<std::string> registry_version(State& state, const Application& app,
                                            const Package& package) {
    if (state.services.uninstall_registry == nullptr) {
        return std::nullopt;
    }
    return find_registry_version(app, package, *state.services.uninstall_registry);
}

// Looks for one catalog application at its published place: refreshes the version of its first
// record, or records it as found. Anything missing on the way just means it is not found.
void find_installed(State& state, const Application& app, std::string_view channel,
                    const std::string& platform, std::vector<Installation>& list) {
    const std::optional<Release> release = select_release(app.releases, channel);
    if (!release) {
        return;
    }
    const auto package_entry = release->packages.find(platform);
    if (package_entry == release->packages.end()) {
        return;
    }
    const Package& package = package_entry->second;
    const Result<std::filesystem::path> path =
        resolve_install_path(state.apps_dir, package.executable);
    if (!path || look_at_file(*path) != FileLook::regular_file) {
        return;
    }
    std::optional<std::string> found_version = registry_version(state, app, package);
    std::optional<std::string> version;
    if (found_version) {
        version = installed_version_label(std::move(*found_version), release->version, package);
    }

    const auto record = std::ranges::find(list, app.id, &Installation::app_id);
    if (record != list.end()) {
        if (found_version) {
            record->version = std::move(version);
        }
        return;
    }
    list.push_back(Installation{
        .app_id = app.id,
        .name = app.name,
        .version = std::move(version),
        .executable = path_to_utf8(*path),
        .kind = package.kind,
        .installed_at = 0,
        .managed = false,
        .uninstall_executable = std::nullopt,
        .product_code = package.product_code,
    });
}

// Shown for an installed application that the catalog does not list.
Application local_only_entry(const Installation& installation) {
    return Application{
        .id = installation.app_id,
        .name = installation.name.value_or(installation.app_id),
        .tagline = "Instalada en este equipo.",
        .description =
            "Esta aplicación sigue disponible localmente aunque ya no figure en el "
            "catálogo remoto.",
        .category = "Instaladas",
        .icon = "/brand/mark.svg",
        .accent = "#3b83f6",
        .web_url = std::nullopt,
        .status = "coming_soon",
        .releases = {},
    };
}

}  // namespace

FileLook classify_file_look(std::filesystem::file_status status, std::error_code error) {
    // Some libraries report a missing file with the type alone, others with an error as well.
    if (status.type() == std::filesystem::file_type::not_found ||
        error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::too_many_symbolic_link_levels) {
        return FileLook::gone;
    }
    if (error) {
        return FileLook::unknown;
    }
    return status.type() == std::filesystem::file_type::regular ? FileLook::regular_file
                                                                : FileLook::gone;
}

FileLook look_at_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return classify_file_look(status, error);
}

Result<json::Value> build_snapshot(State& state, const Clock& clock) {
    // One lock at a time, in the order settings, catalog, installations, catalog, settings.
    const std::string channel =
        state.settings.with([](const Settings& settings) { return settings.channel; });
    const std::vector<Application> listed =
        state.catalog.with([](const Catalog& catalog) { return catalog.apps; });

    // The installations lock stays held across the file checks, the registry probe and the
    // write, so installs and uninstalls never write installations.json at the same time.
    Result<std::vector<Installation>> updated = state.installations.with(
        [&](std::vector<Installation>& list) -> Result<std::vector<Installation>> {
            // A record is only dropped when its file is certainly gone: a path that cannot be
            // examined right now keeps it.
            std::erase_if(list, [](const Installation& installation) {
                return look_at_file(path_from_utf8(installation.executable)) == FileLook::gone;
            });
            const std::string platform = platform_key();
            for (const Application& app : listed) {
                find_installed(state, app, channel, platform, list);
            }
            // Written on every call; a failure keeps the changes above in memory.
            HALVOREN_TRY(write_installations_file(state.data_dir / INSTALLATIONS_FILE, list));
            return list;
        });
    const std::vector<Installation> installations = HALVOREN_TRY(std::move(updated));

    // The catalog again: it may have been replaced meanwhile, and this copy is the one shown.
    Catalog catalog = state.catalog.copy();
    if (std::ranges::none_of(catalog.apps, has_id(product::PINNED_APP_ID))) {
        const Catalog builtin = HALVOREN_TRY(builtin_catalog());
        for (const Application& app : builtin.apps) {
            if (app.id == product::PINNED_APP_ID) {
                catalog.apps.push_back(app);
            }
        }
    }
    for (const Installation& installation : installations) {
        if (std::ranges::none_of(catalog.apps, has_id(installation.app_id))) {
            catalog.apps.push_back(local_only_entry(installation));
        }
    }
    std::erase_if(catalog.apps, [](const Application& app) { return !keep_app(app.id); });

    const Settings settings = state.settings.copy();
    const bool trusted = state.catalog_trusted.load();

    // Built as sorted values: every object's members come out in byte order of their keys.
    json::Value installation_list = json::Value::array();
    for (const Installation& installation : installations) {
        installation_list.push_back(json::Value(installation_to_json(installation)));
    }
    json::Value snapshot = json::Value::object();
    snapshot["catalog"] = json::Value(catalog_to_json(catalog));
    snapshot["installations"] = std::move(installation_list);
    snapshot["settings"] = json::Value(settings_to_json(settings));
    snapshot["platform"] = platform_key();
    snapshot["version"] = std::string(product::version);
    snapshot["catalogTrusted"] = trusted;
    snapshot["catalogExpired"] = trusted && unix_now(clock) >= catalog.expires_at;
    snapshot["releaseSigningConfigured"] = true;
    snapshot["selfUpdateConfigured"] = true;
    snapshot["apiUrl"] = state.config.api_base;
    snapshot["releasesUrl"] = state.config.catalog_base;
    return snapshot;
}

}  // namespace halvoren
