// What the native core needs of the desktop shell. The GTK shell and the headless driver
// implement it; tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace halvoren {

struct State;

// The one-shot answer to one call of the page. Only the first answer counts; a reply dropped
// without an answer rejects the call, so no call is ever left waiting.
class Reply {
public:
    // Hands the answer to the shell as compact JSON text: `ok` with the value, or not `ok` with
    // the rejection (a CommandError's rejection object, or a JSON string for the shell's own
    // failures). The text is always one valid JSON value.
    using Deliver = std::function<void(bool ok, std::string json_text)>;

    explicit Reply(Deliver deliver);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // Ordered values keep a record's declared member order; a json::Value converts to one with
    // its members in byte order. A value holding text that is not valid UTF-8 rejects the call
    // with NOT_WRITABLE instead.
    void resolve(const json::OrderedValue& value);
    void reject(const json::OrderedValue& rejection);
    // A value the caller already wrote as compact JSON text, handed over as it is.
    void resolve_text(std::string json_text);

private:
    Deliver deliver_;  // empty once answered
};

// The rejection of a call whose answer cannot be written as JSON.
inline constexpr std::string_view NOT_WRITABLE = "La respuesta no se pudo escribir como JSON.";

struct CommandRequest {
    std::string name;
    std::optional<json::Value> args;  // none when the page passed no object
    Reply reply;
};

class ShellPort {
public:
    virtual ~ShellPort() = default;
    // The state registered by setup; null before that.
    virtual std::shared_ptr<State> state() = 0;
    // Runs `task` on the worker pool.
    virtual void spawn(std::function<void()> task) = 0;
    // A poster onto the worker pool for work that comes back later from another thread (an
    // installer's exit): the shell does not go away while a copy of it exists.
    virtual std::function<void(std::function<void()>)> spawn_later() = 0;
    // Sends an event to the page; callable from any thread. An ordered payload keeps a record's
    // declared member order; a json::Value converts to one with its members in byte order.
    virtual void emit(std::string_view event, json::OrderedValue payload) = 0;
};

}  // namespace halvoren
