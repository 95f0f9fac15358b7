// The bridge: the page's messages, each handled by the operation it names.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "shell/glib_ref.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_shell_parts.hpp"

namespace halvoren::shell {

// A value that cannot be written turns even a success into a failure carrying NOT_WRITABLE, so the
// page still gets an answer. NOT_WRITABLE must itself be writable, since the text is then
// dereferenced without another check.
void GtkShell::Pending::answer(bool ok, const json::OrderedValue& value) {
    std::optional<std::string> text = json::write_compact(value);
    if (!text) {
        ok = false;
        text = json::write_compact(json::OrderedValue(NOT_WRITABLE));
    }
    answer_text(ok, *text);
}

// `value_text` must already be valid JSON, as it is pasted in unchecked: ok with 3 gives
// {"ok":true,"value":3}.
void GtkShell::Pending::answer_text(bool ok, std::string_view value_text) {
    // The reply is released after the first answer, so a second one does nothing.
    if (reply == nullptr) {
        return;
    }
    // The value's text goes in as it is: a large answer is not parsed or written again.
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    text.append(value_text).append("}");
    // The result is created in the page's script context, so `context` has to be held until after
    // this and is released last.
    const GObjectRef<JSCValue> result(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), result.get());
    reply.reset();
    context.reset();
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
    const auto secret =
        message.contains("secret") ? json::as_string(message["secret"]) : std::nullopt;
    // A missing or non-string field is an empty optional and equals no string. The test for an
    // empty bridge_secret matters because otherwise a message with an empty secret would match
    // before one is set. All this comes before `op` is read, so the refusal is the same whatever
    // operation is named.
    if (origin != APP_ORIGIN || window_->bridge_secret.empty() ||
        secret != window_->bridge_secret) {
        pending->reject(FOREIGN_ORIGIN);
        return;
    }
    const auto op = message.contains("op") ? json::as_string(message["op"]) : std::nullopt;
    if (!op) {
        pending->reject(BAD_MESSAGE);
        return;
    }

    using Operation = void (GtkShell::*)(const json::Value&, std::shared_ptr<Pending>);
    struct BridgeOperation {
        std::string_view name;
        Operation run;
    };
    // The order matters as well as the names: the assertion below compares with PAGE_GRANT
    // position by position, so a new operation goes at the same place in both.
    static constexpr std::array<BridgeOperation, 5> OPERATIONS = {{
        {"invoke", &GtkShell::invoke_command},
        {"setTheme", &GtkShell::handle_set_theme},
        {"updater.check", &GtkShell::handle_updater_check},
        {"updater.downloadAndInstall", &GtkShell::handle_updater_install},
        {"updater.close", &GtkShell::handle_updater_close},
    }};
    // A handler for each granted operation and for nothing else.
    static_assert(std::ranges::equal(OPERATIONS, app::PAGE_GRANT, {}, &BridgeOperation::name));
    const auto found = std::ranges::find(OPERATIONS, *op, &BridgeOperation::name);
    // An operation must be in the table and also in this context's own grant. Both failures give
    // the same message.
    if (found == OPERATIONS.end() ||
        std::ranges::find(context_.grant, *op) == context_.grant.end()) {
        pending->reject("La operación «" + *op + "» no existe.");
        return;
    }
    (this->*found->run)(message, std::move(pending));
}

void GtkShell::invoke_command(const json::Value& message, std::shared_ptr<Pending> pending) {
    const auto cmd = message.contains("cmd") ? json::as_string(message["cmd"]) : std::nullopt;
    if (!cmd) {
        pending->reject(missing_argument("invoke", "cmd"));
        return;
    }
    std::optional<json::Value> args;
    // Absent and null arguments both leave `args` empty; a list, text or number is refused.
    if (message.contains("args") && !message["args"].is_null()) {
        if (!message["args"].is_object()) {
            pending->reject(missing_argument(*cmd, "args"));
            return;
        }
        args = message["args"];
    }
    // Every answer goes back through the main thread, wherever the command ends.
    Reply reply([pending](bool ok, std::string text) {
        // The captured pointer keeps the pending reply alive until the main loop runs this.
        post([pending, ok, text = std::move(text)] { pending->answer_text(ok, text); });
    });
    if (handlers_.command) {
        handlers_.command(*this, CommandRequest{*cmd, std::move(args), std::move(reply)});
    }
}

void GtkShell::handle_set_theme(const json::Value& message, std::shared_ptr<Pending> pending) {
    // A missing theme counts as null, which makes set_theme fall back to the system's preference.
    const json::Value theme = message.contains("theme") ? message["theme"] : json::Value();
    const auto name = json::as_string(theme);
    // A value that is not a string, such as 1, yields no name and is refused. Names are matched
    // exactly, so "Dark" is refused too.
    if (!theme.is_null() && (!name || (*name != "light" && *name != "dark"))) {
        pending->reject(missing_argument("setTheme", "theme"));
        return;
    }
    set_theme(theme);
    pending->resolve(nullptr);
}

}  // namespace halvoren::shell
