#include "os/instance_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "os/environment.hpp"
#include "os/folders.hpp"
#include "os/instance_channel_backend.hpp"

namespace halvoren::os {
namespace {

constexpr std::string_view LOCK_NAME = "instance.lock";
constexpr std::string_view SOCKET_NAME = "instance.sock";
// Between two attempts to reach a holder that has the lock but is not listening yet.
constexpr int CONNECT_RETRY_MS = 20;

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

int poll_ms(InstanceDeadline deadline) { return static_cast<int>(backend::remaining_ms(deadline)); }

// The session's runtime folder, when it names an existing folder.
std::optional<std::string> runtime_folder() {
    std::optional<std::string> value = environment_variable("XDG_RUNTIME_DIR");
    struct stat info {};
    if (!value || !value->starts_with('/') || ::stat(value->c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return value;
}

// The guard's private folder: in the session's runtime folder when there is one, else in the
// user's own state folder; never in the shared temporary folder, where another user could take
// a predictable name first. It must be a real folder, ours, and ours alone.
struct PrivateFolder {
    std::string path;
    Descriptor descriptor;  // names the folder where its path is too long for a socket address
};

std::expected<PrivateFolder, InstanceChannelError> private_folder(std::string_view identifier) {
    std::string folder;
    if (const std::optional<std::string> runtime = runtime_folder()) {
        folder = *runtime + "/" + std::string(identifier);
    } else {
        const std::optional<std::filesystem::path> state = local_state_dir();
        if (!state || !os::create_directories(*state)) {
            return std::unexpected(InstanceChannelError::no_folder);
        }
        folder = (*state / std::string(identifier)).string();
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(InstanceChannelError::no_folder);
    }
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.is_open()) {
        // A symbolic link in its place fails here with ELOOP or ENOTDIR.
        return std::unexpected(errno == ELOOP || errno == ENOTDIR
                                   ? InstanceChannelError::unsafe_folder
                                   : InstanceChannelError::no_folder);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        return std::unexpected(InstanceChannelError::no_folder);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        ((info.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0)) {
        return std::unexpected(InstanceChannelError::unsafe_folder);
    }
    return PrivateFolder{std::move(folder), std::move(opened)};
}

std::optional<sockaddr_un> address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool peer_is_this_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           size == sizeof(credentials) && credentials.uid == ::geteuid();
}

std::string socket_path_of(const std::string& folder) {
    return folder + "/" + std::string(SOCKET_NAME);
}

// The socket's address: its path, or where that is longer than an address holds (a deep home
// folder and no runtime folder), the same file named through the folder's open descriptor.
std::optional<sockaddr_un> socket_address(const PrivateFolder& folder) {
    if (std::optional<sockaddr_un> address = address_of(socket_path_of(folder.path))) {
        return address;
    }
    return address_of("/proc/self/fd/" + std::to_string(folder.descriptor.get()) + "/" +
                      std::string(SOCKET_NAME));
}

}  // namespace

struct InstanceConnection::Backend {
    Descriptor socket;
    int stop_fd = -1;  // the accepting channel's wake pipe, readable once it is stopped
};

struct InstanceChannel::Backend {
    Descriptor lock;
    Descriptor listener;
    Descriptor wake_read;  // readable once `wake_all` closed the write end
    Descriptor wake_write;
    std::string socket_path;

    ~Backend();
};

void InstanceConnection::Delete::operator()(Backend* backend) const { delete backend; }
void InstanceChannel::Delete::operator()(Backend* backend) const { delete backend; }

InstanceChannel::Backend::~Backend() { backend::close_listener(*this); }

namespace backend {
namespace {

// Waits until `fd` is ready for `events`, `stop_fd` (when given) is readable, or `deadline`:
// true when `fd` is ready.
bool wait_for(int fd, short events, int stop_fd, InstanceDeadline deadline) {
    for (;;) {
        pollfd polled[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(polled, stop_fd >= 0 ? 2 : 1, poll_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && !(stop_fd >= 0 && polled[1].revents != 0);
    }
}

}  // namespace

std::optional<std::size_t> read_some(InstanceConnection::Backend& connection,
                                     std::span<char> buffer, InstanceDeadline deadline) {
    for (;;) {
        if (!wait_for(connection.socket.get(), POLLIN, connection.stop_fd, deadline)) {
            return std::nullopt;
        }
        const ssize_t got =
            ::recv(connection.socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(got);
    }
}

std::optional<std::size_t> write_some(InstanceConnection::Backend& connection,
                                      std::string_view bytes, InstanceDeadline deadline) {
    for (;;) {
        if (!wait_for(connection.socket.get(), POLLOUT, connection.stop_fd, deadline)) {
            return std::nullopt;
        }
        const ssize_t sent = ::send(connection.socket.get(), bytes.data(), bytes.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (sent < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(sent);
    }
}

void wake_all(InstanceChannel::Backend& channel) {
    // Closing the write end makes the read end readable for every waiting poll.
    channel.wake_write.reset();
}

void close_listener(InstanceChannel::Backend& channel) {
    // Still under the lock, so the socket removed is ours. Connections waiting in the backlog
    // are reset with the listener.
    if (channel.listener.is_open()) {
        channel.listener.reset();
        ::unlink(channel.socket_path.c_str());
    }
}

}  // namespace backend

std::optional<InstanceConnection> InstanceConnection::connect(std::string_view identifier,
                                                              InstanceDeadline deadline) {
    if (!usable_instance_identifier(identifier)) {
        return std::nullopt;
    }
    const auto folder = private_folder(identifier);
    const std::optional<sockaddr_un> address = folder ? socket_address(*folder) : std::nullopt;
    if (!address) {
        return std::nullopt;
    }
    for (;;) {
        Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!connection.is_open()) {
            return std::nullopt;
        }
        if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address),
                      sizeof(*address)) == 0) {
            if (!peer_is_this_user(connection.get())) {
                return std::nullopt;
            }
            return InstanceConnection(std::make_unique<Backend>(std::move(connection), -1));
        }
        if (poll_ms(deadline) == 0) {
            return std::nullopt;
        }
        ::poll(nullptr, 0, std::min(CONNECT_RETRY_MS, poll_ms(deadline)));
    }
}

std::expected<std::unique_ptr<InstanceChannel>, InstanceChannelError> InstanceChannel::claim(
    std::string_view identifier) {
    if (!usable_instance_identifier(identifier)) {
        return std::unexpected(InstanceChannelError::failed);
    }
    const auto folder = private_folder(identifier);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    std::string lock_path = folder->path + "/" + std::string(LOCK_NAME);
    std::string socket_path = socket_path_of(folder->path);
    const std::optional<sockaddr_un> address = socket_address(*folder);
    if (!address) {
        return std::unexpected(InstanceChannelError::failed);
    }

    auto backend = std::make_unique<Backend>();
    // Not FileLock: the guard's file is this user's alone (0600) and never followed as a link.
    backend->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!backend->lock.is_open()) {
        return std::unexpected(InstanceChannelError::failed);
    }
    int locked = -1;
    do {
        locked = ::flock(backend->lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        return std::unexpected(errno == EWOULDBLOCK ? InstanceChannelError::held_elsewhere
                                                    : InstanceChannelError::failed);
    }

    // With the lock held, a socket file left here belongs to an instance that died without
    // cleaning up.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(InstanceChannelError::failed);
    }
    // From here on a failure removes the socket with the backend.
    backend->socket_path = socket_path;
    backend->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!backend->listener.is_open() ||
        ::bind(backend->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
               sizeof(*address)) != 0) {
        return std::unexpected(InstanceChannelError::failed);
    }
    // The folder already keeps others out; the mode says the same of the socket itself.
    int wake[2] = {-1, -1};
    if (::chmod(socket_path.c_str(), 0600) != 0 ||
        ::listen(backend->listener.get(), SOMAXCONN) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        return std::unexpected(InstanceChannelError::failed);
    }
    backend->wake_read.reset(wake[0]);
    backend->wake_write.reset(wake[1]);
    return std::unique_ptr<InstanceChannel>(new InstanceChannel(
        folder->path, std::move(lock_path), std::move(socket_path), std::move(backend)));
}

std::optional<InstanceConnection> InstanceChannel::accept() {
    const int listener = backend_->listener.get();
    const int wake = backend_->wake_read.get();
    for (;;) {
        pollfd polled[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (polled[1].revents != 0) {
            return std::nullopt;
        }
        Descriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.is_open()) {
            // Out of descriptors, say: wait a little rather than spin on the ready socket.
            ::poll(&polled[1], 1, CONNECT_RETRY_MS * 5);
            continue;
        }
        if (peer_is_this_user(connection.get())) {
            return InstanceConnection(
                std::make_unique<InstanceConnection::Backend>(std::move(connection), wake));
        }
    }
}

}  // namespace halvoren::os
