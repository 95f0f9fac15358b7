// bench_window: the platform's floor for scripts/bench_launch.sh. A developer tool: never shipped,
// never a test.
//
//     bench_window [--hardware]
//
// One bare WebKitGTK window of the launcher's size showing the launcher's own built page from the
// embedded assets through the same custom scheme, under the same content policy, in an ephemeral
// web context with the web process sandbox on, and the web view settings of the launcher's test
// builds (software rendering, developer extras; --hardware: the system's rendering). What it leaves
// out is the launcher itself: no single-instance guard, no state or setup, no bridge (the page runs
// as its browser preview), no tray, no icon, no page scripts of the shell. It polls the page every
// 10 ms, as the benchmark polls the launcher, prints "ready" and the page's time origin on standard
// output once the document is complete and the home view's hero is in it, and runs until it is
// ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/asset_table.hpp"

namespace {

using namespace halvoren;

// The page's time origin once the home view stands, else 0 (the benchmark's own script).
constexpr const char* READY_SCRIPT =
    "return document.readyState === 'complete' && document.querySelector('main .hero') !== null "
    "? performance.timeOrigin : 0;";

struct Bench {
    app::AppContext context;
    WebKitWebView* view = nullptr;
    bool ready = false;
    bool asking = false;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& bench = *static_cast<Bench*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<app::ServedAsset> served =
        app::serve_asset(*bench.context.assets, path != nullptr ? path : "/");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "missing");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app::page_content_policy(bench.context).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto& bench = *static_cast<Bench*>(data);
    bench.asking = false;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, nullptr);
    if (value != nullptr) {
        const double origin = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
        if (!bench.ready && origin > 0) {
            bench.ready = true;
            std::printf("ready %.0f\n", origin);
            std::fflush(stdout);
        }
        g_object_unref(value);
    }
}

gboolean poll(gpointer data) {
    auto& bench = *static_cast<Bench*>(data);
    if (bench.ready) {
        return G_SOURCE_REMOVE;
    }
    if (!bench.asking) {
        bench.asking = true;
        webkit_web_view_call_async_javascript_function(
            bench.view, READY_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr, &answered, &bench);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool hardware = argc > 1 && std::strcmp(argv[1], "--hardware") == 0;
    gtk_init(&argc, &argv);
    Bench bench{.context = app::build_app_context(app::embedded_assets(),
                                                  [] { return std::optional<app::RgbaImage>(); })};
    const app::WindowSpec& spec = bench.context.config.windows.front();

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "halvoren", &serve, &bench, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "halvoren");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "halvoren");
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitSettings* settings = webkit_settings_new();
    if (!hardware) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // As in the launcher's test builds, the build the benchmark times.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    bench.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    const GdkRGBA background{spec.background[0] / 255.0, spec.background[1] / 255.0,
                             spec.background[2] / 255.0, spec.background[3] / 255.0};
    webkit_web_view_set_background_color(bench.view, &background);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bench_window");
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(bench.view, ("halvoren://app/" + spec.page).c_str());
    gtk_widget_show_all(window);
    g_timeout_add(10, &poll, &bench);
    gtk_main();
    return 0;
}
