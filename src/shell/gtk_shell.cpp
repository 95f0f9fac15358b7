#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <future>
#include <utility>
#include <vector>

#include "bridge_script.hpp"
#include "shell/glib_ref.hpp"
#include "shell/status_notifier.hpp"
#include "support/ascii.hpp"
#include "state/state.hpp"

namespace halvoren::shell {

namespace {

constexpr const char* SCHEME = "halvoren";
constexpr std::string_view APP_ORIGIN = "halvoren://app";
constexpr std::string_view APP_PREFIX = "halvoren://app/";
constexpr const char* MESSAGE_HANDLER = "halvoren";
constexpr const char* DARK_THEME_SETTING = "gtk-application-prefer-dark-theme";

// The shell's own rejections: JSON strings, as the page expects from the host itself.
constexpr std::string_view NOT_WRITABLE = "La respuesta no se pudo escribir como JSON.";
constexpr std::string_view BAD_MESSAGE = "El mensaje de la página no es válido.";
constexpr std::string_view FOREIGN_ORIGIN = "El mensaje no viene de la página de la aplicación.";
constexpr std::string_view NO_UPDATER = "La actualización automática no está disponible.";
constexpr std::string_view UNKNOWN_UPDATE = "La actualización indicada ya no existe.";

// The exit code after SIGINT or SIGTERM.
constexpr int SIGNAL_EXIT = 130;

// With no time limit from the page, a check still ends.
constexpr std::chrono::milliseconds DEFAULT_CHECK_TIMEOUT{60'000};

// Delivers an event or a progress message to the page; the bridge parses the payload text.
constexpr const char* DELIVER_BODY =
    "const deliver = window.__HALVOREN_EVENT__;"
    "if (typeof deliver === 'function') { deliver(kind, name, payload); }"
    "return null;";

bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(APP_PREFIX);
}

std::string missing_argument(std::string_view operation, std::string_view argument) {
    return "Falta el argumento «" + std::string(argument) + "» de «" + std::string(operation) +
           "» o no es del tipo esperado.";
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace

struct GtkShell::Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false;
};

// One call of the page, answered exactly once on the main thread.
struct GtkShell::Pending {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    void answer(bool ok, const json::OrderedValue& value) {
        if (reply == nullptr) {
            return;
        }
        std::optional<std::string> text =
            json::write_compact(json::OrderedValue{{"ok", ok}, {"value", value}});
        if (!text) {
            text = json::write_compact(json::OrderedValue{{"ok", false}, {"value", NOT_WRITABLE}});
        }
        const GObjectRef<JSCValue> result(jsc_value_new_string(context, text->c_str()));
        webkit_script_message_reply_return_value(reply, result.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        reply = nullptr;
        context = nullptr;
    }
    void resolve(const json::OrderedValue& value) { answer(true, value); }
    void reject(std::string_view text) { answer(false, json::OrderedValue(text)); }
};

struct GtkShell::Callbacks {
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<app::ServedAsset> served;
        if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
            served = app::serve_asset(*shell->context_.assets, path != nullptr ? path : "/");
        }
        if (!served) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                                "the application's page is missing");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const auto size = static_cast<gint64>(served->body.size());
        const GBytesRef bytes(g_bytes_new(served->body.data(), served->body.size()));
        const GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        const GObjectRef<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), size));
        webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
        webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        if (served->is_html) {
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        shell->context_.config.content_policy.c_str());
            webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
        }
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static gboolean message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        auto pending = std::make_shared<Pending>();
        pending->reply = webkit_script_message_reply_ref(reply);
        pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        // Only the application's own page speaks to the host.
        const bool own_page = shell->window_ && shell->window_->view != nullptr &&
                              is_app_uri(webkit_web_view_get_uri(shell->window_->view));
        if (!own_page) {
            pending->reject(FOREIGN_ORIGIN);
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            pending->reject(BAD_MESSAGE);
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        std::string message(text != nullptr ? text : "");
        g_free(text);
        shell->handle_message(std::move(message), std::move(pending));
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Links leave only through the open_link command.
            if (!is_app_uri(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no second window, ever
    }

    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        if (shell->handlers_.prevent_close && shell->handlers_.prevent_close(*shell)) {
            return TRUE;
        }
        return FALSE;
    }

    static void destroy(GtkWidget*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        shell->window_->window = nullptr;
        shell->window_->view = nullptr;
        // The last window closed ends the program.
        shell->request_exit(0);
    }

    static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        shell->window_->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static gboolean terminate(gpointer data) {
        static_cast<GtkShell*>(data)->request_exit(SIGNAL_EXIT);
        return G_SOURCE_CONTINUE;
    }

    static gboolean ready(gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        if (shell->handlers_.setup) {
            Result<void> done = shell->handlers_.setup(*shell);
            if (!done) {
                shell->setup_failure_ = done.error();
                shell->request_exit(1);
            }
        }
        return G_SOURCE_REMOVE;
    }
};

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

Result<void> GtkShell::open_window() {
    if (window_->window == nullptr) {
        create_window();
    }
    if (window_->window == nullptr) {
        return fail("la ventana principal no se pudo crear");
    }
    return {};
}

Result<int> GtkShell::run() {
    HALVOREN_TRY(open_window());
    g_idle_add(&Callbacks::ready, this);
    // An interrupt or termination ends the loop like an exit request, so the tray icon and the
    // single-instance guard are cleaned up as on any other exit.
    const guint interrupt = g_unix_signal_add(SIGINT, &Callbacks::terminate, this);
    const guint terminate = g_unix_signal_add(SIGTERM, &Callbacks::terminate, this);
    loop_running_ = true;
    if (!quit_requested_) {
        gtk_main();
    }
    loop_running_ = false;
    g_source_remove(interrupt);
    g_source_remove(terminate);
    if (setup_failure_) {
        return std::unexpected(*setup_failure_);
    }
    return exit_code_;
}

void GtkShell::create_window() {
    const app::WindowSpec* spec = nullptr;
    for (const app::WindowSpec& candidate : context_.config.windows) {
        if (candidate.label == "main") {
            spec = &candidate;
        }
    }
    if (spec == nullptr) {
        return;
    }

    // The scheme exists before any web view, so the first load already finds it.
    // Ephemeral: the page keeps nothing on disk, and WebKit writes no caches of its own.
    const GObjectRef<WebKitWebContext> web_context(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(web_context.get(), SCHEME, &Callbacks::serve, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    const GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-with-reply-received::halvoren",
                     G_CALLBACK(&Callbacks::message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), MESSAGE_HANDLER, nullptr);
    const std::string bridge(embedded::BRIDGE_SCRIPT);
    const char* allow_list[] = {"halvoren://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    const GObjectRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    if (options_.test_build) {
        // Software rendering keeps the web process small under Xvfb.
        webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
    } else {
        webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                              "user-content-manager", content.get(), "settings",
                                              settings.get(), nullptr));

    const GdkRGBA background{spec->background[0] / 255.0, spec->background[1] / 255.0,
                             spec->background[2] / 255.0, spec->background[3] / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Callbacks::decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Callbacks::create), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec->width, spec->height);
    GdkGeometry hints{};
    hints.min_width = spec->min_width;
    hints.min_height = spec->min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (spec->centered) {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    // The window's own background too, so no light frame shows before the view draws.
    const GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
    const std::string rule =
        "window { background-color: rgba(" + std::to_string(spec->background[0]) + "," +
        std::to_string(spec->background[1]) + "," + std::to_string(spec->background[2]) + "," +
        std::to_string(spec->background[3] / 255.0) + "); }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    if (const auto& icon = context_.default_window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->pixels.size() ==
            static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
        const GBytesRef pixels(g_bytes_new(icon->pixels.data(), icon->pixels.size()));
        const GObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4));
        gtk_window_set_default_icon(pixbuf.get());
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(&Callbacks::delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Callbacks::destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Callbacks::window_state), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    window_->window = window;
    window_->view = view;
    const std::string page = std::string(APP_PREFIX) + spec->page;
    webkit_web_view_load_uri(view, page.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

void GtkShell::handle_message(std::string text, std::shared_ptr<Pending> pending) {
    const auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        pending->reject(BAD_MESSAGE);
        return;
    }
    const json::Value& message = *parsed;
    const auto origin =
        message.contains("origin") ? json::as_string(message["origin"]) : std::nullopt;
    if (origin != APP_ORIGIN) {
        pending->reject(FOREIGN_ORIGIN);
        return;
    }
    const auto op = message.contains("op") ? json::as_string(message["op"]) : std::nullopt;
    if (!op) {
        pending->reject(BAD_MESSAGE);
        return;
    }

    if (*op == "invoke") {
        const auto cmd = message.contains("cmd") ? json::as_string(message["cmd"]) : std::nullopt;
        if (!cmd) {
            pending->reject(missing_argument("invoke", "cmd"));
            return;
        }
        std::optional<json::Value> args;
        if (message.contains("args") && !message["args"].is_null()) {
            if (!message["args"].is_object()) {
                pending->reject(missing_argument(*cmd, "args"));
                return;
            }
            args = message["args"];
        }
        // Every answer goes back through the main thread, wherever the command ends.
        Reply reply([pending](bool ok, json::OrderedValue value) {
            post([pending, ok, value = std::move(value)] { pending->answer(ok, value); });
        });
        if (handlers_.command) {
            handlers_.command(*this, CommandRequest{*cmd, std::move(args), std::move(reply)});
        }
        return;
    }
    if (*op == "setTheme") {
        const json::Value theme = message.contains("theme") ? message["theme"] : json::Value();
        const auto name = json::as_string(theme);
        if (!theme.is_null() && (!name || (*name != "light" && *name != "dark"))) {
            pending->reject(missing_argument("setTheme", "theme"));
            return;
        }
        set_theme(theme);
        pending->resolve(nullptr);
        return;
    }
    if (*op == "updater.check") {
        handle_updater_check(message, std::move(pending));
        return;
    }
    if (*op == "updater.downloadAndInstall") {
        handle_updater_install(message, std::move(pending));
        return;
    }
    if (*op == "updater.close") {
        const auto rid = message.contains("rid") ? json::as_u32(message["rid"]) : std::nullopt;
        if (!rid) {
            pending->reject(missing_argument("updater.close", "rid"));
            return;
        }
        offers_.erase(*rid);
        pending->resolve(nullptr);
        return;
    }
    pending->reject("La operación «" + *op + "» no existe.");
}

void GtkShell::handle_updater_check(const json::Value& message, std::shared_ptr<Pending> pending) {
    if (!updater_) {
        pending->reject(NO_UPDATER);
        return;
    }
    std::chrono::milliseconds timeout = DEFAULT_CHECK_TIMEOUT;
    if (message.contains("timeout") && !message["timeout"].is_null()) {
        const auto given = json::as_u64(message["timeout"]);
        if (!given || *given > 86'400'000) {
            pending->reject(missing_argument("updater.check", "timeout"));
            return;
        }
        timeout = std::chrono::milliseconds(*given);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (message.contains("headers") && !message["headers"].is_null()) {
        if (!message["headers"].is_object()) {
            pending->reject(missing_argument("updater.check", "headers"));
            return;
        }
        for (const auto& [name, value] : message["headers"].items()) {
            auto text = json::as_string(value);
            if (!text) {
                pending->reject(missing_argument("updater.check", "headers"));
                return;
            }
            headers.emplace_back(ascii::lower(name), std::move(*text));
        }
    }
    spawn(
        [this, alive = alive_, updater = updater_, pending, headers = std::move(headers), timeout] {
            auto found = updater->check(headers, timeout);
            post([this, alive, pending, found = std::move(found)]() mutable {
                if (!*alive) {
                    return;
                }
                if (!found) {
                    pending->reject(found.error().message);
                    return;
                }
                if (!*found) {
                    pending->resolve(nullptr);
                    return;
                }
                const std::uint32_t rid = next_rid_++;
                const UpdateOffer& offer = **found;
                json::OrderedValue reply = json::OrderedValue::object();
                reply["rid"] = rid;
                reply["version"] = offer.version;
                reply["body"] = json::nullable(offer.body);
                reply["currentVersion"] = offer.current_version;
                reply["date"] = json::nullable(offer.date);
                reply["rawJson"] = json::OrderedValue(offer.raw_json);
                offers_.emplace(rid, std::move(**found));
                pending->resolve(reply);
            });
        });
}

void GtkShell::handle_updater_install(const json::Value& message,
                                      std::shared_ptr<Pending> pending) {
    const auto rid = message.contains("rid") ? json::as_u32(message["rid"]) : std::nullopt;
    if (!rid) {
        pending->reject(missing_argument("updater.downloadAndInstall", "rid"));
        return;
    }
    const auto channel =
        message.contains("channel") ? json::as_u64(message["channel"]) : std::nullopt;
    if (!channel) {
        pending->reject(missing_argument("updater.downloadAndInstall", "channel"));
        return;
    }
    const std::uint32_t key = rid.value_or(0);
    const auto found = offers_.find(key);
    if (!updater_ || found == offers_.end()) {
        pending->reject(!updater_ ? NO_UPDATER : UNKNOWN_UPDATE);
        return;
    }
    spawn([this, alive = alive_, updater = updater_, pending, offer = found->second,
           name = std::to_string(*channel)] {
        auto done = updater->download_and_install(offer, [&](const UpdateEvent& event) {
            json::OrderedValue update = json::OrderedValue::object();
            switch (event.kind) {
            case UpdateEvent::Kind::started:
                update["event"] = "Started";
                update["data"] =
                    json::OrderedValue{{"contentLength", json::nullable(event.content_length)}};
                break;
            case UpdateEvent::Kind::progress:
                update["event"] = "Progress";
                update["data"] = json::OrderedValue{{"chunkLength", event.chunk_length}};
                break;
            case UpdateEvent::Kind::finished:
                update["event"] = "Finished";
                break;
            }
            std::string text = json::write_compact(update).value_or("null");
            post([this, alive, name, text = std::move(text)] {
                if (*alive) {
                    send_to_page("progress", name, text);
                }
            });
        });
        post([pending, done = std::move(done)] {
            if (done) {
                pending->resolve(nullptr);
            } else {
                pending->reject(done.error().message);
            }
        });
    });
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

void GtkShell::emit(std::string_view event, json::OrderedValue payload) {
    std::string text = json::write_compact(payload).value_or("null");
    post([this, alive = alive_, name = std::string(event), text = std::move(text)] {
        if (*alive) {
            send_to_page("event", name, text);
        }
    });
}

bool GtkShell::has_main_window() { return window_ && window_->window != nullptr; }

bool GtkShell::show_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_widget_show(window_->window);
    gtk_window_present(GTK_WINDOW(window_->window));
    return true;
}

bool GtkShell::unminimize_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_window_deiconify(GTK_WINDOW(window_->window));
    return true;
}

bool GtkShell::focus_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_window_present_with_time(GTK_WINDOW(window_->window), GDK_CURRENT_TIME);
    return true;
}

bool GtkShell::hide_main_window() {
    if (!has_main_window()) {
        return false;
    }
    gtk_widget_hide(window_->window);
    return true;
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
        [this, alive = alive_](std::string_view item_id) {
            post([this, alive, id = std::string(item_id)] {
                if (*alive && handlers_.tray_menu) {
                    handlers_.tray_menu(*this, id);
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

#ifdef HALVOREN_TEST_HOOKS

namespace {

using Answer = std::shared_ptr<std::promise<json::Value>>;

json::Value ok(json::Value value) { return json::Value{{"ok", std::move(value)}}; }
json::Value error(std::string_view text) { return json::Value{{"error", std::string(text)}}; }

struct EvalCall {
    Answer answer;
};

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* failure = nullptr;
    const GObjectRef<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &failure));
    if (!value) {
        call->answer->set_value(error(failure != nullptr ? failure->message : "script failed"));
        g_clear_error(&failure);
        return;
    }
    json::Value reply = nullptr;
    if (!jsc_value_is_undefined(value.get())) {
        char* text = jsc_value_to_json(value.get(), 0);
        if (text != nullptr) {
            auto parsed = json::parse(text);
            if (parsed) {
                reply = std::move(*parsed);
            }
            g_free(text);
        }
    }
    call->answer->set_value(ok(std::move(reply)));
}

struct SnapshotCall {
    Answer answer;
    std::string path;
};

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* failure = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure);
    if (surface == nullptr) {
        call->answer->set_value(error(failure != nullptr ? failure->message : "no snapshot"));
        g_clear_error(&failure);
        return;
    }
    const cairo_status_t written = cairo_surface_write_to_png(surface, call->path.c_str());
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        call->answer->set_value(error(cairo_status_to_string(written)));
        return;
    }
    call->answer->set_value(ok(json::Value{{"width", width}, {"height", height}}));
}

}  // namespace

json::Value GtkShell::test_verb(const json::Value& request) {
    const auto verb = request.is_object() && request.contains("testVerb")
                          ? json::as_string(request["testVerb"])
                          : std::nullopt;
    if (!verb) {
        return error("a test request is an object with \"testVerb\"");
    }
    auto answer = std::make_shared<std::promise<json::Value>>();
    std::future<json::Value> result = answer->get_future();
    post([this, alive = alive_, answer, verb = *verb, request] {
        if (!*alive) {
            answer->set_value(error("the shell is gone"));
            return;
        }
        auto text_member = [&request](const char* name) {
            return request.contains(name) ? json::as_string(request[name]) : std::nullopt;
        };
        if (verb == "state") {
            if (!has_main_window()) {
                answer->set_value(ok(json::Value{{"window", false}}));
                return;
            }
            int width = 0;
            int height = 0;
            gtk_window_get_size(GTK_WINDOW(window_->window), &width, &height);
            const char* uri = webkit_web_view_get_uri(window_->view);
            GdkRGBA background{};
            webkit_web_view_get_background_color(window_->view, &background);
            const auto channel = [](double value) { return static_cast<int>(value * 255.0 + 0.5); };
            GList* icons = gtk_window_get_default_icon_list();
            const bool has_icon = icons != nullptr;
            g_list_free(icons);
            answer->set_value(
                ok(json::Value{{"window", true},
                               {"visible", gtk_widget_get_visible(window_->window) != FALSE},
                               {"minimized", window_->iconified},
                               {"width", width},
                               {"height", height},
                               {"uri", uri != nullptr ? uri : ""},
                               {"background",
                                {channel(background.red), channel(background.green),
                                 channel(background.blue), channel(background.alpha)}},
                               {"icon", has_icon}}));
        } else if (verb == "eval") {
            const auto script = text_member("script");
            if (!script || !has_main_window()) {
                answer->set_value(error("eval needs \"script\" and the window"));
                return;
            }
            webkit_web_view_call_async_javascript_function(window_->view, script->c_str(), -1,
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           &eval_done, new EvalCall{answer});
        } else if (verb == "close-window") {
            if (has_main_window()) {
                gtk_window_close(GTK_WINDOW(window_->window));
            }
            answer->set_value(ok(nullptr));
        } else if (verb == "tray-menu") {
            const auto item = text_member("item");
            if (item && handlers_.tray_menu) {
                handlers_.tray_menu(*this, *item);
            }
            answer->set_value(item ? ok(nullptr) : error("tray-menu needs \"item\""));
        } else if (verb == "tray-click") {
            const auto button = text_member("button").value_or("left");
            TrayIconEvent event;
            event.button = button == "right"    ? MouseButton::right
                           : button == "middle" ? MouseButton::middle
                                                : MouseButton::left;
            if (handlers_.tray_click) {
                handlers_.tray_click(*this, event);
            }
            answer->set_value(ok(nullptr));
        } else if (verb == "screenshot") {
            const auto path = text_member("path");
            if (!path || !has_main_window()) {
                answer->set_value(error("screenshot needs \"path\" and the window"));
                return;
            }
            webkit_web_view_get_snapshot(window_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &snapshot_done,
                                         new SnapshotCall{answer, *path});
        } else {
            answer->set_value(error("unknown test verb"));
        }
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return error("the main thread did not answer in time");
    }
    return result.get();
}

#endif

}  // namespace halvoren::shell
