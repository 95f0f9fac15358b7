// What the start-up, the close guard and the tray handlers need of the desktop shell, beyond
// what every command needs (ShellPort). The GTK shell implements it; tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/command_error.hpp"
#include "host/shell_port.hpp"

namespace halvoren {

// An event of the tray icon as the shell reports it.
enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

// What lets the window manager give the window the focus at a request that follows the user's
// action elsewhere (a later start, the tray): the desktop's activation token or startup id, and
// the time of the user's event. Empty and 0 when there is none.
struct Activation {
    std::string token;
    std::uint32_t time = 0;
};

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::click;
    MouseButton button = MouseButton::left;
    MouseButtonState button_state = MouseButtonState::up;
    Activation activation;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

// The tray icon that setup creates.
struct TraySpec {
    std::string id;
    std::string tooltip;
    // Show the application's default window icon when there is one.
    bool use_window_icon = true;
    std::vector<TrayMenuItem> menu;  // in display order, all enabled, no accelerators
    bool menu_on_left_click = false;
};

// The settings of the shell's self-update facility (the product's: app/updater_settings.hpp).
struct UpdaterSettings {
    std::string pubkey;                  // the release key text, as stored
    std::vector<std::string> endpoints;  // "{{target}}", "{{arch}}", "{{current_version}}" kept
    bool require_signed_version = true;
    std::string windows_install_mode;  // "passive"
};

class DesktopShell : public ShellPort {
public:
    // Makes the state visible to every handler and command for the rest of the run.
    virtual void register_state(std::shared_ptr<State> state) = 0;

    // Requests on the window "main". Each returns false when the window does not exist or the
    // request could not be sent; callers ignore that and go on. Showing and focusing carry the
    // user's activation, so that the window manager lets the window come forward.
    virtual bool has_main_window() = 0;
    virtual bool show_main_window(const Activation& activation) = 0;
    virtual bool unminimize_main_window() = 0;
    virtual bool focus_main_window(const Activation& activation) = 0;
    virtual bool hide_main_window() = 0;
    virtual bool minimize_main_window() = 0;

    // Whether a tray host shows the tray icon now: only then can a hidden window be found again.
    virtual bool tray_icon_shown() = 0;

    // Ends the event loop; the process then exits with `code` after the shell's clean-up.
    virtual void request_exit(int code) = 0;

    // Creates the tray icon; its events reach handle_tray_click and handle_tray_menu.
    virtual Result<void> create_tray(const TraySpec& spec) = 0;
    // Registers the self-update facility with its settings.
    virtual Result<void> register_updater(const UpdaterSettings& settings) = 0;
};

}  // namespace halvoren
