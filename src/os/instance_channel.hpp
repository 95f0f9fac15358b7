// One running instance per user: a guard keyed by the application identifier and the channel
// through which a later start reaches the instance that holds it. POSIX: a lock file and a Unix
// socket in a private folder (in the session's runtime folder, else in the user's state
// folder). Windows: a lock file in the user's temporary folder and a named pipe named after the
// identifier and the user. The bytes exchanged are the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::os {

enum class InstanceChannelError {
    held_elsewhere,  // another process of this user holds the guard
    no_folder,       // the private folder cannot be made or opened
    unsafe_folder,   // the folder is a link, another user's, or its rights cannot be narrowed
    failed,          // any other failure (an unusable identifier, no lock, no channel)
};

using InstanceDeadline = std::chrono::steady_clock::time_point;

// Adds `piece` to `line` up to its first line feed. True once the line feed has come, false
// while more is needed; none when the line has grown over `limit`.
std::optional<bool> add_to_line(std::string& line, std::string_view piece, std::size_t limit);

// One connection between a later start and the holder, a stream of bytes. Closing it (its
// destruction) lets the other side see the end.
class InstanceConnection {
public:
    InstanceConnection(InstanceConnection&&) noexcept;
    InstanceConnection& operator=(InstanceConnection&&) noexcept;
    InstanceConnection(const InstanceConnection&) = delete;
    InstanceConnection& operator=(const InstanceConnection&) = delete;
    ~InstanceConnection();

    // Reaches the holder of the guard keyed by `identifier`, retrying until `deadline` while it
    // holds the guard but has no channel yet. None when it is not reached or is not this user.
    static std::optional<InstanceConnection> connect(std::string_view identifier,
                                                     InstanceDeadline deadline);

    // Sends all of `bytes`, waiting until `deadline` at most for the other side to take them.
    bool send_all(std::string_view bytes, InstanceDeadline deadline);

    // The bytes up to the first line feed, waiting until `deadline` at most; none on a timeout,
    // an error, the end of the stream before a line feed, a line over `limit`, or when the
    // channel that accepted this connection is stopped.
    std::optional<std::string> read_line(InstanceDeadline deadline, std::size_t limit);

    struct Backend;
    // Deletes a backend in the backend's own file, where it is complete.
    struct Delete {
        Delete() = default;
        Delete(std::default_delete<Backend> /*made*/) {}  // takes what make_unique made there
        void operator()(Backend* backend) const;
    };

private:
    explicit InstanceConnection(std::unique_ptr<Backend, Delete> backend);
    friend class InstanceChannel;

    std::unique_ptr<Backend, Delete> backend_;
};

// A whole line that a later start sent, with the connection to answer on.
struct InstanceRequest {
    InstanceConnection connection;
    std::string line;
};

// The held guard with its listening channel. Destroying it closes the channel and releases the
// guard; the lock file stays, so that two later starts never lock two different files.
class InstanceChannel {
public:
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;
    ~InstanceChannel();

    // Takes the guard keyed by `identifier` and opens its channel; later starts may connect at
    // once, before the first `accept`.
    static std::expected<std::unique_ptr<InstanceChannel>, InstanceChannelError> claim(
        std::string_view identifier);

    // How many connections `receive` reads at once; later ones wait for a free place.
    static constexpr std::size_t MAX_READ_AT_ONCE = 16;

    // Waits for the next connection of this user; none once `stop` was called.
    std::optional<InstanceConnection> accept();

    // Waits for the next whole line of any connection of this user. Connections are read side
    // by side, each under the limits of the latest call, so idle or slow ones hold up no other:
    // one with no line feed after `wait`, or with a line longer than `limit`, is dropped. None
    // once `stop` was called. From one thread at a time, and not beside `accept`.
    std::optional<InstanceRequest> receive(std::chrono::milliseconds wait, std::size_t limit);

    // Ends a waiting or later `accept` or `receive` and the line reads of accepted connections.
    // Safe from any thread; called once the channel is no longer served.
    void stop();

    // Stops the channel and closes it, with every connection not yet answered: a later start no
    // longer reaches this holder, and finds the guard held until the channel is destroyed. Not
    // beside `accept` or `receive`.
    void close();

    // Where the guard lives, for tests and diagnostics: the private folder, the lock file and
    // the channel (socket path or pipe name).
    const std::string& folder() const { return folder_; }
    const std::string& lock_path() const { return lock_path_; }
    const std::string& channel_path() const { return channel_path_; }

    struct Backend;
    // Deletes a backend in the backend's own file, where it is complete.
    struct Delete {
        Delete() = default;
        Delete(std::default_delete<Backend> /*made*/) {}  // takes what make_unique made there
        void operator()(Backend* backend) const;
    };

private:
    struct Readers;

    InstanceChannel(std::string folder, std::string lock_path, std::string channel_path,
                    std::unique_ptr<Backend, Delete> backend);

    void accept_and_read();

    std::string folder_;
    std::string lock_path_;
    std::string channel_path_;
    std::unique_ptr<Backend, Delete> backend_;
    std::unique_ptr<Readers> readers_;
};

// Whether `identifier` can name the guard: one path component, no separator, no NUL.
bool usable_instance_identifier(std::string_view identifier);

}  // namespace halvoren::os
