#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "product_config.hpp"

namespace halvoren::shell {

namespace {

constexpr std::string_view LOCK_NAME = "instance.lock";
constexpr std::string_view SOCKET_NAME = "instance.sock";
constexpr std::string_view ACKNOWLEDGEMENT = "{\"ok\":true}";

// A request longer than this is not a start's arguments; the connection is dropped.
constexpr std::size_t REQUEST_LIMIT = 1 << 20;
// How long the primary waits for one connection's line before it serves the next.
constexpr int REQUEST_WAIT_MS = 5000;
// Between two attempts to reach a primary that holds the lock but is not listening yet.
constexpr int CONNECT_RETRY_MS = 20;

constexpr std::string_view NO_FOLDER = "No se puede preparar la carpeta de ejecución.";
constexpr std::string_view UNSAFE_FOLDER = "La carpeta de ejecución no es segura.";

std::string no_guard_text() {
    return "No se puede comprobar si " + std::string(product::name) + " ya está en marcha.";
}

std::string no_answer_text() {
    return std::string(product::name) + " ya está en marcha pero no responde.";
}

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
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The identifier becomes one path component.
bool usable_identifier(std::string_view identifier) {
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find('/') == std::string_view::npos &&
           identifier.find('\0') == std::string_view::npos;
}

std::optional<std::string> environment_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(value, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return std::string(value);
}

// The runtime folder of this user: the session's own when there is one, else a folder of ours
// in the temp folder, which anyone could have made first: it must be a real folder owned by us.
Result<std::string> private_folder(std::string_view identifier) {
    std::string folder;
    if (const std::optional<std::string> runtime = environment_folder("XDG_RUNTIME_DIR")) {
        folder = *runtime + "/" + std::string(identifier);
    } else {
        const std::string temp = environment_folder("TMPDIR").value_or("/tmp");
        folder = temp + "/" + std::string(identifier) + "-" + std::to_string(::geteuid());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(NO_FOLDER);
    }
    const Descriptor opened(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.is_open()) {
        // A symbolic link in its place fails here with ELOOP or ENOTDIR.
        return fail(errno == ELOOP || errno == ENOTDIR ? UNSAFE_FOLDER : NO_FOLDER);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        return fail(NO_FOLDER);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return fail(UNSAFE_FOLDER);
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0) {
        return fail(UNSAFE_FOLDER);
    }
    return folder;
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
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

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads up to the first line feed, waiting until `deadline` at most; none on a timeout, an
// error, the end of the stream before a line feed, a line over the limit, or when `stop_fd`
// becomes readable.
std::optional<std::string> read_line(int fd, SteadyClock::time_point deadline, int stop_fd = -1) {
    std::string line;
    char buffer[4096];
    for (;;) {
        pollfd polled[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(polled, stop_fd >= 0 ? 2 : 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (stop_fd >= 0 && polled[1].revents != 0)) {
            return std::nullopt;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        const std::size_t end = piece.find('\n');
        line.append(piece.substr(0, end));
        if (line.size() > REQUEST_LIMIT) {
            return std::nullopt;
        }
        if (end != std::string_view::npos) {
            return line;
        }
    }
}

// A start's arguments may carry bytes that are not UTF-8; they are ignored by the running
// instance anyway, so they travel with replacement characters rather than stop the hand-over.
std::string request_line(const SecondStart& me) {
    json::Value request = json::Value::object();
    request["arguments"] = me.arguments;
    request["workingDir"] = me.working_dir;
    return request.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

// {"arguments": [text...], "workingDir": text} and nothing else.
std::optional<SecondStart> parse_second_start(const json::Value& request) {
    if (request.size() != 2 || !request.contains("arguments") || !request.contains("workingDir")) {
        return std::nullopt;
    }
    const json::Value& arguments = request["arguments"];
    std::optional<std::string> working_dir = json::as_string(request["workingDir"]);
    if (!arguments.is_array() || !working_dir) {
        return std::nullopt;
    }
    SecondStart start{.arguments = {}, .working_dir = std::move(*working_dir)};
    for (const json::Value& argument : arguments) {
        std::optional<std::string> text = json::as_string(argument);
        if (!text) {
            return std::nullopt;
        }
        start.arguments.push_back(std::move(*text));
    }
    return start;
}

// Reaches the primary, retrying while it has the lock but no socket yet, and waits for its
// acknowledgement of `line`.
bool hand_over(const std::string& socket_path, const std::string& line,
               SteadyClock::time_point deadline) {
    const std::optional<sockaddr_un> address = socket_address(socket_path);
    if (!address) {
        return false;
    }
    for (;;) {
        Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!connection.is_open()) {
            return false;
        }
        if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address),
                      sizeof(*address)) == 0) {
            if (!peer_is_this_user(connection.get()) || !send_all(connection.get(), line)) {
                return false;
            }
            const std::optional<std::string> answer = read_line(connection.get(), deadline);
            return answer && *answer == ACKNOWLEDGEMENT;
        }
        if (remaining_ms(deadline) == 0) {
            return false;
        }
        ::poll(nullptr, 0, std::min(CONNECT_RETRY_MS, remaining_ms(deadline)));
    }
}

}  // namespace

SecondStart this_start(int argc, const char* const* argv) {
    SecondStart start;
    for (int index = 1; index < argc; ++index) {
        start.arguments.emplace_back(argv[index]);
    }
    if (char* folder = ::getcwd(nullptr, 0)) {
        start.working_dir = folder;
        std::free(folder);
    }
    return start;
}

SingleInstance::SingleInstance(std::string folder, std::string lock_path, std::string socket_path,
                               int lock_fd, int listen_fd)
    : folder_(std::move(folder)),
      lock_path_(std::move(lock_path)),
      socket_path_(std::move(socket_path)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd) {}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        // Closing the write end wakes the loop, which then ends.
        ::close(std::exchange(wake_write_fd_, -1));
        thread_.join();
    }
    for (int* fd : {&wake_read_fd_, &wake_write_fd_, &listen_fd_}) {
        if (*fd >= 0) {
            ::close(std::exchange(*fd, -1));
        }
    }
    // Still under the lock, so the socket removed is ours. The lock file stays: removing it
    // would let two later starts lock two different files.
    ::unlink(socket_path_.c_str());
    ::close(std::exchange(lock_fd_, -1));
}

Result<void> SingleInstance::listen(OnSecondStart on_second_start, OnTestVerb on_test_verb) {
    if (thread_.joinable()) {
        return fail(no_guard_text());
    }
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        return fail(no_guard_text());
    }
    wake_read_fd_ = wake[0];
    wake_write_fd_ = wake[1];
    on_second_start_ = std::move(on_second_start);
    on_test_verb_ = std::move(on_test_verb);
    thread_ = std::thread([this] { accept_loop(); });
    return {};
}

void SingleInstance::accept_loop() {
    for (;;) {
        pollfd polled[2] = {{listen_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (polled[1].revents != 0) {
            return;
        }
        const Descriptor connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.is_open()) {
            // Out of descriptors, say: wait a little rather than spin on the ready socket.
            ::poll(&polled[1], 1, CONNECT_RETRY_MS * 5);
            continue;
        }
        if (!peer_is_this_user(connection.get())) {
            continue;
        }
        const std::optional<std::string> line = read_line(
            connection.get(), SteadyClock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS),
            wake_read_fd_);
        if (!line) {
            continue;
        }
        const auto request = json::parse(*line);
        if (!request || !request->is_object()) {
            continue;
        }
        if (request->contains("testVerb")) {
#ifdef HALVOREN_TEST_HOOKS
            if (on_test_verb_) {
                const json::Value reply = on_test_verb_(*request);
                send_all(connection.get(),
                         reply.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n");
            }
#endif
            // The product answers no test requests.
            continue;
        }
        std::optional<SecondStart> start = parse_second_start(*request);
        if (!start) {
            continue;
        }
        if (on_second_start_) {
            on_second_start_(std::move(*start));
        }
        send_all(connection.get(), std::string(ACKNOWLEDGEMENT) + "\n");
    }
}

Result<std::variant<std::unique_ptr<SingleInstance>, InstanceRole>> acquire_single_instance(
    std::string_view identifier, const SecondStart& me, std::chrono::milliseconds wait) {
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    if (!usable_identifier(identifier)) {
        return fail(no_guard_text());
    }
    const std::string folder = HALVOREN_TRY(private_folder(identifier));
    const std::string lock_path = folder + "/" + std::string(LOCK_NAME);
    const std::string socket_path = folder + "/" + std::string(SOCKET_NAME);
    const std::optional<sockaddr_un> address = socket_address(socket_path);
    if (!address) {
        return fail(no_guard_text());
    }

    Descriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.is_open()) {
        return fail(no_guard_text());
    }
    int locked = -1;
    do {
        locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno != EWOULDBLOCK) {
            return fail(no_guard_text());
        }
        if (!hand_over(socket_path, request_line(me), deadline)) {
            return fail(no_answer_text());
        }
        return InstanceRole::handed_over;
    }

    // With the lock held, a socket file left here belongs to an instance that died without
    // cleaning up.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return fail(no_guard_text());
    }
    Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.is_open() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address),
                                      sizeof(*address)) != 0) {
        return fail(no_guard_text());
    }
    // The folder already keeps others out; the mode says the same of the socket itself.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        ::unlink(socket_path.c_str());
        return fail(no_guard_text());
    }
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(folder, lock_path, socket_path, lock.release(), listener.release()));
}

}  // namespace halvoren::shell
