#include "os/instance_channel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "os/file_lock.hpp"
#include "os/instance_line.hpp"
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

DWORD remaining_ms(InstanceDeadline deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 1 << 30));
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
                                                  deadline ? remaining_ms(*deadline) : INFINITE);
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
};

struct InstanceChannel::Backend {
    FileLock lock;
    std::wstring pipe_name;
    Handle waiting;  // the pipe instance the next client connects to
    Handle stop;     // manual-reset event, set by `stop`
};

InstanceConnection::InstanceConnection(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)) {}
InstanceConnection::InstanceConnection(InstanceConnection&&) noexcept = default;
InstanceConnection& InstanceConnection::operator=(InstanceConnection&&) noexcept = default;

InstanceConnection::~InstanceConnection() {
    if (backend_ && backend_->server_side && backend_->pipe.is_open()) {
        // What was written reaches the client before the pipe closes, unless it went first.
        ::FlushFileBuffers(backend_->pipe.get());
    }
}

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
            return InstanceConnection(std::make_unique<Backend>(std::move(pipe), nullptr, false));
        }
        const DWORD error = ::GetLastError();
        if (remaining_ms(deadline) == 0 ||
            (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)) {
            return std::nullopt;
        }
        if (error == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(name->c_str(), std::min<DWORD>(remaining_ms(deadline), 1000));
        } else {
            ::Sleep(std::min(CONNECT_RETRY_MS, remaining_ms(deadline)));
        }
    }
}

bool InstanceConnection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.is_open()) {
            return false;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const BOOL started =
            ::WriteFile(backend_->pipe.get(), bytes.data(), size, nullptr, &overlapped);
        const std::optional<DWORD> written =
            finish(backend_->pipe.get(), overlapped, started, nullptr, std::nullopt);
        if (!written || *written == 0) {
            return false;
        }
        bytes.remove_prefix(*written);
    }
    return true;
}

std::optional<std::string> InstanceConnection::read_line(InstanceDeadline deadline,
                                                         std::size_t limit) {
    const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.is_open()) {
        return std::nullopt;
    }
    std::string line;
    char buffer[4096];
    for (;;) {
        ::ResetEvent(event.get());
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const BOOL started =
            ::ReadFile(backend_->pipe.get(), buffer, sizeof(buffer), nullptr, &overlapped);
        const std::optional<DWORD> got =
            finish(backend_->pipe.get(), overlapped, started, backend_->stop, deadline);
        if (!got || *got == 0) {
            return std::nullopt;
        }
        const std::optional<bool> complete =
            add_to_line(line, std::string_view(buffer, *got), limit);
        if (!complete) {
            return std::nullopt;
        }
        if (*complete) {
            return line;
        }
    }
}

InstanceChannel::InstanceChannel(std::string folder, std::string lock_path,
                                 std::string channel_path, std::unique_ptr<Backend> backend)
    : folder_(std::move(folder)),
      lock_path_(std::move(lock_path)),
      channel_path_(std::move(channel_path)),
      backend_(std::move(backend)) {}

InstanceChannel::~InstanceChannel() = default;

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
            std::move(taken), backend_->stop.get(), true));
    }
}

void InstanceChannel::stop() { ::SetEvent(backend_->stop.get()); }

}  // namespace halvoren::os
