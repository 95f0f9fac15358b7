#include "host/shell_port.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvoren {

namespace {

// What the page receives for a call whose reply was dropped unanswered: a body that threw, a
// task that never ran.
constexpr std::string_view UNANSWERED_TEXT = "La orden terminó sin respuesta.";

// Empties `deliver` before calling it, so a throwing or re-entrant delivery cannot answer twice.
void deliver_once(Reply::Deliver& deliver, bool ok, std::string text) {
    if (!deliver) {
        return;
    }
    Reply::Deliver taken = std::move(deliver);
    deliver = nullptr;
    taken(ok, std::move(text));
}

// A JSON string of a fixed text of ours, which needs no escaping. (Built by appends: g++ 12 at
// -O3 reports a false overlap in `"\"" + std::string(...)`.)
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

void deliver_value(Reply::Deliver& deliver, bool ok, const json::OrderedValue& value) {
    if (!deliver) {
        return;
    }
    std::optional<std::string> text = json::write_compact(value);
    if (!text) {
        deliver_once(deliver, false, quoted(NOT_WRITABLE));
        return;
    }
    deliver_once(deliver, ok, std::move(*text));
}

// For the destructor and the move assignment, which may not throw: a failing delivery has
// nowhere left to go.
void reject_unanswered(Reply::Deliver& deliver) noexcept {
    try {
        deliver_once(deliver, false, quoted(UNANSWERED_TEXT));
    } catch (...) {
        deliver = nullptr;
    }
}

}  // namespace

Reply::Reply(Deliver deliver) : deliver_(std::move(deliver)) {}

Reply::Reply(Reply&& other) noexcept : deliver_(std::move(other.deliver_)) {
    // A moved-from std::function is only "valid"; make it empty so the source answers nothing.
    other.deliver_ = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call this reply stood for still gets its one answer.
        reject_unanswered(deliver_);
        deliver_ = std::move(other.deliver_);
        other.deliver_ = nullptr;
    }
    return *this;
}

Reply::~Reply() { reject_unanswered(deliver_); }

void Reply::resolve(const json::OrderedValue& value) { deliver_value(deliver_, true, value); }

void Reply::reject(const json::OrderedValue& rejection) {
    deliver_value(deliver_, false, rejection);
}

void Reply::resolve_text(std::string json_text) {
    deliver_once(deliver_, true, std::move(json_text));
}

}  // namespace halvoren
