// The handlers the desktop shell calls on the main thread: the window close guard, the tray
// icon and its menu, and a later start of the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/desktop_shell.hpp"

namespace halvoren {

// Tells the page why a close or quit was refused; the payload is a JSON string to show.
inline constexpr std::string_view CLOSE_BLOCKED_EVENT = "close-blocked";

enum class WindowEvent { close_requested, other };
enum class CloseDecision { allow, prevent };

// On a close request: when close-to-tray is on, hides the window, or minimises it while no tray
// host shows the icon (a hidden window could not be found again); otherwise refuses the close
// while an install or uninstall runs. Every other event passes.
CloseDecision guard_window_close(DesktopShell& shell, WindowEvent event);

// A left click, on release, brings the window forward; nothing else does anything.
void handle_tray_click(DesktopShell& shell, const TrayIconEvent& event);

// "open" brings the window forward; "quit" ends the program unless an operation runs.
// `activation` is the menu event's.
void handle_tray_menu(DesktopShell& shell, std::string_view item_id,
                      const Activation& activation = {});

// A later start of the program: its arguments and folder are ignored, the window comes forward
// with the later start's activation.
void on_second_instance(DesktopShell& shell, const std::vector<std::string>& arguments,
                        const std::string& working_dir, const Activation& activation = {});

// Shows, restores and focuses the window "main", each request whatever the previous gave.
void show_main_window(DesktopShell& shell, const Activation& activation = {});

// The tray icon that setup creates.
TraySpec launcher_tray_spec();

}  // namespace halvoren
