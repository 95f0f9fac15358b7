// One running instance per user: a lock file and a Unix socket in a private runtime folder,
// keyed by the application identifier. A later start hands its arguments and working folder to
// the running instance and exits. Touches nothing of the launcher's own folders.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/command_error.hpp"
#include "support/json.hpp"

namespace halvoren::shell {

struct SecondStart {
    std::vector<std::string> arguments;
    std::string working_dir;
};

enum class InstanceRole { primary, handed_over };

// How long a later start waits for the running instance to take its arguments.
inline constexpr std::chrono::milliseconds SECOND_START_WAIT{10'000};

// This start as a later one would hand it over: the arguments after the program's name and the
// current working folder (empty when it cannot be had).
SecondStart this_start(int argc, const char* const* argv);

// The primary's guard: holds the lock and listens on the socket. Destroying it stops the
// listening thread, removes the socket and releases the lock.
class SingleInstance {
public:
    using OnSecondStart = std::function<void(SecondStart)>;
    // Test builds only: answers a test request with one JSON value.
    using OnTestVerb = std::function<json::Value(const json::Value& request)>;

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // Starts accepting later starts on a thread of its own; the callbacks run on that thread.
    // Called at most once.
    Result<void> listen(OnSecondStart on_second_start, OnTestVerb on_test_verb = {});

    // The private folder, the socket and the lock file, for tests and diagnostics.
    const std::string& folder() const { return folder_; }
    const std::string& socket_path() const { return socket_path_; }
    const std::string& lock_path() const { return lock_path_; }

private:
    friend Result<std::variant<std::unique_ptr<SingleInstance>, InstanceRole>>
    acquire_single_instance(std::string_view identifier, const SecondStart& me,
                            std::chrono::milliseconds wait);

    SingleInstance(std::string folder, std::string lock_path, std::string socket_path, int lock_fd,
                   int listen_fd);

    void accept_loop();

    std::string folder_;
    std::string lock_path_;
    std::string socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_read_fd_ = -1;  // closed by the destructor's write end to end the loop
    int wake_write_fd_ = -1;
    OnSecondStart on_second_start_;
    OnTestVerb on_test_verb_;
    std::thread thread_;
};

// Takes the guard keyed by `identifier`, or hands `me` to the running instance (waiting at most
// `wait` for its acknowledgement) and reports handed_over; the caller then exits with 0. An
// error when no guard can be taken or the running instance does not answer in time.
Result<std::variant<std::unique_ptr<SingleInstance>, InstanceRole>> acquire_single_instance(
    std::string_view identifier, const SecondStart& me, std::chrono::milliseconds wait);

}  // namespace halvoren::shell
