#include "manager/install.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "manager/operation_guard.hpp"
#include "manager/probes.hpp"
#include "manager/progress.hpp"
#include "os/program_run.hpp"
#include "platform/package_checks.hpp"
#include "platform/release_selection.hpp"
#include "support/uuid.hpp"

namespace halvoren {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view INSTALLING_MESSAGE =
    "El instalador del sistema está trabajando. Completa sus pasos y permisos.";
constexpr std::string_view COMPLETE_MESSAGE = "Aplicación lista para abrir.";
constexpr std::string_view CANCELLED_MESSAGE = "Descarga cancelada.";
constexpr std::string_view START_FAILED =
    "No se pudo iniciar el instalador nativo. Revisa los permisos del sistema.";

bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The removal's own failure changes nothing: the answer is already decided.
void remove_download(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
}

std::optional<fs::path> installer_program_for_msi(const State& state) {
#ifdef HALVOREN_TEST_HOOKS
    if (state.config.installer_program) {
        return state.config.installer_program;
    }
#else
    (void)state;
#endif
    return os::windows_installer_program();
}

os::UninstallRegistry& registry_of(const State& state) {
    return state.services.uninstall_registry ? *state.services.uninstall_registry
                                             : os::system_uninstall_registry();
}

// Steps a to g: runs the installer in `download` and makes the record of what it left.
Result<Installation> run_installer(State& state, const Application& app, const Release& release,
                                   const Package& package, const fs::path& download,
                                   const InstallOptions& options) {
    const fs::path install_path =
        HALVOREN_TRY(resolve_install_path(state.apps_dir, package.executable));
    if (is_executable_running(install_path)) {
        return fail("Cierra la aplicación antes de instalar la actualización.");
    }
    fs::path program;
    std::vector<std::string> arguments;
    if (package.kind == "msi") {
        const std::optional<fs::path> msi = installer_program_for_msi(state);
        if (!msi) {
            return fail(START_FAILED);
        }
        program = *msi;
        arguments = {"/i", download.string(), "/passive", "/norestart"};
    } else if (package.kind == "nsis") {
        program = download;
#ifndef _WIN32
        // The download is written as an ordinary file; on POSIX it only runs once it may be
        // executed. A failure here shows as the start failure below.
        std::error_code error;
        fs::permissions(download, fs::perms::owner_exec, fs::perm_options::add, error);
#endif
    } else {
        return fail("El formato del instalador no es compatible con este sistema.");
    }
    const std::optional<os::ProgramExit> ended = os::run_program_and_wait(program, arguments);
    if (!ended || !*ended) {
        return fail(START_FAILED);
    }
    if (!is_installer_success(**ended)) {
        return fail("El instalador no terminó correctamente o fue cancelado.");
    }
    if (!names_regular_file(install_path)) {
        return fail("El instalador terminó, pero no se encuentra la aplicación en la ruta "
                    "publicada. No se ha marcado como instalada.");
    }
    const std::optional<std::string> registry_version =
        find_registry_version(app, package, registry_of(state));
    const std::string& expected = package.native_version ? *package.native_version
                                                         : release.version;
    if (registry_version && *registry_version != expected) {
        return fail("La versión instalada no coincide con la publicación. Actualiza el catálogo "
                    "y revisa la instalación.");
    }
    return build_installation(app, release.version, package, install_path, options.clock);
}

// Steps 2 to 14; the caller holds the guard and sends the final failure event.
Result<void> install_steps(State& state, ShellPort& shell, std::string_view app_id,
                           const CancelFlag& cancel, const InstallOptions& options) {
    if (!state.catalog_trusted.load()) {
        return fail("Es necesario un catálogo firmado para instalar aplicaciones.");
    }
    auto [apps, expires_at] = state.catalog.with(
        [](const Catalog& catalog) { return std::pair(catalog.apps, catalog.expires_at); });
    if (expires_at <= unix_now(options.clock)) {
        return fail("Actualiza el catálogo antes de instalar: la publicación almacenada ha "
                    "caducado.");
    }
    const auto app_at = std::ranges::find_if(
        apps, [&](const Application& candidate) { return candidate.id == app_id; });
    if (app_at == apps.end()) {
        return fail("La aplicación no está en el catálogo actual.");
    }
    const Application& app = *app_at;
    if (app.status != "published") {
        return fail("Todavía no hay un instalador publicado para esta aplicación.");
    }

    const std::string channel =
        state.settings.with([](const Settings& settings) { return settings.channel; });
    const Release release = HALVOREN_TRY(require_release(select_release(app.releases, channel)));
    const std::string key = platform_key();
    const auto package_at = release.packages.find(key);
    const Package package = HALVOREN_TRY(require_platform_package(
        package_at == release.packages.end() ? nullptr : &package_at->second));
    HALVOREN_TRY(validate_package(key, package));

    const fs::path install_path =
        HALVOREN_TRY(resolve_install_path(state.apps_dir, package.executable));
    if (is_executable_running(install_path)) {
        return fail("Cierra la aplicación y vuelve a actualizarla. Tus datos se conservarán.");
    }

    std::optional<Installation> existing = state.installations.with(
        [&](const std::vector<Installation>& list) { return find_installation(list, app_id); });
    if (const std::optional<Version> installed =
            parse_installed_version(installed_version_text(std::move(existing)))) {
        const Version published =
            HALVOREN_TRY(require_release_version(parse_version(release.version)));
        if (compare_versions(published, *installed) <= 0) {
            return fail("La versión instalada ya está al día. No se permiten retrocesos "
                        "automáticos.");
        }
    }

    const fs::path download = join_download_path(
        state.data_dir / "downloads",
        download_file_name(app_id, random_uuid_v4(), download_extension(package.kind)));
    const Result<void> downloaded = download_and_verify(
        state, app_id, package, download, cancel,
        [&shell](const InstallationProgress& progress) {
            emit_installation_progress(shell, progress);
        },
        options.download);
    if (!downloaded) {
        remove_download(download);
        return downloaded;
    }
    if (cancel.load()) {
        remove_download(download);
        return fail(CANCELLED_MESSAGE);
    }

    emit_progress(shell, app_id, "installing", package.size, package.size, INSTALLING_MESSAGE,
                  false);
    Result<Installation> installed = run_installer(state, app, release, package, download,
                                                   options);
    remove_download(download);
    if (!installed) {
        return std::unexpected(installed.error());
    }

    HALVOREN_TRY(state.installations.with([&](std::vector<Installation>& list) {
        std::erase_if(list, [&](const Installation& record) { return record.app_id == app_id; });
        list.push_back(std::move(*installed));
        return write_installations_file(state.data_dir / INSTALLATIONS_FILE, list);
    }));

    emit_progress(shell, app_id, "complete", package.size, package.size, COMPLETE_MESSAGE,
                  false);
    return {};
}

}  // namespace

bool is_installer_success(std::uint32_t code) {
    return std::ranges::find(INSTALLER_SUCCESS_CODES, code) != std::end(INSTALLER_SUCCESS_CODES);
}

std::optional<Installation> find_installation(const std::vector<Installation>& installations,
                                              std::string_view app_id) {
    const auto found = std::ranges::find_if(
        installations, [&](const Installation& record) { return record.app_id == app_id; });
    if (found == installations.end()) {
        return std::nullopt;
    }
    return *found;
}

std::optional<std::string> installed_version_text(std::optional<Installation> installation) {
    if (!installation) {
        return std::nullopt;
    }
    return std::move(installation->version);
}

std::optional<Version> parse_installed_version(std::optional<std::string> text) {
    if (!text) {
        return std::nullopt;
    }
    return parse_version(*text);
}

std::string download_extension(std::string_view kind) {
    if (kind == "nsis") return "exe";
    if (kind == "appimage") return "AppImage";
    if (kind == "app_tar_gz") return "tar.gz";
    return std::string(kind);
}

std::string download_file_name(std::string_view app_id, std::string_view uuid,
                               std::string_view extension) {
    std::string name(app_id);
    name += '-';
    name += uuid;
    name += '.';
    name += extension;
    return name;
}

fs::path join_download_path(const fs::path& downloads_dir, std::string_view file_name) {
    return downloads_dir / fs::path(std::string(file_name));
}

Result<Installation> build_installation(const Application& app, std::string_view version,
                                        const Package& package, const fs::path& install_path,
                                        const Clock& clock) {
    if (!names_regular_file(install_path)) {
        return fail("No se encuentra el ejecutable instalado.");
    }
    Installation record;
    record.app_id = app.id;
    record.name = app.name;
    record.version = std::string(version);
    record.executable = install_path.string();
    record.kind = package.kind;
    record.installed_at = unix_now(clock);
    record.managed = true;
    if (package.uninstall_executable) {
        record.uninstall_executable =
            (install_path.parent_path() / fs::path(*package.uninstall_executable)).string();
    }
    record.product_code = package.product_code;
    return record;
}

Result<void> install_app(const std::shared_ptr<State>& state, ShellPort& shell,
                         std::string_view app_id, const InstallOptions& options) {
    auto [guard, cancel] = HALVOREN_TRY(acquire_operation(state, app_id));
    const Result<void> result = install_steps(*state, shell, app_id, *cancel, options);
    if (!result) {
        emit_progress(shell, app_id, cancel->load() ? "cancelled" : "error", 0, 0,
                      result.error().message, false);
    }
    return result;
}

}  // namespace halvoren
