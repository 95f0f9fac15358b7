// The tray icon on Linux desktops: a StatusNotifierItem with its menu served over dbusmenu, both
// on the session bus through GIO alone, so the tray needs neither GTK nor an indicator library.
// The desktop's tray host finds the item through the StatusNotifierWatcher; without a watcher
// there is simply no visible icon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "host/desktop_shell.hpp"

#include "app/app_context.hpp"

namespace halvoren::shell {

struct StatusNotifierState;

class StatusNotifierTray {
public:
    // A menu item chosen, with the time of the host's event (0 when it gave none).
    using OnMenuItem = std::function<void(std::string_view item_id, std::uint32_t time)>;
    // Whether a host shows the icon changed: see `shown`.
    using OnShownChanged = std::function<void(bool shown)>;

    // Exports the item and its menu on the session bus and registers with the watcher (and again
    // whenever a watcher appears). Runs on the thread of the default GLib main context, which
    // also delivers the callbacks. `icon` is shown when `spec.use_window_icon` is set; an image
    // whose pixels do not match its size gives an item without an image.
    static Result<std::unique_ptr<StatusNotifierTray>> create(
        const TraySpec& spec, const std::optional<app::RgbaImage>& icon,
        std::function<void(const TrayIconEvent&)> on_icon_event, OnMenuItem on_menu_item,
        OnShownChanged on_shown_changed = {});

    StatusNotifierTray(const StatusNotifierTray&) = delete;
    StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;
    ~StatusNotifierTray();  // unexports, releases its bus name

    // Whether a tray host can show the icon now: a watcher is on the bus, it took the item, and
    // it reports a registered host. False until the watcher has answered; a watcher that cannot
    // tell counts as having no host.
    bool shown() const;

private:
    explicit StatusNotifierTray(std::unique_ptr<StatusNotifierState> state);

    std::unique_ptr<StatusNotifierState> state_;
};

}  // namespace halvoren::shell
