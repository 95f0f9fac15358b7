#include "host/shell_port.hpp"

#include <string_view>
#include <utility>

namespace halvoren {

namespace {

// What the page receives for a call whose reply was dropped unanswered: a body that threw, a
// task that never ran.
constexpr std::string_view UNANSWERED_TEXT = "La orden terminó sin respuesta.";

// Empties `deliver` before calling it, so a throwing or re-entrant delivery cannot answer twice.
void deliver_once(Reply::Deliver& deliver, bool ok, json::OrderedValue value) {
    if (!deliver) {
        return;
    }
    Reply::Deliver taken = std::move(deliver);
    deliver = nullptr;
    taken(ok, std::move(value));
}

// For the destructor and the move assignment, which may not throw: a failing delivery has
// nowhere left to go.
void reject_unanswered(Reply::Deliver& deliver) noexcept {
    try {
        deliver_once(deliver, false, json::OrderedValue(UNANSWERED_TEXT));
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

void Reply::resolve(json::OrderedValue value) { deliver_once(deliver_, true, std::move(value)); }

void Reply::reject(json::OrderedValue rejection) {
    deliver_once(deliver_, false, std::move(rejection));
}

}  // namespace halvoren
