// The window "main" with its web view, its signal handlers, and the main loop.
#include <glib-unix.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "bridge_script.hpp"
#include "os/random.hpp"
#include "shell/glib_ref.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_shell_parts.hpp"
#include "support/hex.hpp"

namespace halvoren::shell {
namespace {

// Placeholder inside the embedded bridge script. The two texts have to match exactly: if the
// script lacks it, the search in install_page_scripts finds nothing and the script goes in without
// a secret.
constexpr std::string_view SECRET_MARK = "@BRIDGE_SECRET@";

// 32 bytes of the system's random source in hex; empty when the source fails.
std::string new_bridge_secret() {
    std::array<unsigned char, 32> bytes{};
    if (!os::fill_random(std::as_writable_bytes(std::span(bytes)))) {
        return {};
    }
    // Two digits a byte, so 32 bytes give 64 characters of 0-9 and a-f, which can stand in the
    // script's text without escaping.
    return hex::encode_lower(bytes);
}

}  // namespace

// Static functions, because GLib takes plain C function pointers; `data` is the shell that was
// passed as `this` on connecting, so the shell has to outlive every connection that can still
// fire. In the signal handlers that return gboolean, TRUE means the event is dealt with here and
// FALSE lets the default handling go on.
struct GtkShell::Callbacks {
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        serve_page(request, static_cast<GtkShell*>(data)->context_);
    }

    // Checks run from cheapest to costliest: origin, then type, then setup. A refused message
    // therefore never starts setup. TRUE also tells WebKit that the reply may come later, after
    // this function has returned.
    static gboolean message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        auto pending = std::make_shared<Pending>();
        // The signal only lends the reply and the context. Each gets a reference of its own here,
        // since a command may answer long after the signal is over.
        pending->reply.reset(webkit_script_message_reply_ref(reply));
        pending->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
        // Only the application's own page speaks to the host.
        const bool own_page = shell->window_ && shell->window_->view != nullptr &&
                              is_app_uri(webkit_web_view_get_uri(shell->window_->view));
        if (!own_page) {
            pending->reject(FOREIGN_ORIGIN);
            return TRUE;
        }
        // Without this test the conversion below would turn any value into text, for example the
        // number 5 into "5".
        if (!jsc_value_is_string(value)) {
            pending->reject(BAD_MESSAGE);
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        std::string message(text != nullptr ? text : "");
        g_free(text);
        // If the idle callback has not come yet, setup runs right here, inside the signal, so the
        // command finds the program set up.
        if (shell->ensure_set_up()) {
            shell->handle_message(std::move(message), std::move(pending));
        }
        return TRUE;
    }

    // Runs for the window's own first load as well, which passes because its address is built from
    // APP_PREFIX. A missing address counts as foreign; whatever is not refused falls to WebKit's
    // default decision.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
        // Refused whatever the address, even one of the application's own pages.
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

    static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                 WebKitHitTestResult*, gpointer) {
        // Removing an entry changes the menu's own list, so the loop walks a shallow copy; the
        // entries themselves stay the menu's, and only the copy is freed.
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        for (GList* item = items; item != nullptr; item = item->next) {
            auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
            // Separators go too, so the count below is zero exactly when no editing entry is left.
            if (webkit_context_menu_item_is_separator(entry) ||
                !is_editing_action(webkit_context_menu_item_get_stock_action(entry))) {
                webkit_context_menu_remove(menu, entry);
            }
        }
        g_list_free(items);
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu
    }

    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
        webkit_download_cancel(download);  // the page saves nothing to the disk
    }

    // Letting the close go on makes GTK destroy the window, which leads to `destroy` and from
    // there to the exit request.
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        if (!shell->ensure_set_up()) {
            return FALSE;  // setup failed and the program is ending anyway
        }
        // With no handler plugged in, the window simply closes.
        if (shell->handlers_.prevent_close && shell->handlers_.prevent_close(*shell)) {
            return TRUE;
        }
        return FALSE;
    }

    // GTK is taking the widgets down, so both pointers are cleared first; the message handler
    // tests `view` for null before it uses it.
    static void destroy(GtkWidget*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        shell->window_->window = nullptr;
        shell->window_->view = nullptr;
        // The last window closed ends the program.
        shell->request_exit(0);
    }

    static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        // The event carries the complete new state as a set of bits, not just the change, so the
        // flag can be overwritten each time.
        shell->window_->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    // GLib calls this from the main loop and not inside the signal itself, so ordinary code may
    // run here. The source stays installed, which keeps its id valid for the removal in `run`.
    static gboolean terminate(gpointer data) {
        static_cast<GtkShell*>(data)->request_exit(SIGNAL_EXIT);
        return G_SOURCE_CONTINUE;
    }

    // Runs once. If an earlier event has already brought setup about, the call changes nothing.
    static gboolean ready(gpointer data) {
        static_cast<GtkShell*>(data)->ensure_set_up();
        return G_SOURCE_REMOVE;
    }
};

Result<void> GtkShell::open_window() {
    // create_window returns nothing and shows failure by leaving this pointer null, hence the
    // second test. With a window already there the call does nothing, so `run` may repeat it.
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
    // Setup runs once the loop is idle: the web engine's own start-up work (sending the page's
    // load to the web process it just started) goes first, and setup then overlaps the web
    // process's start. Any event of the program that comes earlier runs setup before it.
    g_idle_add(&Callbacks::ready, this);
    // An interrupt or termination ends the loop like an exit request, so the tray icon and the
    // single-instance guard are cleaned up as on any other exit.
    const guint interrupt = g_unix_signal_add(SIGINT, &Callbacks::terminate, this);
    const guint terminate = g_unix_signal_add(SIGTERM, &Callbacks::terminate, this);
    loop_running_ = true;
    // An exit can be requested before the loop starts; gtk_main would not notice a quit that came
    // before it and would keep running.
    if (!quit_requested_) {
        gtk_main();
    }
    loop_running_ = false;
    // Only after the loop has ended: closed sooner, the gate would refuse work that the loop could
    // still run.
    close_loop_gate();
    g_source_remove(interrupt);
    g_source_remove(terminate);
    // A failed setup also ends the loop through an exit request, but the caller gets the error
    // itself instead of the code 1.
    if (setup_failure_) {
        return std::unexpected(*setup_failure_);
    }
    return exit_code_;
}

// Main thread only, as the stage has no lock. It moves from waiting to running and then to done or
// failed, and never back, so setup runs at most once.
bool GtkShell::ensure_set_up() {
    if (setup_stage_ == SetupStage::waiting) {
        // Set before the handler is called: if setup lets events through, a nested call finds
        // `running`, returns false and does not start setup again.
        setup_stage_ = SetupStage::running;
        Result<void> done = handlers_.setup ? handlers_.setup(*this) : Result<void>{};
        setup_stage_ = done ? SetupStage::done : SetupStage::failed;
        if (!done) {
            // Callers see only a bool, so the error is kept here for `run` to return after the
            // loop.
            setup_failure_ = done.error();
            request_exit(1);
        }
    }
    return setup_stage_ == SetupStage::done;
}

void GtkShell::create_window() {
    const app::WindowSpec* spec = nullptr;
    for (const app::WindowSpec& candidate : context_.config.windows) {
        // The search goes on after a match, so of several entries labelled "main" the last one
        // counts.
        if (candidate.label == "main") {
            spec = &candidate;
        }
    }
    // Leaves the window pointer null, which open_window reports as the failure.
    if (spec == nullptr) {
        return;
    }

    // The scheme exists before any web view, so the first load already finds it.
    // Ephemeral: the page keeps nothing on disk, and WebKit writes no caches of its own.
    const GObjectRef<WebKitWebContext> web_context(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(web_context.get(), SCHEME, &Callbacks::serve, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    // Secure makes WebKit treat the scheme like https, for features limited to secure contexts;
    // the next call lets requests to it follow the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    // The web process runs confined, where the system allows it.
    webkit_web_context_set_sandbox_enabled(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "download-started",
                     G_CALLBACK(&Callbacks::download_started), this);

    const GObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // Connected before the handler is registered, so no message can arrive unheard. The detail
    // after "::" has to equal MESSAGE_HANDLER, or the signal never reaches the callback.
    g_signal_connect(content.get(), "script-message-with-reply-received::halvoren",
                     G_CALLBACK(&Callbacks::message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), MESSAGE_HANDLER, nullptr);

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

    // The context and the content manager can be given only at construction, so both are fully
    // configured by now. The sandbox in particular has to be chosen before a web process exists.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              web_context.get(), "user-content-manager",
                                              content.get(), "settings", settings.get(), nullptr));

    // GDK wants fractions from 0 to 1: a channel of 51 becomes 0.2 and 255 becomes 1.
    const GdkRGBA background{spec->background[0] / 255.0, spec->background[1] / 255.0,
                             spec->background[2] / 255.0, spec->background[3] / 255.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Callbacks::decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Callbacks::create), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Callbacks::context_menu), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec->width, spec->height);
    GdkGeometry hints{};
    hints.min_width = spec->min_width;
    hints.min_height = spec->min_height;
    // The mask names the minimum size alone, so GTK ignores the other, zeroed fields.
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
    // A provider added to one style context styles that widget only, not its children.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    // Four bytes a pixel: a 32 by 32 icon must have exactly 4096 bytes, otherwise it is skipped,
    // since the pixbuf would read past the data. The casts come before the multiplication so it is
    // not done in a narrower type.
    if (const auto& icon = context_.default_window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->pixels.size() ==
            static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
        // g_bytes_new copies the pixels, so the icon does not depend on the context's buffer. A
        // row takes width * 4 bytes, 128 for a width of 32, with no padding.
        const GBytesRef pixels(g_bytes_new(icon->pixels.data(), icon->pixels.size()));
        const GObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4));
        gtk_window_set_default_icon(pixbuf.get());
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(&Callbacks::delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Callbacks::destroy), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Callbacks::window_state), this);
    // The window takes over the view's floating reference, so destroying the window releases the
    // view too.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // Stored before the next steps: install_page_scripts reads the view from here, and so does the
    // origin check on the page's first message.
    window_->window = window;
    window_->view = view;
    // Must precede the load, or the first document could start without the bridge.
    install_page_scripts();
    const std::string page = std::string(APP_PREFIX) + spec->page;
    webkit_web_view_load_uri(view, page.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

void GtkShell::install_page_scripts() {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window_->view);
    // Clears earlier scripts first, so a repeated call would not leave a second bridge with an old
    // secret.
    webkit_user_content_manager_remove_all_scripts(content);
    window_->bridge_secret = new_bridge_secret();
    std::string bridge(embedded::BRIDGE_SCRIPT);
    if (const std::size_t mark = bridge.find(SECRET_MARK); mark != std::string::npos) {
        bridge.replace(mark, SECRET_MARK.size(), window_->bridge_secret);
    }
    // Limits the bridge, and the secret in it, to the application's pages; WebKit needs the
    // closing null. Injected in the top frame only and at document start, it is there before the
    // page's own scripts run.
    const char* allow_list[] = {"halvoren://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The manager holds its own reference, so this one is given back.
    webkit_user_script_unref(script);
#ifdef HALVOREN_TEST_HOOKS
    // Also at document start, so it is in place before the page's first script can fail.
    if (options_.test_build) {
        WebKitUserScript* probe = webkit_user_script_new(
            PAGE_PROBLEM_PROBE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
    }
#endif
}

}  // namespace halvoren::shell
