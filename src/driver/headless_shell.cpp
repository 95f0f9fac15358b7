#include "driver/headless_shell.hpp"

#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "driver/driver_line.hpp"
#include "lib/dispatcher.hpp"

namespace halvoren::driver {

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
    std::expected<DriverCall, std::string_view> call = read_driver_line(text);
    if (!call) {
        write_line(json::OrderedValue{{"id", nullptr}, {"error", call.error()}});
        return;
    }
    // An unknown name is answered through the reply as well, so the result needs no handling.
    handle_command(*this, CommandRequest{std::move(call->cmd), std::move(call->args),
                                         reply_to(std::move(call->id))});
}

// The answer's text goes into the line as it is, without being parsed or written again.
Reply HeadlessShell::reply_to(json::Value id) {
    // The id came from a parsed line, so it can be written again.
    std::string id_text = json::write_compact(id).value_or("null");
    return Reply([this, id_text = std::move(id_text)](bool ok, std::string text) {
        std::string line;
        line.reserve(id_text.size() + text.size() + 16);
        line.append(R"({"id":)").append(id_text).append(ok ? R"(,"ok":)" : R"(,"error":)");
        line.append(text).append("}");
        write_text_line(line);
    });
}

// The envelope keeps "id" or "event" first, for people reading along.
void HeadlessShell::write_line(const json::OrderedValue& line) {
    const std::optional<std::string> text = json::write_compact(line);
    write_text_line(
        text.value_or(R"({"id":null,"error":"La respuesta no se pudo escribir como JSON."})"));
}

void HeadlessShell::write_text_line(std::string_view line) {
    std::lock_guard lock(out_mutex_);
    out_ << line << '\n' << std::flush;
}

}  // namespace halvoren::driver
