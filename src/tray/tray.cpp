#include "tray/tray.hpp"

#include <memory>

#include "product_config.hpp"
#include "state/state.hpp"

namespace halvoren {

namespace {

constexpr std::string_view CLOSE_BLOCKED_TEXT =
    "Hay instalaciones en curso. Cancela las descargas o termina el instalador antes de cerrar.";
constexpr std::string_view QUIT_BLOCKED_TEXT =
    "Termina o cancela las instalaciones antes de salir.";

// Installs, updates and uninstalls hold an operation; nothing else keeps the program alive.
bool operations_running(State& state) {
    return state.operations.with([](const auto& operations) { return !operations.empty(); });
}

void emit_close_blocked(DesktopShell& shell, std::string_view text) {
    shell.emit(CLOSE_BLOCKED_EVENT, json::OrderedValue(std::string(text)));
}

}  // namespace

CloseDecision guard_window_close(DesktopShell& shell, WindowEvent event) {
    if (event != WindowEvent::close_requested) {
        return CloseDecision::allow;
    }
    const std::shared_ptr<State> state = shell.state();
    if (!state) {
        return CloseDecision::allow;
    }
    const bool close_to_tray =
        state->settings.with([](const Settings& settings) { return settings.close_to_tray; });
    if (close_to_tray) {
        // The request goes to the shell after the close is refused; its failure changes nothing.
        // Without a tray icon to bring it back, the window stays in the task bar.
        if (shell.tray_icon_shown()) {
            shell.hide_main_window();
        } else {
            shell.minimize_main_window();
        }
        return CloseDecision::prevent;
    }
    if (!operations_running(*state)) {
        return CloseDecision::allow;
    }
    emit_close_blocked(shell, CLOSE_BLOCKED_TEXT);
    return CloseDecision::prevent;
}

void handle_tray_click(DesktopShell& shell, const TrayIconEvent& event) {
    if (event.kind == TrayIconEventKind::click && event.button == MouseButton::left &&
        event.button_state == MouseButtonState::up) {
        show_main_window(shell, event.activation);
    }
}

void handle_tray_menu(DesktopShell& shell, std::string_view item_id, const Activation& activation) {
    if (item_id == "open") {
        show_main_window(shell, activation);
        return;
    }
    if (item_id != "quit") {
        return;
    }
    // Setup registers the state before it creates the tray; without one nothing can be running.
    const std::shared_ptr<State> state = shell.state();
    if (state && operations_running(*state)) {
        show_main_window(shell, activation);
        emit_close_blocked(shell, QUIT_BLOCKED_TEXT);
        return;
    }
    shell.request_exit(0);
}

void on_second_instance(DesktopShell& shell, const std::vector<std::string>& /*arguments*/,
                        const std::string& /*working_dir*/, const Activation& activation) {
    show_main_window(shell, activation);
}

void show_main_window(DesktopShell& shell, const Activation& activation) {
    if (!shell.has_main_window()) {
        return;
    }
    // Each request goes out whatever the one before it gave.
    shell.show_main_window(activation);
    shell.unminimize_main_window();
    shell.focus_main_window(activation);
}

TraySpec launcher_tray_spec() {
    return TraySpec{
        .id = "launcher",
        .tooltip = std::string(product::name),
        .use_window_icon = true,
        .menu = {{"open", "Abrir " + std::string(product::name)}, {"quit", "Salir"}},
        .menu_on_left_click = false,
    };
}

}  // namespace halvoren
