// One running instance per user, through the OS layer's instance channel keyed by the
// application identifier. A later start hands its arguments and working folder to the running
// instance as one JSON line and exits. Touches nothing of the launcher's own folders.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/command_error.hpp"
#include "os/instance_channel.hpp"
#include "support/json.hpp"

namespace halvoren::shell {

struct SecondStart {
    std::vector<std::string> arguments;
    std::string working_dir;
    // What lets the running instance's window take the focus for this start: the activation
    // token or startup id that the desktop gave it (empty: none).
    std::string activation_token;
};

// What a later start did: handed its start over, or found a running instance that did not take
// it in time (this start ends all the same).
enum class InstanceRole { handed_over, unanswered };

// How long a later start waits for the running instance to take its arguments.
inline constexpr std::chrono::milliseconds SECOND_START_WAIT{10'000};

// What a later start whose hand-over was not taken says on standard error.
std::string unanswered_text();

// This start as a later one would hand it over: the arguments after the program's name, the
// current working folder (empty when it cannot be had) and the desktop's activation token
// (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID).
SecondStart this_start(int argc, const char* const* argv);

// The primary's guard: holds the channel and serves it. Destroying it stops serving, then
// releases the guard.
class SingleInstance {
public:
    // True when the start was taken; only then is it acknowledged. A start that is not taken is
    // dropped unanswered, and the later start tries again to become the running instance.
    using OnSecondStart = std::function<bool(SecondStart)>;
    // Test builds only: answers a test request with one JSON value.
    using OnTestVerb = std::function<json::Value(const json::Value& request)>;

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // Starts serving later starts on a thread of its own; the callbacks run on that thread, one
    // at a time. Called at most once.
    Result<void> listen(OnSecondStart on_second_start, OnTestVerb on_test_verb = {});

    // Stops serving for good and closes the channel; the guard stays held until destruction, so
    // a later start meanwhile waits for it rather than being acknowledged by an instance that is
    // ending. Called from a thread other than the callbacks'.
    void stop_serving();

    // The private folder, the socket (or pipe) and the lock file, for tests and diagnostics.
    const std::string& folder() const { return channel_->folder(); }
    const std::string& socket_path() const { return channel_->channel_path(); }
    const std::string& lock_path() const { return channel_->lock_path(); }

private:
    friend Result<std::variant<std::unique_ptr<SingleInstance>, InstanceRole>>
    acquire_single_instance(std::string_view identifier, const SecondStart& me,
                            std::chrono::milliseconds wait);

    explicit SingleInstance(std::unique_ptr<os::InstanceChannel> channel)
        : channel_(std::move(channel)) {}

    void accept_loop();

    std::unique_ptr<os::InstanceChannel> channel_;
    OnSecondStart on_second_start_;
    OnTestVerb on_test_verb_;
    std::thread thread_;
};

// The line a later start sends: {"arguments": [text...], "workingDir": text} with
// "activationToken": text when it has one, and a line feed.
std::string request_line(const SecondStart& me);

// A request line's JSON value read as a start: those members and nothing else; none for
// anything else.
std::optional<SecondStart> parse_second_start(const json::Value& request);

// Takes the guard keyed by `identifier`, or hands `me` to the running instance, waiting at most
// `wait` for its acknowledgement, and reports how that went; the caller then exits with 0. A
// hand-over that is not taken (the running instance is ending) is followed by a new attempt to
// take the guard, until `wait` has passed. An error when the guard can neither be taken nor be
// found held (no usable folder, say).
Result<std::variant<std::unique_ptr<SingleInstance>, InstanceRole>> acquire_single_instance(
    std::string_view identifier, const SecondStart& me, std::chrono::milliseconds wait);

}  // namespace halvoren::shell
