// The page scheme: the embedded assets served to the web view.
#include <optional>

#include "shell/glib_ref.hpp"
#include "shell/gtk_shell_parts.hpp"

namespace halvoren::shell {

void serve_page(WebKitURISchemeRequest* request, const app::AppContext& context) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<app::ServedAsset> served;
    if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
        served = app::serve_asset(*context.assets, path != nullptr ? path : "/");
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
    // On every answer, not only pages: an image opened on its own (an SVG with a script, say)
    // is held to the same policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app::page_content_policy(context).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace halvoren::shell
