/*
 * Assembles the application state at start, from a configuration and a set of system services that
 * callers can replace. Checks and folder creation come first, then the reads that need those
 * folders, then the HTTP client; the state object is built last, so a failure at any step returns
 * an error and no half-filled state.
 */
#include "state/state.hpp"

#include <string>
#include <utility>

#include "os/folders.hpp"
#include "os/opener.hpp"
#include "os/process.hpp"
#include "product_config.hpp"
#include "support/link_policy.hpp"

namespace halvoren {

LauncherConfig product_launcher_config() {
    LauncherConfig config;
    config.api_base = std::string(product::API_BASE);
    config.catalog_base = std::string(product::CATALOG_BASE);
    config.release_public_key = std::string(product::RELEASE_PUBLIC_KEY);
    return config;
}

Services system_services() {
    Services services;
    services.open_url = os::open_url;
    services.start_detached = os::start_detached;
    // Kept as plain pointers that the state does not own, so both objects must outlive it.
    services.uninstall_registry = &os::system_uninstall_registry();
    services.credential_store = &os::system_credential_store();
    return services;
}

// `catalog` must not be null: it goes straight into a Guarded, which dereferences it without a
// check.
Result<std::shared_ptr<State>> init_state(const LauncherConfig& config, Services services,
                                          const LocalDataFolder& local_data_folder,
                                          std::shared_ptr<Catalog> catalog) {
    // Checked before any folder is made, so a bad address leaves the disk untouched. The
    // configuration keeps the addresses as text.
    HALVOREN_TRY(parse_https_url(config.api_base));
    HALVOREN_TRY(parse_https_url(config.catalog_base));

    // The application's own folder and the folder shared with other tools of the maker are asked
    // for separately, as the shell and the system name them on Windows.
    const std::optional<std::filesystem::path> app_base = local_data_folder();
    if (!app_base) {
        return fail("No se encuentra el directorio de datos.");
    }
    std::filesystem::path data_dir = *app_base / product::identifier;
    const std::optional<std::filesystem::path> shared_base = local_data_folder();
    if (!shared_base) {
        return fail("No se encuentra el directorio compartido.");
    }
    const std::filesystem::path shared_dir = *shared_base / "Halvoren";

    std::filesystem::path locks_dir = shared_dir / "release-locks";
    std::filesystem::path apps_dir = shared_dir / "Applications";
    const std::filesystem::path downloads_dir = data_dir / "downloads";

    // Stops at the first failure; folders made before it stay. Downloads wait there to be run,
    // so nobody else may enter that folder.
    for (const std::filesystem::path& dir : {data_dir, downloads_dir, apps_dir, locks_dir}) {
        // data_dir comes earlier in the list than the downloads folder inside it, so the parent is
        // made by the ordinary call and only the inner folder by the private one.
        const bool made = dir == downloads_dir ? os::create_private_directories(dir)
                                               : os::create_directories(dir);
        if (!made) {
            return std::unexpected(
                command_error("No se pudieron preparar los datos del Launcher."));
        }
    }

    // Neither read can fail, so there is no error to pass on. With no usable settings file, the
    // new device identifier exists only in memory until the settings are saved.
    Settings settings = read_settings_file(data_dir);
    std::vector<Installation> installations = read_installations_file(data_dir);

#ifdef HALVOREN_TEST_HOOKS
    // config.network is a member only in builds with the test hooks, so this call cannot be shared
    // with the other branch.
    std::shared_ptr<const net::HttpClient> http_client = net::HttpClient::create(config.network);
#else
    std::shared_ptr<const net::HttpClient> http_client = net::HttpClient::create();
#endif
    // A null client is refused here, so code that uses the state can rely on having one.
    if (!http_client) {
        return fail("No se pudo iniciar la conexión segura.");
    }

    // State holds mutexes and an atomic, so it is built in place.
    return std::shared_ptr<State>(new State{
        .data_dir = std::move(data_dir),
        .locks_dir = std::move(locks_dir),
        .apps_dir = std::move(apps_dir),
        .config = config,
        .services = std::move(services),
        .http_client = std::move(http_client),
        .settings = Guarded<Settings>(std::move(settings)),
        .catalog = Guarded<Catalog>(std::move(catalog)),
        .catalog_trusted = false,
        .installations = Guarded<std::vector<Installation>>(std::move(installations)),
        .operations = Guarded<Operations>(Operations{}),
        .session = Guarded<std::optional<std::string>>(std::nullopt),
        .refresh_mutex = {},
    });
}

}  // namespace halvoren
