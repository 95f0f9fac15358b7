#include "driver/headless_shell.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "lib/dispatcher.hpp"

namespace halvoren::driver {

namespace {

constexpr std::string_view NOT_JSON = "La línea no es un texto JSON válido.";
constexpr std::string_view NOT_A_CALL =
    "La línea debe ser un objeto con «id», «cmd» (un texto) y, si hace falta, «args» (un objeto), "
    "sin más miembros.";
constexpr std::string_view NOT_WRITABLE = "La respuesta no se pudo escribir como JSON.";

struct Call {
    json::Value id;
    std::string cmd;
    std::optional<json::Value> args;
};

std::optional<Call> read_call(const json::Value& line) {
    if (!line.is_object() || !line.contains("id") || !line.contains("cmd")) {
        return std::nullopt;
    }
    Call call;
    for (const auto& [key, value] : line.items()) {
        if (key == "id") {
            call.id = value;
        } else if (key == "cmd") {
            std::optional<std::string> cmd = json::as_string(value);
            if (!cmd) {
                return std::nullopt;
            }
            call.cmd = std::move(*cmd);
        } else if (key == "args" && value.is_object()) {
            call.args = value;
        } else {
            return std::nullopt;
        }
    }
    return call;
}

}  // namespace

HeadlessShell::HeadlessShell(std::ostream& out) : out_(out) {}

void HeadlessShell::register_state(std::shared_ptr<State> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}

std::shared_ptr<State> HeadlessShell::state() {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void HeadlessShell::spawn(std::function<void()> task) { pool_.post(std::move(task)); }

std::function<void(std::function<void()>)> HeadlessShell::spawn_later() { return pool_.later(); }

void HeadlessShell::emit(std::string_view event, json::OrderedValue payload) {
    if (!json::write_compact(payload)) {
        std::cerr << "halvoren-driver: the payload of event " << event
                  << " is not valid UTF-8; sent as null\n";
        payload = nullptr;
    }
    write_line(json::OrderedValue{{"event", event}, {"payload", std::move(payload)}});
}

void HeadlessShell::handle_line(std::string_view text) {
    const auto parsed = json::parse(text);
    if (!parsed) {
        write_line(json::OrderedValue{{"id", nullptr}, {"error", NOT_JSON}});
        return;
    }
    std::optional<Call> call = read_call(*parsed);
    if (!call) {
        write_line(json::OrderedValue{{"id", nullptr}, {"error", NOT_A_CALL}});
        return;
    }
    // An unknown name is answered through the reply as well, so the result needs no handling.
    handle_command(*this, CommandRequest{std::move(call->cmd), std::move(call->args),
                                         reply_to(std::move(call->id))});
}

Reply HeadlessShell::reply_to(json::Value id) {
    return Reply([this, id = std::move(id)](bool ok, json::OrderedValue value) {
        if (!json::write_compact(value)) {
            ok = false;
            value = NOT_WRITABLE;
        }
        write_line(json::OrderedValue{{"id", id}, {ok ? "ok" : "error", std::move(value)}});
    });
}

// The envelope keeps "id" or "event" first, for people reading along.
void HeadlessShell::write_line(const json::OrderedValue& line) {
    const std::optional<std::string> text = json::write_compact(line);
    std::lock_guard lock(out_mutex_);
    out_ << text.value_or(R"({"id":null,"error":"La respuesta no se pudo escribir como JSON."})")
         << '\n'
         << std::flush;
}

}  // namespace halvoren::driver
