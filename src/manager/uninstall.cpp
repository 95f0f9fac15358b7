#include "manager/uninstall.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "manager/install.hpp"
#include "manager/operation_guard.hpp"
#include "manager/probes.hpp"
#include "os/program_run.hpp"

namespace halvoren {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view USE_SYSTEM =
    "Usa Aplicaciones instaladas de Windows para desinstalar esta aplicación.";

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
            if (part == 0 && at < text.size()) ++at;
        }
        path.prefix = std::string(text.substr(0, at));
    } else if (text.size() >= 2 && text[1] == ':' &&
               ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
        path.prefix = std::string(text.substr(0, 2));
        at = 2;
    }
    if (at < text.size() && is_separator(text[at])) {
        path.root = true;
    }
    while (at < text.size()) {
        while (at < text.size() && is_separator(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_separator(text[at])) ++at;
        const std::string_view name = text.substr(start, at - start);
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
    path.names.pop_back();
    return path;
}

bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::optional<fs::path> windows_installer(const State& state) {
#ifdef HALVOREN_TEST_HOOKS
    if (state.config.installer_program) {
        return state.config.installer_program;
    }
#else
    (void)state;
#endif
    return os::windows_installer_program();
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

Result<void> uninstall_app(const std::shared_ptr<State>& state, std::string_view app_id) {
    auto acquired = HALVOREN_TRY(acquire_operation(state, app_id));
    const OperationGuard guard = std::move(acquired.first);
    acquired.second.reset();  // nothing here can be cancelled

    const std::optional<Installation> record = state->installations.with(
        [&](const std::vector<Installation>& list) { return find_installation(list, app_id); });
    if (!record) {
        return fail("No se encuentra esta aplicación instalada.");
    }
    const fs::path executable(record->executable);
    if (is_executable_running(executable)) {
        return fail("Cierra la aplicación antes de desinstalarla.");
    }

    fs::path program;
    std::vector<std::string> arguments;
    if (record->kind == "msi") {
        if (!record->product_code) {
            return fail(USE_SYSTEM);
        }
        const std::optional<fs::path> msi = windows_installer(*state);
        if (!msi) {
            return fail("No se pudo iniciar el desinstalador.");
        }
        program = *msi;
        arguments = {"/x", *record->product_code, "/passive", "/norestart"};
    } else {
        if (!record->uninstall_executable) {
            return fail(USE_SYSTEM);
        }
        if (!same_parent_folder(*record->uninstall_executable, record->executable) ||
            !names_regular_file(*record->uninstall_executable)) {
            return fail("No se encuentra el desinstalador autorizado.");
        }
        program = *record->uninstall_executable;
    }

    const std::optional<os::ProgramExit> ended = os::run_program_and_wait(program, arguments);
    if (!ended || !*ended) {
        return fail("No se pudo iniciar el desinstalador.");
    }
    if (!is_installer_success(**ended)) {
        return fail("La desinstalación fue cancelada o no terminó correctamente.");
    }
    std::error_code error;
    if (fs::exists(executable, error)) {
        return fail("El ejecutable sigue presente. Comprueba la desinstalación en el sistema.");
    }

    return state->installations.with([&](std::vector<Installation>& list) {
        std::erase_if(list, [&](const Installation& entry) { return entry.app_id == app_id; });
        return write_installations_file(state->data_dir / INSTALLATIONS_FILE, list);
    });
}

}  // namespace halvoren
