// What the files of the GTK shell share: the shell's own texts, the window's objects, one call
// of the page and the page scheme. Only the shell's own sources include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "shell/glib_ref.hpp"
#include "shell/gtk_shell.hpp"
#include "support/json.hpp"

namespace halvoren::shell {

inline constexpr const char* SCHEME = "halvoren";
inline constexpr std::string_view APP_ORIGIN = "halvoren://app";
inline constexpr std::string_view APP_PREFIX = "halvoren://app/";
inline constexpr const char* MESSAGE_HANDLER = "halvoren";
inline constexpr const char* DARK_THEME_SETTING = "gtk-application-prefer-dark-theme";

// The shell's own rejections: JSON strings, as the page expects from the host itself.
inline constexpr std::string_view BAD_MESSAGE = "El mensaje de la página no es válido.";
inline constexpr std::string_view FOREIGN_ORIGIN =
    "El mensaje no viene de la página de la aplicación.";
inline constexpr std::string_view NO_UPDATER = "La actualización automática no está disponible.";
inline constexpr std::string_view UNKNOWN_UPDATE = "La actualización indicada ya no existe.";

#ifdef HALVOREN_TEST_HOOKS
// Test builds keep the page's script errors, console errors and policy refusals in a list the
// shell tests read (defined beside the test verbs).
extern const char* const PAGE_PROBLEM_PROBE;
#endif

// The exit code after SIGINT or SIGTERM.
inline constexpr int SIGNAL_EXIT = 130;

// With no time limit from the page, a check still ends.
inline constexpr std::chrono::milliseconds DEFAULT_CHECK_TIMEOUT{60'000};

// Delivers an event or a progress message to the page; the bridge parses the payload text.
inline constexpr const char* DELIVER_BODY =
    "const deliver = window.__HALVOREN_EVENT__;"
    "if (typeof deliver === 'function') { deliver(kind, name, payload); }"
    "return null;";

inline bool is_app_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(APP_PREFIX);
}

inline std::string missing_argument(std::string_view operation, std::string_view argument) {
    return "Falta el argumento «" + std::string(argument) + "» de «" + std::string(operation) +
           "» o no es del tipo esperado.";
}

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

struct GtkShell::Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false;
    // The secret that the bridge of every load of the page sends with each message, made once
    // for the window (a secret per load would refuse the calls of a page being replaced);
    // empty when none could be made, and then every message is refused.
    std::string bridge_secret;
};

// The page's context menu keeps only the editing entries (and the spelling suggestions of an
// editable field): nothing that saves, opens or inspects.
inline bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        return true;
    default:
        return false;
    }
}

struct ScriptReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const {
        webkit_script_message_reply_unref(reply);
    }
};

// One call of the page, answered exactly once on the main thread; the reply and its context are
// held until then.
struct GtkShell::Pending {
    std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref> reply;
    GObjectRef<JSCContext> context;

    void answer(bool ok, const json::OrderedValue& value);
    // `value_text`: one JSON value as compact text.
    void answer_text(bool ok, std::string_view value_text);
    void resolve(const json::OrderedValue& value) { answer(true, value); }
    void reject(std::string_view text) { answer(false, json::OrderedValue(text)); }
};

// Answers a request of the page scheme from the embedded assets, each answer under the content
// policy.
void serve_page(WebKitURISchemeRequest* request, const app::AppContext& context);

}  // namespace halvoren::shell
