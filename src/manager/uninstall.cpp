/*
 * Runs an application's uninstaller and drops the application's records only when the program
 * ended well and the executable is gone. start_uninstall_app takes the operation guard,
 * uninstall_command makes the checks and picks the program, and the exit comes back through
 * `resume` to finish_uninstall and then finish. One shared UninstallRun carries the state, the
 * guard and the callback across that wait. Once the guard is held, each outcome is reported
 * through finish, which releases it first.
 */
#include "manager/uninstall.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "manager/install.hpp"
#include "manager/operation_guard.hpp"
#include "manager/probes.hpp"
#include "os/program_run.hpp"
#include "support/ascii.hpp"
#include "support/path_text.hpp"

namespace halvoren {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view USE_SYSTEM =
    "Usa Aplicaciones instaladas de Windows para desinstalar esta aplicación.";
constexpr std::string_view START_FAILED = "No se pudo iniciar el desinstalador.";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A path split the Windows way: its prefix ("C:", "\\server\share"), whether a root separator
// follows, and its names; "." names and repeated separators carry nothing.
struct WindowsPath {
    std::string prefix;
    bool root = false;
    std::vector<std::string> names;
};

WindowsPath split_windows_path(std::string_view text) {
    WindowsPath path;
    std::size_t at = 0;
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        // UNC or device form: the prefix runs through the share name (two more components).
        at = 2;
        for (int part = 0; part < 2 && at <= text.size(); ++part) {
            while (at < text.size() && !is_separator(text[at])) ++at;
            // Only the separator after the server is stepped over; the one after the share must
            // stay for the root check below.
            if (part == 0 && at < text.size()) ++at;
        }
        path.prefix = std::string(text.substr(0, at));
    } else if (text.size() >= 2 && text[1] == ':' && ascii::is_alpha(text[0])) {
        path.prefix = std::string(text.substr(0, 2));
        at = 2;
    }
    // Tells "C:\Apps" from "C:Apps", which Windows reads relative to the drive's current folder.
    // `at` stays put, since the loop below skips separators itself.
    if (at < text.size() && is_separator(text[at])) {
        path.root = true;
    }
    while (at < text.size()) {
        while (at < text.size() && is_separator(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_separator(text[at])) ++at;
        const std::string_view name = text.substr(start, at - start);
        // A trailing separator yields an empty name here. ".." is kept as a plain name, so
        // "Telar\..\Telar" does not equal "Telar".
        if (!name.empty() && name != ".") {
            path.names.emplace_back(name);
        }
    }
    return path;
}

// The parent: the path without its last name; none when it has no name to drop.
std::optional<WindowsPath> parent_of(WindowsPath path) {
    if (path.names.empty()) {
        return std::nullopt;
    }
    // "Telar.exe" leaves an empty path, which still counts as a parent, unlike the missing parent
    // of "C:\".
    path.names.pop_back();
    return path;
}

}  // namespace

bool same_parent_folder(std::string_view a, std::string_view b) {
    const std::optional<WindowsPath> pa = parent_of(split_windows_path(a));
    const std::optional<WindowsPath> pb = parent_of(split_windows_path(b));
    if (!pa || !pb) {
        return !pa && !pb;
    }
    return pa->prefix == pb->prefix && pa->root == pb->root && pa->names == pb->names;
}

namespace {

// What the uninstall keeps while its program runs.
struct UninstallRun {
    std::shared_ptr<State> state;
    std::string app_id;
    // Optional so that finish can release it while the rest of the run is still in use.
    std::optional<OperationGuard> guard;
    // Set by uninstall_command and looked for again after the exit.
    fs::path executable;
    OperationDone done;
};

struct UninstallCommand {
    fs::path program;
    std::vector<std::string> arguments;
};

// The checks before the uninstaller starts, and what to start.
Result<UninstallCommand> uninstall_command(UninstallRun& run) {
    // Copies the record out, so the checks below run outside the `with` call.
    const std::optional<Installation> record = run.state->installations.with(
        [&](const std::vector<Installation>& list) { return find_installation(list, run.app_id); });
    if (!record) {
        return fail("No se encuentra esta aplicación instalada.");
    }
    run.executable = path_from_utf8(record->executable);
    // Comes before the choice of program, so it holds for msi and other kinds alike.
    if (is_executable_running(run.executable)) {
        return fail("Cierra la aplicación antes de desinstalarla.");
    }
    if (record->kind == "msi") {
        if (!record->product_code) {
            return fail(USE_SYSTEM);
        }
        const std::optional<fs::path> msi = windows_installer_program(*run.state);
        if (!msi) {
            return fail(START_FAILED);
        }
        return UninstallCommand{*msi, {"/x", *record->product_code, "/passive", "/norestart"}};
    }
    if (!record->uninstall_executable) {
        return fail(USE_SYSTEM);
    }
    // The texts are compared first, so the disk is asked only about a path beside the executable.
    // Both failures give the same message.
    if (!same_parent_folder(*record->uninstall_executable, record->executable) ||
        !names_regular_file(path_from_utf8(*record->uninstall_executable))) {
        return fail("No se encuentra el desinstalador autorizado.");
    }
    return UninstallCommand{path_from_utf8(*record->uninstall_executable), {}};
}

// After the uninstaller has ended: its result, what it left, and the records.
Result<void> finish_uninstall(const UninstallRun& run, os::ProgramExit ended) {
    if (!ended) {
        return fail(START_FAILED);
    }
    if (!os::is_installer_success(*ended)) {
        return fail("La desinstalación fue cancelada o no terminó correctamente.");
    }
    // Taking an error_code keeps a failed look-up from throwing.
    std::error_code error;
    if (fs::exists(run.executable, error)) {
        return fail("El ejecutable sigue presente. Comprueba la desinstalación en el sistema.");
    }
    State& state = *run.state;
    // Erases every record with this id, duplicates included, and writes the list within the same
    // `with` call. A failed write becomes the result of the uninstall.
    return state.installations.with([&](std::vector<Installation>& list) {
        std::erase_if(list, [&](const Installation& entry) { return entry.app_id == run.app_id; });
        return write_installations_file(state.data_dir / INSTALLATIONS_FILE, list);
    });
}

// The guard goes first so that `done` can start another operation at once. Moving `done` out lets
// its captures go when this returns, even if `run` is still held.
void finish(UninstallRun& run, Result<void> result) {
    run.guard.reset();
    OperationDone done = std::move(run.done);
    done(std::move(result));
}

}  // namespace

void start_uninstall_app(const std::shared_ptr<State>& state, std::string app_id, ResumeOn resume,
                         OperationDone done) {
    auto acquired = acquire_operation(state, app_id);
    if (!acquired) {
        // No guard is held yet, so the refusal is reported directly, on the calling thread.
        done(std::unexpected(acquired.error()));
        return;
    }
    auto run = std::make_shared<UninstallRun>();
    run->state = state;
    run->app_id = std::move(app_id);
    run->guard.emplace(std::move(acquired->first));
    acquired->second.reset();  // nothing here can be cancelled
    run->done = std::move(done);

    const Result<UninstallCommand> command = uninstall_command(*run);
    if (!command) {
        finish(*run, std::unexpected(command.error()));
        return;
    }
    // The callback's copy of `run` keeps the guard and `done` alive after this function has
    // returned.
    const bool started =
        os::run_program(command->program, command->arguments,
                        [run, resume = std::move(resume)](os::ProgramExit ended) {
                            resume([run, ended] { finish(*run, finish_uninstall(*run, ended)); });
                        });
    if (!started) {
        // Relies on run_program not calling back when it returns false; a second finish would find
        // `done` already moved from.
        finish(*run, fail(START_FAILED));
    }
}

Result<void> uninstall_app(const std::shared_ptr<State>& state, std::string_view app_id) {
    std::promise<Result<void>> ended;
    std::future<Result<void>> result = ended.get_future();
    // The promise can be captured by reference because get below waits until `done` has set it.
    // The thread that delivers the exit must not call this, as it would wait for itself.
    start_uninstall_app(
        state, std::string(app_id), [](std::function<void()> rest) { rest(); },
        [&ended](Result<void> outcome) { ended.set_value(std::move(outcome)); });
    return result.get();
}

}  // namespace halvoren
