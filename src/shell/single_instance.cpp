#include "shell/single_instance.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "os/environment.hpp"
#include "product_config.hpp"

namespace halvoren::shell {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view ACKNOWLEDGEMENT = "{\"ok\":true}";

// A request longer than this is not a start's; the connection is dropped. Longer arguments are
// left out of a start's line.
constexpr std::size_t REQUEST_LIMIT = std::size_t{64} << 10;
// How long the primary waits for one connection's line; connections are read side by side.
constexpr std::chrono::milliseconds REQUEST_WAIT{5000};
// How long the primary waits for the other side to take an answer.
constexpr std::chrono::milliseconds ANSWER_WAIT{5000};
// A later start looks for the channel this long before it tries the guard again (the running
// instance may be ending, its channel already closed), and pauses this long between tries.
constexpr std::chrono::milliseconds CONNECT_SLICE{250};
constexpr std::chrono::milliseconds RETRY_PAUSE{20};

constexpr std::string_view NO_FOLDER = "No se puede preparar la carpeta de ejecución.";
constexpr std::string_view UNSAFE_FOLDER = "La carpeta de ejecución no es segura.";

std::string no_guard_text() {
    return "No se puede comprobar si " + std::string(product::name) + " ya está en marcha.";
}

}  // namespace

// A start's arguments may carry bytes that are not UTF-8; they are ignored by the running
// instance anyway, so they travel with replacement characters rather than stop the hand-over,
// and are left out where they would make the line too long.
std::string request_line(const SecondStart& me) {
    const auto line = [&me](const std::vector<std::string>& arguments) {
        json::Value request = json::Value::object();
        request["arguments"] = arguments;
        request["workingDir"] = me.working_dir;
        if (!me.activation_token.empty()) {
            request["activationToken"] = me.activation_token;
        }
        return request.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
    };
    std::string full = line(me.arguments);
    return full.size() <= REQUEST_LIMIT ? full : line({});
}

std::optional<SecondStart> parse_second_start(const json::Value& request) {
    const bool has_token = request.contains("activationToken");
    if (request.size() != (has_token ? 3u : 2u) || !request.contains("arguments") ||
        !request.contains("workingDir")) {
        return std::nullopt;
    }
    const json::Value& arguments = request["arguments"];
    std::optional<std::string> working_dir = json::as_string(request["workingDir"]);
    std::optional<std::string> token =
        has_token ? json::as_string(request["activationToken"]) : std::string();
    if (!arguments.is_array() || !working_dir || !token) {
        return std::nullopt;
    }
    SecondStart start{.arguments = {},
                      .working_dir = std::move(*working_dir),
                      .activation_token = std::move(*token)};
    for (const json::Value& argument : arguments) {
        std::optional<std::string> text = json::as_string(argument);
        if (!text) {
            return std::nullopt;
        }
        start.arguments.push_back(std::move(*text));
    }
    return start;
}

namespace {

// Reaches the primary, retrying a little while it has the guard but no channel, and waits for
// its acknowledgement of `line`.
bool hand_over(std::string_view identifier, const std::string& line,
               SteadyClock::time_point deadline) {
    std::optional<os::InstanceConnection> connection = os::InstanceConnection::connect(
        identifier, std::min(deadline, SteadyClock::now() + CONNECT_SLICE));
    if (!connection || !connection->send_all(line, deadline)) {
        return false;
    }
    const std::optional<std::string> answer = connection->read_line(deadline, REQUEST_LIMIT);
    return answer && *answer == ACKNOWLEDGEMENT;
}

}  // namespace

std::string unanswered_text() {
    return std::string(product::name) + " ya está en marcha pero no responde.";
}

SecondStart this_start(int argc, const char* const* argv) {
    SecondStart start;
    for (int index = 1; index < argc; ++index) {
        start.arguments.emplace_back(argv[index]);
    }
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    if (!error) {
        start.working_dir = folder.string();
    }
    // Wayland's token first; the X11 startup id carries the time of the user's action.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        std::optional<std::string> token = os::environment_variable(name);
        if (token && !token->empty()) {
            start.activation_token = std::move(*token);
            break;
        }
    }
    return start;
}

SingleInstance::~SingleInstance() { stop_serving(); }

void SingleInstance::stop_serving() {
    channel_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    channel_->close();
}

Result<void> SingleInstance::listen(OnSecondStart on_second_start, OnTestVerb on_test_verb) {
    if (thread_.joinable()) {
        return fail(no_guard_text());
    }
    on_second_start_ = std::move(on_second_start);
    on_test_verb_ = std::move(on_test_verb);
    thread_ = std::thread([this] { accept_loop(); });
    return {};
}

void SingleInstance::accept_loop() {
    while (std::optional<os::InstanceRequest> received =
               channel_->receive(REQUEST_WAIT, REQUEST_LIMIT)) {
        os::InstanceConnection& connection = received->connection;
        const auto request = json::parse(received->line);
        if (!request || !request->is_object()) {
            continue;
        }
        if (request->contains("testVerb")) {
#ifdef HALVOREN_TEST_HOOKS
            if (on_test_verb_) {
                const json::Value reply = on_test_verb_(*request);
                connection.send_all(
                    reply.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n",
                    SteadyClock::now() + ANSWER_WAIT);
            }
#endif
            // The product answers no test requests.
            continue;
        }
        std::optional<SecondStart> start = parse_second_start(*request);
        if (!start) {
            continue;
        }
        if (on_second_start_ && on_second_start_(std::move(*start))) {
            connection.send_all(std::string(ACKNOWLEDGEMENT) + "\n",
                                SteadyClock::now() + ANSWER_WAIT);
        }
    }
}

Result<std::variant<std::unique_ptr<SingleInstance>, InstanceRole>> acquire_single_instance(
    std::string_view identifier, const SecondStart& me, std::chrono::milliseconds wait) {
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    const std::string line = request_line(me);
    for (;;) {
        auto channel = os::InstanceChannel::claim(identifier);
        if (channel) {
            return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(*channel)));
        }
        switch (channel.error()) {
        case os::InstanceChannelError::held_elsewhere:
            break;
        case os::InstanceChannelError::no_folder:
            return fail(NO_FOLDER);
        case os::InstanceChannelError::unsafe_folder:
            return fail(UNSAFE_FOLDER);
        case os::InstanceChannelError::failed:
            return fail(no_guard_text());
        }
        if (hand_over(identifier, line, deadline)) {
            return InstanceRole::handed_over;
        }
        // Not taken: an instance that is ending refuses hand-overs and then releases the guard,
        // which this start then takes itself.
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
            return InstanceRole::unanswered;
        }
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, RETRY_PAUSE));
    }
}

}  // namespace halvoren::shell
