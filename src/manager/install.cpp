/*
 * Takes an app id through catalog checks, a version check, a download held open, the platform
 * installer and a saved installation record. start_install_app takes the operation guard, runs the
 * checks and download on the calling thread, then starts the installer and returns; the
 * installer's exit callback passes the rest to the resume function. An InstallRun, kept alive by
 * the callbacks that capture it, carries all state between the two halves. Once the run exists,
 * each outcome goes through finish, which cleans up and answers the caller. install_app wraps the
 * same path and blocks until the answer arrives.
 */
#include "manager/install.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "catalog/package_rules.hpp"
#include "manager/operation_guard.hpp"
#include "manager/probes.hpp"
#include "manager/progress.hpp"
#include "os/files.hpp"
#include "os/pinned_file.hpp"
#include "os/program_run.hpp"
#include "platform/package_checks.hpp"
#include "platform/release_selection.hpp"
#include "support/path_text.hpp"
#include "support/uuid.hpp"

namespace halvoren {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view INSTALLING_MESSAGE =
    "El instalador del sistema está trabajando. Completa sus pasos y permisos.";
constexpr std::string_view COMPLETE_MESSAGE = "Aplicación lista para abrir.";
constexpr std::string_view CANCELLED_MESSAGE = "Descarga cancelada.";
// Used for three cases: no msi program was found, the launch was refused, or the installer ended
// without an exit result.
constexpr std::string_view START_FAILED =
    "No se pudo iniciar el instalador nativo. Revisa los permisos del sistema.";

// The removal's own failure changes nothing: the answer is already decided.
void remove_download(const fs::path& path) {
    // The error_code overload reports filesystem errors here instead of throwing, which matters
    // because ~InstallRun calls this function. A file that is already gone is not an error.
    std::error_code error;
    fs::remove(path, error);
}

// A registry supplied in the state's services takes precedence over the system one.
os::UninstallRegistry& registry_of(const State& state) {
    return state.services.uninstall_registry ? *state.services.uninstall_registry
                                             : os::system_uninstall_registry();
}

// One install from the taken guard to the answer. The steps before the installer run on the
// command's thread, the rest on a worker once the installer has ended; this is all they share.
struct InstallRun {
    // Holding the state by shared_ptr keeps it alive while the installer runs, after
    // start_install_app has returned.
    std::shared_ptr<State> state;
    // Not owned: the shell must outlive the run, because progress events are still sent through it
    // after the installer ends.
    ShellPort* shell = nullptr;
    std::string app_id;
    InstallOptions options;
    // Optional so that finish can release the operation before it calls `done`, rather than when
    // the last reference to the run goes away.
    std::optional<OperationGuard> guard;
    std::shared_ptr<CancelFlag> cancel;
    // Receives the second half of the install as a callable and decides where it runs.
    ResumeOn resume;
    OperationDone done;

    // Known once the checks have passed.
    Application app;
    // The release chosen for the user's channel, and below it that release's package for this
    // platform. Both are copies, so a later catalog change cannot alter a run in progress.
    Release release;
    Package package;
    fs::path download;  // empty until the download is named, and again once it is removed
    // The verified download, held from its verification until the answer has been given.
    std::optional<os::PinnedFile> pinned;

    InstallRun() = default;
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;
    // A run dropped before its end (its resumption refused by a stopping shell) still removes
    // the download; the guard goes with it, and `done`, never called, rejects through its owner.
    ~InstallRun() {
        // The members are destroyed after this body, in reverse order, so `pinned` lets go of the
        // file before the guard is released.
        if (pinned && !download.empty()) {
            pinned->remove(download);
        } else if (!download.empty()) {
            remove_download(download);
        }
    }
};

struct InstallerCommand {
    fs::path program;
    std::vector<std::string> arguments;
    bool from_pinned = false;  // the held download is the program itself
};

// An nsis installer is the download itself, so it is held to be run: what starts is what was
// checked, whoever writes the file after the check.
os::PinUse pin_use_of(std::string_view kind) {
    return kind == "nsis" ? os::PinUse::run : os::PinUse::read;
}

// Only the name goes here: while the file is held, the system frees its space when it is
// released, after the answer.
void remove_download(InstallRun& run) {
    // An empty path means the download was never named or is already removed, so repeated calls do
    // nothing. resume_after_installer and finish rely on this, since both call it on the same run.
    if (!run.download.empty()) {
        if (run.pinned) {
            run.pinned->remove(run.download);
        } else {
            remove_download(run.download);
        }
        run.download.clear();
    }
}

// Steps 2 to 11: the checks, the download and the last look at the cancel flag.
Result<void> check_and_download(InstallRun& run) {
    // Every check comes before the download is named, so a refusal up to that point leaves nothing
    // on disk to clean up.
    State& state = *run.state;
    if (!state.catalog_trusted.load()) {
        return fail("Es necesario un catálogo firmado para instalar aplicaciones.");
    }
    // The callback returns copies, so the search below works on one consistent catalog even if it
    // is replaced meanwhile.
    auto [apps, expires_at] = state.catalog.with(
        [](const Catalog& catalog) { return std::pair(catalog.apps, catalog.expires_at); });
    // The expiry second itself already counts as expired: with expires_at 1000, a clock at 999
    // passes and one at 1000 is refused.
    if (expires_at <= unix_now(run.options.clock)) {
        return fail(
            "Actualiza el catálogo antes de instalar: la publicación almacenada ha "
            "caducado.");
    }
    const auto app_at = std::ranges::find_if(
        apps, [&](const Application& candidate) { return candidate.id == run.app_id; });
    if (app_at == apps.end()) {
        return fail("La aplicación no está en el catálogo actual.");
    }
    run.app = *app_at;
    if (run.app.status != "published") {
        return fail("Todavía no hay un instalador publicado para esta aplicación.");
    }

    const std::string channel =
        state.settings.with([](const Settings& settings) { return settings.channel; });
    run.release = HALVOREN_TRY(require_release(select_release(run.app.releases, channel)));
    const std::string key = platform_key();
    // A platform with no entry is passed on as a null pointer, so require_platform_package decides
    // the failure for it.
    const auto package_at = run.release.packages.find(key);
    run.package = HALVOREN_TRY(require_platform_package(
        package_at == run.release.packages.end() ? nullptr : &package_at->second));
    HALVOREN_TRY(validate_package(key, run.package));

    const fs::path install_path =
        HALVOREN_TRY(resolve_install_path(state.apps_dir, run.package.executable));
    // This early look spares the user a download that could not be installed; installer_command
    // looks again afterwards.
    if (is_executable_running(install_path)) {
        return fail("Cierra la aplicación y vuelve a actualizarla. Tus datos se conservarán.");
    }

    std::optional<Installation> existing = state.installations.with(
        [&](const std::vector<Installation>& list) { return find_installation(list, run.app_id); });
    // With no record, or a recorded version that cannot be parsed, the comparison is skipped and
    // the install goes ahead.
    if (const std::optional<Version> installed =
            parse_installed_version(installed_version_text(std::move(existing)))) {
        const Version published =
            HALVOREN_TRY(require_release_version(parse_version(run.release.version)));
        // Equal versions are refused as well as older ones: with 1.4.0 installed, a published
        // 1.4.0 or 1.3.9 stops here and 1.4.1 continues.
        if (compare_versions(published, *installed) <= 0) {
            return fail(
                "La versión instalada ya está al día. No se permiten retrocesos "
                "automáticos.");
        }
    }

    // The path is stored in the run before the download starts, so finish can remove a partial
    // file if download_and_pin fails. The random UUID keeps a new attempt from reusing an earlier
    // file's name.
    run.download = join_download_path(
        state.data_dir / "downloads",
        download_file_name(run.app_id, random_uuid_v4(), download_extension(run.package.kind)));
    ShellPort& shell = *run.shell;
    run.pinned = HALVOREN_TRY(download_and_pin(
        state, run.app_id, run.package, run.download, *run.cancel,
        [&shell](const InstallationProgress& progress) {
            emit_installation_progress(shell, progress);
        },
        pin_use_of(run.package.kind), run.options.download));
    // Catches a cancel that arrived as the download was ending. After this the flag no longer
    // stops the install; finish only reads it to label a failure.
    if (run.cancel->load()) {
        return fail(CANCELLED_MESSAGE);
    }
    return {};
}

// Steps a to c: what to start for the downloaded installer.
Result<InstallerCommand> installer_command(const InstallRun& run) {
    // The path is resolved and the running check repeated because the user may have opened the
    // application during the download.
    const fs::path install_path =
        HALVOREN_TRY(resolve_install_path(run.state->apps_dir, run.package.executable));
    if (is_executable_running(install_path)) {
        return fail("Cierra la aplicación antes de instalar la actualización.");
    }
    if (run.package.kind == "msi") {
        const std::optional<fs::path> msi = windows_installer_program(*run.state);
        if (!msi) {
            return fail(START_FAILED);
        }
        // The msi file is an argument here, not the program, so from_pinned stays false. /passive
        // shows progress without asking questions and /norestart keeps the installer from
        // restarting the machine.
        return InstallerCommand{*msi, {"/i", path_to_utf8(run.download), "/passive", "/norestart"}};
    }
    if (run.package.kind == "nsis") {
        return InstallerCommand{run.download, {}, true};
    }
    return fail("El formato del instalador no es compatible con este sistema.");
}

// Steps d to g: how the installer ended and what it left behind.
Result<Installation> check_installed(const InstallRun& run, os::ProgramExit ended) {
    // An empty result means there is no exit code to judge, so it must be ruled out before
    // `*ended` is read.
    if (!ended) {
        return fail(START_FAILED);
    }
    if (!os::is_installer_success(*ended)) {
        return fail("El instalador no terminó correctamente o fue cancelado.");
    }
    const fs::path install_path =
        HALVOREN_TRY(resolve_install_path(run.state->apps_dir, run.package.executable));
    // A successful exit code is not enough: the executable must also exist at the published path
    // before anything is recorded.
    if (!names_regular_file(install_path)) {
        return fail(
            "El instalador terminó, pero no se encuentra la aplicación en la ruta "
            "publicada. No se ha marcado como instalada.");
    }
    const std::optional<std::string> registry_version =
        find_registry_version(run.app, run.package, registry_of(*run.state));
    const std::string& expected =
        run.package.native_version ? *run.package.native_version : run.release.version;
    // The texts must match exactly, so 1.4 and 1.4.0 differ. An application with no registry
    // version is accepted on the file check alone.
    if (registry_version && *registry_version != expected) {
        return fail(
            "La versión instalada no coincide con la publicación. Actualiza el catálogo "
            "y revisa la instalación.");
    }
    // The record keeps the release version, not the native one, because the next install compares
    // it with a published release version.
    return build_installation(run.app, run.release.version, run.package, install_path,
                              run.options.clock);
}

// Steps 13 and 14.
Result<void> record_installation(InstallRun& run, Installation installed) {
    State& state = *run.state;
    // Erasing and adding inside one callback keeps a single record per app id, and the file is
    // written from that same list before the callback returns. The "complete" event is sent only
    // if the write succeeds.
    HALVOREN_TRY(state.installations.with([&](std::vector<Installation>& list) {
        std::erase_if(list,
                      [&](const Installation& record) { return record.app_id == run.app_id; });
        list.push_back(std::move(installed));
        return write_installations_file(state.data_dir / INSTALLATIONS_FILE, list);
    }));
    emit_progress(*run.shell, run.app_id, "complete", run.package.size, run.package.size,
                  COMPLETE_MESSAGE, false);
    return {};
}

// Step 15 and every failure's end: the download goes, a failure sends its final event, the guard
// is released, then the caller learns the result.
void finish(InstallRun& run, Result<void> result) {
    // Must run once per run, because `done` is moved out below. `pinned` is reset last, so the
    // caller does not wait for the file's space to be freed.
    remove_download(run);
    if (!result) {
        // The cancel flag decides the label whatever the error was: a failure with the flag set is
        // reported as "cancelled".
        emit_progress(*run.shell, run.app_id, run.cancel->load() ? "cancelled" : "error", 0, 0,
                      result.error().message, false);
    }
    run.guard.reset();
    OperationDone done = std::move(run.done);
    done(std::move(result));
    run.pinned.reset();
}

// The rest of the install once the installer has ended; runs on a worker.
void resume_after_installer(InstallRun& run, os::ProgramExit ended) {
    Result<Installation> installed = check_installed(run, ended);
    // Removed before the record is written, so the download's name is already gone when the
    // "complete" event goes out. The call in finish then finds an empty path.
    remove_download(run);
    if (!installed) {
        finish(run, std::unexpected(installed.error()));
        return;
    }
    finish(run, record_installation(run, std::move(*installed)));
}

}  // namespace

// A path that is missing or cannot be examined gives false instead of an exception. Symbolic links
// are followed, so a link to a regular file counts.
bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Builds with test hooks may name a substitute program in the configuration; otherwise the
// system's is used. An empty result makes installer_command fail with START_FAILED.
std::optional<fs::path> windows_installer_program(const State& state) {
#ifdef HALVOREN_TEST_HOOKS
    if (state.config.installer_program) {
        return state.config.installer_program;
    }
#else
    (void)state;
#endif
    return os::windows_installer_program();
}

// Returns a copy, so the result stays valid after the list is changed or its lock is released.
std::optional<Installation> find_installation(const std::vector<Installation>& installations,
                                              std::string_view app_id) {
    const auto found = std::ranges::find_if(
        installations, [&](const Installation& record) { return record.app_id == app_id; });
    if (found == installations.end()) {
        return std::nullopt;
    }
    return *found;
}

// Takes the record by value so the version text can be moved out; no record gives no text, which
// parse_installed_version passes on as no version.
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

// A kind without its own mapping is used as the extension unchanged, so "msi" gives "msi".
std::string download_extension(std::string_view kind) {
    if (kind == "nsis") return "exe";
    if (kind == "appimage") return "AppImage";
    if (kind == "app_tar_gz") return "tar.gz";
    return std::string(kind);
}

// Joins the parts as given: "demo", "1234" and "exe" make "demo-1234.exe".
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
    return downloads_dir / path_from_utf8(file_name);
}

Result<Installation> build_installation(const Application& app, std::string_view version,
                                        const Package& package, const fs::path& install_path,
                                        const Clock& clock) {
    // Checked here too, so no caller can build a record for an executable that is not there.
    if (!names_regular_file(install_path)) {
        return fail("No se encuentra el ejecutable instalado.");
    }
    Installation record;
    record.app_id = app.id;
    record.name = app.name;
    record.version = std::string(version);
    record.executable = path_to_utf8(install_path);
    record.kind = package.kind;
    record.installed_at = unix_now(clock);
    record.managed = true;
    if (package.uninstall_executable) {
        // The uninstaller is named relative to the executable's folder: for Demo/demo.exe and
        // "uninstall.exe" the record holds Demo/uninstall.exe.
        record.uninstall_executable = path_to_utf8(install_path.parent_path() /
                                                   path_from_utf8(*package.uninstall_executable));
    }
    record.product_code = package.product_code;
    return record;
}

void start_install_app(const std::shared_ptr<State>& state, ShellPort& shell, std::string app_id,
                       InstallOptions options, ResumeOn resume, OperationDone done) {
    // On failure there is no run yet, so `done` is called directly, with no progress event and
    // nothing to clean up.
    auto acquired = acquire_operation(state, app_id);
    if (!acquired) {
        done(std::unexpected(acquired.error()));
        return;
    }
    // Shared because the exit callback and the resumed work each keep a reference; the run lasts
    // until the last of them is dropped.
    auto run = std::make_shared<InstallRun>();
    run->state = state;
    run->shell = &shell;
    run->app_id = std::move(app_id);
    run->options = std::move(options);
    run->guard.emplace(std::move(acquired->first));
    run->cancel = std::move(acquired->second);
    run->resume = std::move(resume);
    run->done = std::move(done);

    if (Result<void> ready = check_and_download(*run); !ready) {
        finish(*run, std::move(ready));
        return;
    }
    // Sent before the command is built, so a failure there reaches the shell as an error event
    // after "installing".
    emit_progress(shell, run->app_id, "installing", run->package.size, run->package.size,
                  INSTALLING_MESSAGE, false);
    const Result<InstallerCommand> command = installer_command(*run);
    if (!command) {
        finish(*run, std::unexpected(command.error()));
        return;
    }
    const bool started = os::run_program(
        command->program, command->arguments,
        [run](os::ProgramExit ended) {
            // Both lambdas capture `run` by value, so it survives this function's return. If the
            // resumption is dropped without running, the destructor does the cleanup.
            run->resume([run, ended] { resume_after_installer(*run, ended); });
        },
        command->from_pinned ? &*run->pinned : nullptr);
    if (!started) {
        finish(*run, fail(START_FAILED));
    }
}

Result<void> install_app(const std::shared_ptr<State>& state, ShellPort& shell,
                         std::string_view app_id, const InstallOptions& options) {
    std::promise<Result<void>> ended;
    std::future<Result<void>> result = ended.get_future();
    // The resume function runs the rest at once on whichever thread reports the exit. The promise
    // can be captured by reference because this function does not return until the result is set.
    start_install_app(
        state, shell, std::string(app_id), options, [](std::function<void()> rest) { rest(); },
        [&ended](Result<void> outcome) { ended.set_value(std::move(outcome)); });
    return result.get();
}

}  // namespace halvoren
