#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
// gdk.h says which window systems this GTK was built for.
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <charconv>
#include <utility>

#include "shell/gtk_shell_parts.hpp"
#include "shell/status_notifier.hpp"
#include "state/state.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace halvoren::shell {

namespace {

// The time of the user's action: the event's own, else the one that an X11 startup id carries
// after "_TIME"; the current time when there is neither.
guint32 activation_time(const Activation& activation) {
    if (activation.time != 0) {
        return activation.time;
    }
    constexpr std::string_view MARK = "_TIME";
    const std::string_view token = activation.token;
    const std::size_t at = token.rfind(MARK);
    if (at == std::string_view::npos) {
        return GDK_CURRENT_TIME;
    }
    const std::string_view digits = token.substr(at + MARK.size());
    guint32 time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    return error == std::errc() && end == digits.data() + digits.size() ? time : GDK_CURRENT_TIME;
}

}  // namespace

GtkShell::GtkShell(app::AppContext context, ShellHandlers handlers, ShellOptions options)
    : context_(std::move(context)),
      handlers_(std::move(handlers)),
      options_(std::move(options)),
      window_(std::make_unique<Window>()) {
    gboolean prefers_dark = FALSE;
    g_object_get(gtk_settings_get_default(), DARK_THEME_SETTING, &prefers_dark, nullptr);
    system_prefers_dark_ = prefers_dark != FALSE;
}

GtkShell::~GtkShell() {
    close_loop_gate();
    *alive_ = false;
    tray_.reset();
    if (window_->window != nullptr) {
        g_signal_handlers_disconnect_by_data(window_->window, this);
        gtk_widget_destroy(window_->window);
    }
}

void GtkShell::post(std::function<void()> work) {
    // Always queued, never run on the calling thread: before and after the loop no thread owns
    // the main context, and g_main_context_invoke would then run GTK code on a worker.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool GtkShell::run_in_loop(std::function<void()> work) {
    struct Call {
        std::function<void()> work;
        bool ran = false;
    };
    auto call = std::make_shared<Call>(Call{std::move(work)});
    const std::shared_ptr<LoopGate> gate = loop_gate_;
    {
        const std::lock_guard lock(gate->mutex);
        if (gate->closed) {
            return false;
        }
    }
    post([this, gate, call] {
        // The gate closes on the main thread too, so an open gate holds while the work runs.
        {
            const std::lock_guard lock(gate->mutex);
            if (gate->closed) {
                return;
            }
        }
        if (!ensure_set_up()) {
            return;
        }
        call->work();
        {
            const std::lock_guard lock(gate->mutex);
            call->ran = true;
        }
        gate->changed.notify_all();
    });
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return call->ran || gate->closed; });
    return call->ran;
}

void GtkShell::close_loop_gate() {
    {
        const std::lock_guard lock(loop_gate_->mutex);
        loop_gate_->closed = true;
    }
    loop_gate_->changed.notify_all();
}

void GtkShell::send_to_page(std::string_view kind, std::string name, std::string payload_json) {
    if (!window_ || window_->view == nullptr ||
        !is_app_uri(webkit_web_view_get_uri(window_->view))) {
        return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    const std::string kind_text(kind);
    g_variant_builder_add(&builder, "{sv}", "kind", g_variant_new_string(kind_text.c_str()));
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    webkit_web_view_call_async_javascript_function(window_->view, DELIVER_BODY, -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::set_theme(const json::Value& theme) {
    const auto name = json::as_string(theme);
    const bool dark = name ? *name == "dark" : system_prefers_dark_.value_or(false);
    g_object_set(gtk_settings_get_default(), DARK_THEME_SETTING, dark ? TRUE : FALSE, nullptr);
}

std::shared_ptr<State> GtkShell::state() {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void GtkShell::register_state(std::shared_ptr<State> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}

void GtkShell::spawn(std::function<void()> task) { pool_.post(std::move(task)); }

std::function<void(std::function<void()>)> GtkShell::spawn_later() { return pool_.later(); }

void GtkShell::emit(std::string_view event, json::OrderedValue payload) {
    std::string text = json::write_compact(payload).value_or("null");
    post([this, alive = alive_, name = std::string(event), text = std::move(text)] {
        if (*alive) {
            send_to_page("event", name, text);
        }
    });
}

bool GtkShell::has_main_window() { return window_ && window_->window != nullptr; }

void GtkShell::take_activation(const Activation& activation) {
    if (activation.token.empty()) {
        return;
    }
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(window_->window);
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // The window's next focus request hands the token to the compositor.
        gdk_wayland_display_set_startup_notification_id(display, activation.token.c_str());
        return;
    }
#endif
    // X11: the window carries the startup id, which also ends the desktop's launch feedback, and
    // the id's time as the window's user time.
    gtk_window_set_startup_id(GTK_WINDOW(window_->window), activation.token.c_str());
}

bool GtkShell::show_main_window(const Activation& activation) {
    if (!has_main_window()) {
        return false;
    }
    take_activation(activation);
    const guint32 time = activation_time(activation);
#ifdef GDK_WINDOWING_X11
    // A hidden window is mapped with the user time it has, which GTK sets only when it first
    // makes the window: the window manager weighs that time before it gives the focus.
    GdkWindow* shown = gtk_widget_get_window(window_->window);
    if (time != GDK_CURRENT_TIME && shown != nullptr && GDK_IS_X11_WINDOW(shown)) {
        gdk_x11_window_set_user_time(shown, time);
    }
#endif
    gtk_window_present_with_time(GTK_WINDOW(window_->window), time);
    return true;
}

bool GtkShell::unminimize_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_window_deiconify(GTK_WINDOW(window_->window));
    return true;
}

bool GtkShell::focus_main_window(const Activation& activation) {
    if (!has_main_window()) {
        return false;
    }
    gtk_window_present_with_time(GTK_WINDOW(window_->window), activation_time(activation));
    return true;
}

bool GtkShell::hide_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_widget_hide(window_->window);
    return true;
}

bool GtkShell::minimize_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_window_iconify(GTK_WINDOW(window_->window));
    return true;
}

bool GtkShell::tray_icon_shown() { return tray_ && tray_->shown(); }

void GtkShell::tray_shown_changed() {
    // A window closed to the tray while its icon could be seen would be out of reach once the
    // icon is gone: it comes back minimised, to the task bar.
    if (tray_icon_shown() || !has_main_window() ||
        gtk_widget_get_visible(window_->window) != FALSE) {
        return;
    }
    gtk_window_iconify(GTK_WINDOW(window_->window));
    gtk_widget_show(window_->window);
}

void GtkShell::request_exit(int code) {
    if (!on_main_thread() && loop_running_) {
        post([this, alive = alive_, code] {
            if (*alive) {
                request_exit(code);
            }
        });
        return;
    }
    exit_code_ = code;
    quit_requested_ = true;
    if (loop_running_ && gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

Result<void> GtkShell::create_tray(const TraySpec& spec) {
    std::optional<app::RgbaImage> icon;
    if (spec.use_window_icon) {
        icon = context_.default_window_icon;
    }
    auto tray = StatusNotifierTray::create(
        spec, icon,
        [this, alive = alive_](const TrayIconEvent& event) {
            post([this, alive, event] {
                if (*alive && handlers_.tray_click) {
                    handlers_.tray_click(*this, event);
                }
            });
        },
        [this, alive = alive_](std::string_view item_id, std::uint32_t time) {
            post([this, alive, id = std::string(item_id), time] {
                if (*alive && handlers_.tray_menu) {
                    handlers_.tray_menu(*this, id, Activation{.token = {}, .time = time});
                }
            });
        },
        [this, alive = alive_](bool /*shown*/) {
            post([this, alive] {
                if (*alive) {
                    tray_shown_changed();
                }
            });
        });
    if (!tray) {
        return std::unexpected(tray.error());
    }
    tray_ = std::move(*tray);
    return {};
}

Result<void> GtkShell::register_updater(const UpdaterSettings& settings) {
    // Setup registers the state first; the updater shares its client and downloads folder.
    UpdaterEnvironment environment;
    if (const std::shared_ptr<State> current = state()) {
        environment.download_dir = current->data_dir / "downloads";
        environment.http_client = current->http_client;
#ifdef HALVOREN_TEST_HOOKS
        environment.installer_program = current->config.installer_program;
#endif
    } else {
        return fail("La actualización automática necesita el estado del Launcher.");
    }
    updater_ =
        std::make_shared<const Updater>(settings, context_.package.version, std::move(environment));
    return {};
}

void GtkShell::remove_tray() { tray_.reset(); }

}  // namespace halvoren::shell
