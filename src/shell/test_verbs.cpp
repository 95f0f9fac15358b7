// Test builds only: the single-instance socket's test verbs, run on the main thread.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/glib_ref.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_shell_parts.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace halvoren::shell {

// Collects what goes wrong in a page into one array on window, as texts prefixed by their source.
// It must run before the page's own scripts, since it sees only what happens after it. The
// property cannot be reassigned, but entries can be added. console.error still reaches the
// original, bound beforehand. The error listener captures because a failed script or stylesheet
// load fires an event that does not bubble to window; that event has no message, so the element's
// src or href is recorded.
const char* const PAGE_PROBLEM_PROBE = R"((() => {
  const problems = [];
  Object.defineProperty(window, '__HALVOREN_TEST_PROBLEMS__', { value: problems });
  const error = console.error.bind(console);
  console.error = (...args) => { problems.push('console: ' + args.join(' ')); error(...args); };
  window.addEventListener('error', (e) => problems.push('error: ' + (e.message || e.target?.src || e.target?.href)), true);
  window.addEventListener('unhandledrejection', (e) => problems.push('rejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) => problems.push('policy: ' + e.effectiveDirective + ' ' + e.blockedURI));
})();)";

namespace {

using Answer = std::shared_ptr<std::promise<json::Value>>;

// A reply has either "ok" or "error", so a test can tell a null result from a failure.
json::Value ok(json::Value value) { return json::Value{{"ok", std::move(value)}}; }
json::Value error(std::string_view text) { return json::Value{{"error", std::string(text)}}; }

struct EvalCall {
    Answer answer;
};

// Ends an eval. The unique_ptr takes over the EvalCall allocated in test_verb, so both paths free
// it. Both must also set the promise: get() throws for one that is dropped without a value.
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
    // Stays null for a script that returns nothing, a value with no JSON text and text that does
    // not parse. Only a failed call gives an error.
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

// Ends a screenshot in the manner of eval_done, owning its SnapshotCall. The picture goes to the
// file at path; the reply carries just its size in pixels.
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
    // The size is read before the surface is released, and the release comes before the status is
    // tested, so a failed write does not leak the surface.
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        call->answer->set_value(error(cairo_status_to_string(written)));
        return;
    }
    call->answer->set_value(ok(json::Value{{"width", width}, {"height", height}}));
}

// One X11 property of a window as bytes; none when it is not set.
std::optional<std::vector<unsigned char>> x_property(Display* display, Window window,
                                                     const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads at most 1024 units of 32 bits, thus 4096 bytes, and leaves the property in place. Xlib
    // reports success for a property that is not set, so the null data is what shows it.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    // Format 32 comes as longs.
    const std::size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
    // Where long has 8 bytes, two items of format 32 give 16 bytes, not 8, so callers must read
    // them back as long; five items of format 8 give 5.
    std::vector<unsigned char> bytes(data, data + size);
    XFree(data);
    return bytes;
}

// The time of the user's last action for the window, by which the window manager judges a focus
// request: kept on the window that _NET_WM_USER_TIME_WINDOW names when the window manager reads
// it there, else on the window itself. 0 when unset.
unsigned long window_user_time(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    // An unrealized widget has no GdkWindow, and on another backend such as Wayland the X11 macros
    // below do not apply; both count as unset.
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) {
        return 0;
    }
    Display* display = GDK_WINDOW_XDISPLAY(window);
    // Absent data, or data shorter than one long, gives 0, which the steps below take as unset.
    const auto first_long = [](const std::optional<std::vector<unsigned char>>& bytes) {
        long value = 0;
        if (bytes && bytes->size() >= sizeof(long)) {
            std::memcpy(&value, bytes->data(), sizeof(long));
        }
        return value;
    };
    const auto own = static_cast<Window>(GDK_WINDOW_XID(window));
    const long holder = first_long(x_property(display, own, "_NET_WM_USER_TIME_WINDOW"));
    // A holder window without a time also gives 0, so the window's own property is tried next:
    // holder time 0 and own time 5000 give 5000.
    long time =
        holder != 0
            ? first_long(x_property(display, static_cast<Window>(holder), "_NET_WM_USER_TIME"))
            : 0;
    if (time == 0) {
        time = first_long(x_property(display, own, "_NET_WM_USER_TIME"));
    }
    return static_cast<unsigned long>(time);
}

}  // namespace

// Bridges two threads: the caller posts the work to the main thread, where GTK and WebKit calls
// belong, and blocks on a future. Verbs that WebKit finishes later hand the promise to a callback,
// so the lambda can return before there is an answer. Each path must set the promise exactly once,
// as a second set_value throws.
json::Value GtkShell::test_verb(const json::Value& request) {
    const auto verb = request.is_object() && request.contains("testVerb")
                          ? json::as_string(request["testVerb"])
                          : std::nullopt;
    if (!verb) {
        return error("a test request is an object with \"testVerb\"");
    }
    auto answer = std::make_shared<std::promise<json::Value>>();
    std::future<json::Value> result = answer->get_future();
    // The promise, verb and request are captured by value because the caller may give up and
    // return before this runs. alive is captured apart from this, so it can be tested before a
    // member is touched.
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
                // A missing window is a valid state and not a failure; the other members are then
                // left out.
                answer->set_value(ok(json::Value{{"window", false}}));
                return;
            }
            int width = 0;
            int height = 0;
            gtk_window_get_size(GTK_WINDOW(window_->window), &width, &height);
            const char* uri = webkit_web_view_get_uri(window_->view);
            GdkRGBA background{};
            webkit_web_view_get_background_color(window_->view, &background);
            // Adding 0.5 before the cast rounds to the nearest whole number: 0.5 gives 127.5, then
            // 128, and 1.0 gives 255.
            const auto channel = [](double value) { return static_cast<int>(value * 255.0 + 0.5); };
            // The list belongs to the caller but the icons in it do not, so only the list is
            // freed.
            GList* icons = gtk_window_get_default_icon_list();
            const bool has_icon = icons != nullptr;
            g_list_free(icons);
            gboolean dark_theme = FALSE;
            g_object_get(gtk_settings_get_default(), DARK_THEME_SETTING, &dark_theme, nullptr);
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
                               {"icon", has_icon},
                               {"darkTheme", dark_theme != FALSE},
                               {"trayShown", tray_icon_shown()},
                               {"userTime", window_user_time(window_->window)}}));
        } else if (verb == "eval") {
            const auto script = text_member("script");
            if (!script || !has_main_window()) {
                answer->set_value(error("eval needs \"script\" and the window"));
                return;
            }
            // The script is the body of an async function: it needs a return to give a value, and
            // it may await. The length -1 means that the text ends at its null byte. The EvalCall
            // passes to eval_done, and the main loop goes on until the script settles.
            webkit_web_view_call_async_javascript_function(window_->view, script->c_str(), -1,
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           &eval_done, new EvalCall{answer});
        } else if (verb == "invoke") {
            // A command delivered as the page's are, for a test that must not wait for a page.
            const auto cmd = text_member("cmd");
            // Setup is ensured before the handler is looked at, so a failed setup is reported as
            // such and not as a missing cmd.
            if (!ensure_set_up()) {
                answer->set_value(error("setup failed"));
                return;
            }
            if (!cmd || !handlers_.command) {
                answer->set_value(error("invoke needs \"cmd\""));
                return;
            }
            std::optional<json::Value> args;
            // Arguments that are not an object are dropped, and the command runs without them.
            if (request.contains("args") && request["args"].is_object()) {
                args = request["args"];
            }
            // The command may answer after this lambda has returned, so the reply holds the
            // promise itself and no reference to a local. Text that parses as JSON goes out as its
            // value, other text as a string: 42 becomes a number, while not ready stays text.
            Reply reply([answer](bool resolved, std::string text) {
                auto value = json::parse(text);
                answer->set_value(ok(json::Value{{"resolved", resolved},
                                                 {"value", value ? *value : json::Value(text)}}));
            });
            handlers_.command(*this, CommandRequest{*cmd, std::move(args), std::move(reply)});
        } else if (verb == "close-window") {
            if (has_main_window()) {
                // This asks for a close as the title bar's button does, so the reply does not say
                // that the window is gone. Without a window the verb still answers ok.
                gtk_window_close(GTK_WINDOW(window_->window));
            }
            answer->set_value(ok(nullptr));
        } else if (verb == "tray-menu") {
            const auto item = text_member("item");
            Activation activation;
            // A negative, fractional or non-numeric time is ignored, and the activation keeps its
            // default.
            if (request.contains("time") && request["time"].is_number_unsigned()) {
                activation.time = request["time"].get<std::uint32_t>();
            }
            if (item && handlers_.tray_menu) {
                handlers_.tray_menu(*this, *item, activation);
            }
            // Answered after the handler has returned, so what it did directly is in place when
            // the test goes on.
            answer->set_value(item ? ok(nullptr) : error("tray-menu needs \"item\""));
        } else if (verb == "tray-click") {
            const auto button = text_member("button").value_or("left");
            TrayIconEvent event;
            // A missing button and any word other than right or middle count as left.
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
            // The SnapshotCall passes to snapshot_done, which writes the file and answers.
            webkit_web_view_get_snapshot(window_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &snapshot_done,
                                         new SnapshotCall{answer, *path});
        } else {
            answer->set_value(error("unknown test verb"));
        }
    });
    // A loop that has ended answers nothing; the exit does not wait for this thread then. Scripts
    // may wait up to a minute for the page, and a loaded machine adds to that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Steps of 100 ms let this thread notice a closed loop soon and not wait out the deadline. The
    // gate's mutex is held just for the read, not during the wait. An answer that comes after the
    // caller has given up still finds its promise, which the shared pointer keeps alive.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        bool closed = false;
        {
            const std::lock_guard lock(loop_gate_->mutex);
            closed = loop_gate_->closed;
        }
        if (closed) {
            return error("the loop has ended");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return error("the main thread did not answer in time");
        }
    }
    return result.get();
}

}  // namespace halvoren::shell
