// One running instance per user: a guard keyed by the application identifier and the channel
// through which a later start reaches the instance that holds it. POSIX: a lock file and a Unix
// socket in a private runtime folder. Windows: a lock file in the user's temporary folder and a
// named pipe named after the identifier and the user. The bytes exchanged are the caller's.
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

    bool send_all(std::string_view bytes);

    // The bytes up to the first line feed, waiting until `deadline` at most; none on a timeout,
    // an error, the end of the stream before a line feed, a line over `limit`, or when the
    // channel that accepted this connection is stopped.
    std::optional<std::string> read_line(InstanceDeadline deadline, std::size_t limit);

    struct Backend;

private:
    explicit InstanceConnection(std::unique_ptr<Backend> backend);
    friend class InstanceChannel;

    std::unique_ptr<Backend> backend_;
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

    // Waits for the next connection of this user; none once `stop` was called.
    std::optional<InstanceConnection> accept();

    // Ends a waiting or later `accept` and the line reads of accepted connections. Safe from any
    // thread; called once the channel is no longer served.
    void stop();

    // Where the guard lives, for tests and diagnostics: the private folder, the lock file and
    // the channel (socket path or pipe name).
    const std::string& folder() const { return folder_; }
    const std::string& lock_path() const { return lock_path_; }
    const std::string& channel_path() const { return channel_path_; }

    struct Backend;

private:
    InstanceChannel(std::string folder, std::string lock_path, std::string channel_path,
                    std::unique_ptr<Backend> backend);

    std::string folder_;
    std::string lock_path_;
    std::string channel_path_;
    std::unique_ptr<Backend> backend_;
};

// Whether `identifier` can name the guard: one path component, no separator, no NUL.
bool usable_instance_identifier(std::string_view identifier);

}  // namespace halvoren::os
