#include "lib/dispatcher.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "auth/account.hpp"
#include "auth/sign_in.hpp"
#include "catalog/refresh.hpp"
#include "core/command_error.hpp"
#include "lib/inline_commands.hpp"
#include "lib/snapshot.hpp"
#include "manager/install.hpp"
#include "manager/uninstall.hpp"
#include "product_config.hpp"
#include "state/local_files.hpp"
#include "state/state.hpp"
#include "support/utf8.hpp"

namespace halvoren {

namespace {

// A reply already written as compact JSON text, handed to the shell as it is.
struct ReplyText {
    std::string text;
};
// What a command answers: the reply value (or its text), or the rejection value. HALVOREN_TRY
// passes a rejection straight up.
using Answer = std::expected<std::variant<json::OrderedValue, ReplyText>, json::Value>;
template <class T>
using Read = std::expected<T, json::Value>;
// Answers a call whose work ends after its task; called once.
using Later = std::function<void(Answer)>;

// The shell's own rejections: JSON strings, not CommandError objects, since no body ran.

json::Value missing_argument(std::string_view command, std::string_view key) {
    return "Falta el argumento «" + std::string(key) + "» de la orden «" + std::string(command) +
           "».";
}

json::Value ill_typed_argument(std::string_view command, std::string_view key,
                               std::string_view expected) {
    return "El argumento «" + std::string(key) + "» de la orden «" + std::string(command) +
           "» debe ser " + std::string(expected) + ".";
}

json::Value state_not_ready() {
    return std::string(product::name) +
           " todavía se está iniciando. Inténtalo de nuevo en un momento.";
}

json::Value body_failed(std::string_view command) {
    return "La orden «" + std::string(command) + "» falló por un error interno.";
}

Answer rejected(const CommandError& error) { return std::unexpected(command_error_to_json(error)); }

Answer null_or_rejected(const Result<void>& result) {
    if (!result) {
        return rejected(result.error());
    }
    return json::Value(nullptr);
}

// One call being answered: the shell and the page's argument object, read member by member in
// the order of the command table.
class Call {
public:
    Call(ShellPort& shell, std::string_view command, const std::optional<json::Value>& args)
        : shell_(shell), command_(command), args_(args) {}

    Read<std::shared_ptr<State>> state() const {
        std::shared_ptr<State> state = shell_.state();
        if (!state) {
            return std::unexpected(state_not_ready());
        }
        return state;
    }

    ShellPort& shell() const { return shell_; }

    Read<std::string> text(std::string_view key) const {
        return required<std::string>(key, json::as_string, "un texto");
    }
    Read<bool> boolean(std::string_view key) const {
        return required<bool>(key, json::as_bool, "verdadero o falso");
    }
    Read<std::uint64_t> whole_number(std::string_view key) const {
        return required<std::uint64_t>(key, json::as_u64, WHOLE_NUMBER);
    }
    Read<std::optional<std::string>> optional_text(std::string_view key) const {
        return optional<std::string>(key, json::as_string, "un texto");
    }
    Read<std::optional<std::uint64_t>> optional_whole_number(std::string_view key) const {
        return optional<std::uint64_t>(key, json::as_u64, WHOLE_NUMBER);
    }
    // Whatever the member holds, null included; only absence fails.
    Read<json::Value> any_value(std::string_view key) const {
        const json::Value* value = member(key);
        if (value == nullptr) {
            return std::unexpected(missing_argument(command_, key));
        }
        return *value;
    }

private:
    static constexpr std::string_view WHOLE_NUMBER = "un número entero no negativo";

    // Null when absent. Arguments that are not an object have no members at all.
    const json::Value* member(std::string_view key) const {
        if (!args_ || !args_->is_object()) {
            return nullptr;
        }
        const auto found = args_->find(key);
        return found == args_->end() ? nullptr : &*found;
    }

    template <class T, class ReadValue>
    Read<T> required(std::string_view key, ReadValue read, std::string_view expected) const {
        const json::Value* value = member(key);
        if (value == nullptr) {
            return std::unexpected(missing_argument(command_, key));
        }
        std::optional<T> typed = read(*value);
        if (!typed) {
            return std::unexpected(ill_typed_argument(command_, key, expected));
        }
        return std::move(*typed);
    }

    // Absent and null both read as absent.
    template <class T, class ReadValue>
    Read<std::optional<T>> optional(std::string_view key, ReadValue read,
                                    std::string_view expected) const {
        const json::Value* value = member(key);
        if (value == nullptr || value->is_null()) {
            return std::optional<T>();
        }
        std::optional<T> typed = read(*value);
        if (!typed) {
            return std::unexpected(ill_typed_argument(command_, key, expected));
        }
        return typed;
    }

    ShellPort& shell_;
    std::string_view command_;
    const std::optional<json::Value>& args_;
};

// The task bodies: each gets its state and its arguments already read.

struct EmailFactorArgs {
    std::string action;
    json::Value body;
};

// A reply built from service answers, converted with its members still in byte order of the keys.
Answer value_or_rejected(Result<json::Value> result) {
    if (!result) {
        return rejected(result.error());
    }
    return json::OrderedValue(std::move(*result));
}

Answer login_body(State& state, const LoginArgs& args) {
    return value_or_rejected(login(state, args));
}
Answer email_factor_body(State& state, const EmailFactorArgs& args) {
    return value_or_rejected(email_factor(state, args.action, args.body));
}
Answer restore_session_body(State& state) { return value_or_rejected(restore_session(state)); }
Answer account_profile_body(State& state) { return value_or_rejected(account_profile(state)); }
Answer account_details_body(State& state, std::uint64_t company_id) {
    return value_or_rejected(account_details(state, company_id));
}
Answer logout_body(State& state) { return null_or_rejected(logout(state)); }
Answer get_snapshot_body(State& state) {
    Result<Snapshot> snapshot = build_snapshot(state);
    if (!snapshot) {
        return rejected(snapshot.error());
    }
    // Written straight from the records, with every object's members in byte order of the keys.
    std::optional<std::string> text = snapshot_json_text(*snapshot);
    if (!text) {
        return std::unexpected(json::Value(NOT_WRITABLE));
    }
    return ReplyText{std::move(*text)};
}
Answer refresh_catalog_body(State& state) {
    if (Result<void> refreshed = refresh_catalog(state); !refreshed) {
        return rejected(refreshed.error());
    }
    return get_snapshot_body(state);
}
// Both answer once their installer or uninstaller has ended, which no thread waits for: its
// exit resumes the work on the shell's workers, and the shell stays until then.
ResumeOn on_workers(ShellPort& shell) { return shell.spawn_later(); }
OperationDone answer_when_done(Later later) {
    return
        [later = std::move(later)](const Result<void>& result) { later(null_or_rejected(result)); };
}

// The fourteen commands: the state first (all but open_link), then the arguments in table order,
// then the body.

Answer run_login(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    LoginArgs args;
    args.email = HALVOREN_TRY(call.text("email"));
    args.password = HALVOREN_TRY(call.text("password"));
    args.captcha_token = HALVOREN_TRY(call.optional_text("captchaToken"));
    args.captcha_answer = HALVOREN_TRY(call.optional_text("captchaAnswer"));
    args.remember = HALVOREN_TRY(call.boolean("remember"));
    args.second_factor_proof = HALVOREN_TRY(call.optional_text("secondFactorProof"));
    return login_body(*state, args);
}

Answer run_email_factor(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    EmailFactorArgs args;
    args.action = HALVOREN_TRY(call.text("action"));
    args.body = HALVOREN_TRY(call.any_value("body"));
    return email_factor_body(*state, args);
}

Answer run_restore_session(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    return restore_session_body(*state);
}

Answer run_account_profile(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    return account_profile_body(*state);
}

Answer run_account_details(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    const std::uint64_t company_id = HALVOREN_TRY(call.whole_number("companyId"));
    return account_details_body(*state, company_id);
}

Answer run_logout(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    return logout_body(*state);
}

Answer run_get_snapshot(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    return get_snapshot_body(*state);
}

Answer run_refresh_catalog(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    return refresh_catalog_body(*state);
}

// The state and "appId" of an install or uninstall, or the rejection that answers the call.
Read<std::pair<std::shared_ptr<State>, std::string>> operation_args(const Call& call) {
    std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    std::string app_id = HALVOREN_TRY(call.text("appId"));
    return std::pair(std::move(state), std::move(app_id));
}

void start_install(const Call& call, Later later) {
    Read<std::pair<std::shared_ptr<State>, std::string>> args = operation_args(call);
    if (!args) {
        return later(std::unexpected(std::move(args).error()));
    }
    start_install_app(args->first, call.shell(), std::move(args->second), {},
                      on_workers(call.shell()), answer_when_done(std::move(later)));
}

void start_uninstall(const Call& call, Later later) {
    Read<std::pair<std::shared_ptr<State>, std::string>> args = operation_args(call);
    if (!args) {
        return later(std::unexpected(std::move(args).error()));
    }
    start_uninstall_app(args->first, std::move(args->second), on_workers(call.shell()),
                        answer_when_done(std::move(later)));
}

Answer run_cancel_install(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    const std::string app_id = HALVOREN_TRY(call.text("appId"));
    cancel_install(*state, app_id);
    return json::Value(nullptr);
}

Answer run_open_app(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    const std::string app_id = HALVOREN_TRY(call.text("appId"));
    return null_or_rejected(open_app(*state, app_id));
}

Answer run_open_link(const Call& call) {
    const std::string url = HALVOREN_TRY(call.text("url"));
    // open_link needs no part of the state, but the opener is one of its services: looked up
    // after the argument, so a bad argument is still the first thing reported.
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    return null_or_rejected(open_link(*state, url));
}

Answer run_save_settings(const Call& call) {
    const std::shared_ptr<State> state = HALVOREN_TRY(call.state());
    SettingsChange change;
    change.theme = HALVOREN_TRY(call.text("theme"));
    change.channel = HALVOREN_TRY(call.text("channel"));
    change.check_on_startup = HALVOREN_TRY(call.boolean("checkOnStartup"));
    change.close_to_tray = HALVOREN_TRY(call.boolean("closeToTray"));
    change.company_id = HALVOREN_TRY(call.optional_whole_number("companyId"));
    const Result<Settings> saved = save_settings(*state, change);
    if (!saved) {
        return rejected(saved.error());
    }
    return settings_to_json(*saved);
}

enum class Runs {
    now,    // on the calling thread, answered before handle_command returns
    task,   // on the shell's workers, answered when the task ends
    later,  // started on the shell's workers, answered whenever its work ends
};

struct Command {
    std::string_view name;
    Runs runs;
    Answer (*run)(const Call&) = nullptr;               // now and task
    void (*start)(const Call&, Later later) = nullptr;  // later
};

constexpr std::array<Command, 14> COMMANDS{{
    {"login", Runs::task, run_login},
    {"email_factor", Runs::task, run_email_factor},
    {"restore_session", Runs::task, run_restore_session},
    {"account_profile", Runs::task, run_account_profile},
    {"account_details", Runs::task, run_account_details},
    {"logout", Runs::task, run_logout},
    {"get_snapshot", Runs::now, run_get_snapshot},
    {"refresh_catalog", Runs::task, run_refresh_catalog},
    {"install_app", Runs::later, nullptr, start_install},
    {"uninstall_app", Runs::later, nullptr, start_uninstall},
    {"cancel_install", Runs::now, run_cancel_install},
    {"open_app", Runs::now, run_open_app},
    {"open_link", Runs::now, run_open_link},
    {"save_settings", Runs::now, run_save_settings},
}};

// Byte for byte, letter case included.
const Command* find_command(std::string_view name) {
    for (const Command& command : COMMANDS) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

void deliver(CommandRequest& request, Answer answer) {
    if (answer) {
        if (auto* text = std::get_if<ReplyText>(&*answer)) {
            request.reply.resolve_text(std::move(text->text));
        } else {
            request.reply.resolve(std::get<json::OrderedValue>(*answer));
        }
    } else {
        request.reply.reject(std::move(answer).error());
    }
}

// Runs the command and answers the call. Bodies report failures as values; one that throws
// anyway is caught here, at the boundary of the call, and the call still gets its one answer
// (a later answer is then ignored by the reply).
void answer_call(ShellPort& shell, const Command& command,
                 const std::shared_ptr<CommandRequest>& request) {
    try {
        if (command.runs == Runs::later) {
            command.start(Call(shell, command.name, request->args),
                          [request](Answer answer) { deliver(*request, std::move(answer)); });
            return;
        }
        deliver(*request, command.run(Call(shell, command.name, request->args)));
    } catch (...) {
        deliver(*request, std::unexpected(body_failed(command.name)));
    }
}

}  // namespace

json::Value unknown_command_rejection(std::string_view name) {
    // The name is the page's and goes back as JSON text, which must be valid UTF-8.
    if (!utf8::is_valid(name)) {
        return "No se encontró la orden solicitada.";
    }
    return "No se encontró la orden «" + std::string(name) + "».";
}

bool handle_command(ShellPort& shell, CommandRequest request) {
    const Command* command = find_command(request.name);
    try {
        if (command == nullptr) {
            request.reply.reject(unknown_command_rejection(request.name));
            return false;
        }
        // std::function needs a copyable task and the reply is move-only, so the request goes
        // into a shared owner. If it is dropped unanswered, the last owner's reply rejects the
        // call.
        auto owned = std::make_shared<CommandRequest>(std::move(request));
        if (command->runs == Runs::now) {
            answer_call(shell, *command, owned);
            return true;
        }
        shell.spawn([&shell, command, owned] { answer_call(shell, *command, owned); });
    } catch (...) {
        // Only a failing delivery or spawn gets here; the call, if still unanswered, is rejected
        // by its reply when the request goes.
    }
    return command != nullptr;
}

}  // namespace halvoren
