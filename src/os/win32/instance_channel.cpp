#include "os/instance_channel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "os/file_lock.hpp"
#include "os/instance_channel_backend.hpp"
#include "os/win32/wide.hpp"
#include "os/win32/windows.hpp"

// After <windows.h>, which it needs.
#include <sddl.h>

namespace halvoren::os {
namespace {

constexpr std::wstring_view LOCK_NAME = L"instance.lock";
// Between two attempts to reach a holder that has the lock but no pipe yet.
constexpr DWORD CONNECT_RETRY_MS = 20;
constexpr DWORD PIPE_BUFFER = 4096;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    bool is_open() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = nullptr) {
        if (is_open()) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// How long an answered connection stays open for the client to read the answer.
constexpr std::chrono::milliseconds ANSWER_READ_WAIT{2000};

DWORD wait_ms(InstanceDeadline deadline) {
    return static_cast<DWORD>(backend::remaining_ms(deadline));
}

// The user's own SID as text: it keeps the pipes of two users on one machine apart.
std::optional<std::wstring> user_sid_text() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return std::nullopt;
    }
    const Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::nullopt;
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return std::nullopt;
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

std::optional<std::wstring> pipe_name(std::string_view identifier) {
    const std::optional<std::wstring> wide = win32::to_wide(identifier);
    const std::optional<std::wstring> sid = user_sid_text();
    if (!wide || !sid) {
        return std::nullopt;
    }
    return L"\\\\.\\pipe\\" + *wide + L"-" + *sid;
}

// The user's temporary folder is the user's own; the guard's folder in it must be a real
// folder, not a link to somewhere else.
std::expected<std::wstring, InstanceChannelError> private_folder(const std::wstring& identifier) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        return std::unexpected(InstanceChannelError::no_folder);
    }
    std::wstring folder(temp, length);
    if (!folder.ends_with(L'\\')) {
        folder += L'\\';
    }
    folder += identifier;
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(InstanceChannelError::no_folder);
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(InstanceChannelError::no_folder);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(InstanceChannelError::unsafe_folder);
    }
    return folder;
}

// One pipe instance waiting for a client; the first refuses a pipe of that name made earlier by
// anyone else.
Handle new_pipe_instance(const std::wstring& name, bool first) {
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return Handle(::CreateNamedPipeW(
        name.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER, PIPE_BUFFER, 0, nullptr));
}

// Waits for one overlapped operation on `handle`, or for `stop` (none: no stop) or the deadline
// (none: no limit); cancels it then. The bytes transferred, or none.
std::optional<DWORD> finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started, HANDLE stop,
                            std::optional<InstanceDeadline> deadline) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        return std::nullopt;
    }
    const HANDLE events[2] = {overlapped.hEvent, stop};
    const DWORD waited = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE,
                                                  deadline ? wait_ms(*deadline) : INFINITE);
    DWORD transferred = 0;
    if (waited != WAIT_OBJECT_0) {
        ::CancelIoEx(handle, &overlapped);
        ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
        return std::nullopt;
    }
    if (!::GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) {
        return std::nullopt;
    }
    return transferred;
}

}  // namespace

struct InstanceConnection::Backend {
    Handle pipe;
    HANDLE stop = nullptr;  // the accepting channel's stop event; none on the connecting side
    bool server_side = false;
    bool answered = false;  // the accepting side wrote to the client

    ~Backend() {
        // Closing the pipe may take from the client what it has not read yet; it has read its
        // answer once it closes its end. Not FlushFileBuffers: a client that never reads would
        // keep this side waiting for good.
        if (server_side && answered && pipe.is_open()) {
            const InstanceDeadline deadline = std::chrono::steady_clock::now() + ANSWER_READ_WAIT;
            char ignored[256];
            std::optional<std::size_t> got;
            do {
                got = backend::read_some(*this, ignored, deadline);
            } while (got && *got > 0);
        }
    }
};

struct InstanceChannel::Backend {
    FileLock lock;
    std::wstring pipe_name;
    Handle waiting;  // the pipe instance the next client connects to
    Handle stop;     // manual-reset event, set by `wake_all`
};

void InstanceConnection::Delete::operator()(Backend* backend) const { delete backend; }
void InstanceChannel::Delete::operator()(Backend* backend) const { delete backend; }

namespace backend {
namespace {

// One overlapped read or write of at most 1 MiB on the connection's pipe, which `start` begins
// with its arguments; it ends by itself, at a stop of the channel or at `deadline`.
template <class Start>
std::optional<DWORD> transfer(InstanceConnection::Backend& connection, std::size_t size,
                              InstanceDeadline deadline, Start start) {
    const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.is_open()) {
        return std::nullopt;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL started =
        start(connection.pipe.get(), static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)),
              overlapped);
    return finish(connection.pipe.get(), overlapped, started, connection.stop, deadline);
}

}  // namespace

std::optional<std::size_t> read_some(InstanceConnection::Backend& connection,
                                     std::span<char> buffer, InstanceDeadline deadline) {
    const std::optional<DWORD> got =
        transfer(connection, buffer.size(), deadline,
                 [&buffer](HANDLE pipe, DWORD size, OVERLAPPED& overlapped) {
                     return ::ReadFile(pipe, buffer.data(), size, nullptr, &overlapped);
                 });
    if (!got && ::GetLastError() == ERROR_BROKEN_PIPE) {
        return 0;  // the other side closed its end
    }
    return got;
}

std::optional<std::size_t> write_some(InstanceConnection::Backend& connection,
                                      std::string_view bytes, InstanceDeadline deadline) {
    const std::optional<DWORD> written =
        transfer(connection, bytes.size(), deadline,
                 [&bytes](HANDLE pipe, DWORD size, OVERLAPPED& overlapped) {
                     return ::WriteFile(pipe, bytes.data(), size, nullptr, &overlapped);
                 });
    if (written && *written > 0 && connection.server_side) {
        connection.answered = true;
    }
    return written;
}

void wake_all(InstanceChannel::Backend& channel) { ::SetEvent(channel.stop.get()); }

// The name lapses once no instance of the pipe is left: the connections are gone by now.
void close_listener(InstanceChannel::Backend& channel) { channel.waiting.reset(); }

}  // namespace backend

std::optional<InstanceConnection> InstanceConnection::connect(std::string_view identifier,
                                                              InstanceDeadline deadline) {
    if (!usable_instance_identifier(identifier)) {
        return std::nullopt;
    }
    const std::optional<std::wstring> name = pipe_name(identifier);
    if (!name) {
        return std::nullopt;
    }
    for (;;) {
        // Identification only: the holder may learn who connects but cannot act as this user.
        Handle pipe(::CreateFileW(
            name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.is_open()) {
            return InstanceConnection(
                std::make_unique<Backend>(std::move(pipe), nullptr, false, false));
        }
        const DWORD error = ::GetLastError();
        if (wait_ms(deadline) == 0 || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)) {
            return std::nullopt;
        }
        if (error == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(name->c_str(), std::min<DWORD>(wait_ms(deadline), 1000));
        } else {
            ::Sleep(std::min(CONNECT_RETRY_MS, wait_ms(deadline)));
        }
    }
}

std::expected<std::unique_ptr<InstanceChannel>, InstanceChannelError> InstanceChannel::claim(
    std::string_view identifier) {
    const std::optional<std::wstring> wide = win32::to_wide(identifier);
    if (!usable_instance_identifier(identifier) || !wide) {
        return std::unexpected(InstanceChannelError::failed);
    }
    const auto folder = private_folder(*wide);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const std::wstring lock_path = *folder + L"\\" + std::wstring(LOCK_NAME);
    std::expected<FileLock, LockError> lock = FileLock::acquire(lock_path);
    if (!lock) {
        return std::unexpected(lock.error() == LockError::busy
                                   ? InstanceChannelError::held_elsewhere
                                   : InstanceChannelError::failed);
    }
    std::optional<std::wstring> name = pipe_name(identifier);
    if (!name) {
        return std::unexpected(InstanceChannelError::failed);
    }
    Handle waiting = new_pipe_instance(*name, /*first=*/true);
    Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!waiting.is_open() || !stop.is_open()) {
        return std::unexpected(InstanceChannelError::failed);
    }
    const auto text = [](const std::wstring& path) { return win32::to_utf8(path).value_or(""); };
    std::string channel_path = text(*name);
    auto backend = std::make_unique<Backend>(std::move(*lock), std::move(*name), std::move(waiting),
                                             std::move(stop));
    return std::unique_ptr<InstanceChannel>(new InstanceChannel(
        text(*folder), text(lock_path), std::move(channel_path), std::move(backend)));
}

std::optional<InstanceConnection> InstanceChannel::accept() {
    const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.is_open()) {
        return std::nullopt;
    }
    for (;;) {
        if (::WaitForSingleObject(backend_->stop.get(), 0) == WAIT_OBJECT_0) {
            return std::nullopt;
        }
        ::ResetEvent(event.get());
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const HANDLE pipe = backend_->waiting.get();
        bool connected = false;
        if (::ConnectNamedPipe(pipe, &overlapped)) {
            connected = true;
        } else if (::GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;  // the client came before the wait
        } else {
            connected =
                finish(pipe, overlapped, FALSE, backend_->stop.get(), std::nullopt).has_value();
        }
        if (!connected) {
            if (::WaitForSingleObject(backend_->stop.get(), 0) == WAIT_OBJECT_0) {
                return std::nullopt;
            }
            // A client that left at once: the instance is made ready again.
            ::DisconnectNamedPipe(pipe);
            continue;
        }
        // The next instance exists before this one is handed out, so the name never lapses.
        Handle next = new_pipe_instance(backend_->pipe_name, /*first=*/false);
        if (!next.is_open()) {
            ::DisconnectNamedPipe(pipe);
            ::Sleep(CONNECT_RETRY_MS * 5);
            continue;
        }
        Handle taken = std::exchange(backend_->waiting, std::move(next));
        return InstanceConnection(std::make_unique<InstanceConnection::Backend>(
            std::move(taken), backend_->stop.get(), true, false));
    }
}

}  // namespace halvoren::os
