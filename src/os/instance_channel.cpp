/*
 * Sends and reads lines on a connection and serves many connections to one caller, over calls that
 * a platform backend supplies. The first receive starts an accepting thread; it gives each
 * connection a reader thread, whose whole line goes into a queue that receive takes from. One
 * mutex guards that shared state and one condition variable announces its changes. Shutdown goes
 * in order: stop sets the flag and wakes the waits, the accepting thread joins the readers, and
 * only then is the listener closed or the backend destroyed.
 */
#include "os/instance_channel.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "os/instance_channel_backend.hpp"

namespace halvoren::os {

bool usable_instance_identifier(std::string_view identifier) {
    // The length 3 keeps the NUL in the set, where a plain literal would end before it. So a.b
    // passes, and a/b, .. and the empty text do not.
    return !identifier.empty() && identifier != "." && identifier != ".." &&
           identifier.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

InstanceConnection::InstanceConnection(std::unique_ptr<Backend, Delete> backend)
    : backend_(std::move(backend)) {}
InstanceConnection::InstanceConnection(InstanceConnection&&) noexcept = default;
InstanceConnection& InstanceConnection::operator=(InstanceConnection&&) noexcept = default;
InstanceConnection::~InstanceConnection() = default;

bool InstanceConnection::send_all(std::string_view bytes, InstanceDeadline deadline) {
    while (!bytes.empty()) {
        const std::optional<std::size_t> sent = backend::write_some(*backend_, bytes, deadline);
        // A write that takes nothing would repeat forever, so it ends the send. Bytes of earlier
        // rounds may have gone out by then.
        if (!sent || *sent == 0) {
            return false;
        }
        bytes.remove_prefix(*sent);
    }
    return true;
}

std::optional<bool> add_to_line(std::string& line, std::string_view piece, std::size_t limit) {
    const std::size_t end = piece.find('\n');
    // Without a line feed, end is npos and the whole piece is added; with one, what follows it is
    // dropped. With a limit of 4, ab and then cd\nxy give abcd and true, since the line feed does
    // not count.
    line.append(piece.substr(0, end));
    if (line.size() > limit) {
        return std::nullopt;
    }
    return end != std::string_view::npos;
}

std::optional<std::string> InstanceConnection::read_line(InstanceDeadline deadline,
                                                         std::size_t limit) {
    std::string line;
    char buffer[4096];
    for (;;) {
        const std::optional<std::size_t> got = backend::read_some(*backend_, buffer, deadline);
        if (!got || *got == 0) {
            return std::nullopt;
        }
        const std::optional<bool> done = add_to_line(line, std::string_view(buffer, *got), limit);
        if (!done) {
            return std::nullopt;
        }
        if (*done) {
            return line;
        }
    }
}

// The connections being read for `receive`, each on a thread of its own, and the whole lines
// that wait to be taken; one thread accepts them.
struct InstanceChannel::Readers {
    struct Reader {
        std::thread thread;
        bool done = false;
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    bool accepting = false;    // the accepting thread runs
    std::size_t occupied = 0;  // connections being read, or with a line in `lines`
    std::chrono::milliseconds wait{0};
    std::size_t limit = 0;
    std::deque<InstanceRequest> lines;
    // A list, because each thread keeps an iterator to its own entry, which must stay valid while
    // others are added or moved out.
    std::list<Reader> readers;
    std::thread acceptor;

    // Joins the readers that have ended, or with `all` every one, outside the lock.
    void join_readers(bool all) {
        std::list<Reader> ended;
        {
            const std::lock_guard lock(mutex);
            for (auto reader = readers.begin(); reader != readers.end();) {
                const auto next = std::next(reader);
                if (all || reader->done) {
                    ended.splice(ended.end(), readers, reader);
                }
                reader = next;
            }
        }
        // A reader needs the mutex to finish, so joining it under the lock could deadlock.
        for (Reader& reader : ended) {
            reader.thread.join();
        }
    }
};

InstanceChannel::InstanceChannel(std::string folder, std::string lock_path,
                                 std::string channel_path, std::unique_ptr<Backend, Delete> backend)
    : folder_(std::move(folder)),
      lock_path_(std::move(lock_path)),
      channel_path_(std::move(channel_path)),
      backend_(std::move(backend)),
      readers_(std::make_unique<Readers>()) {}

InstanceChannel::~InstanceChannel() {
    if (readers_->acceptor.joinable()) {
        stop();
        readers_->acceptor.join();
    }
    // The lines not taken close their connections while the backend still stands.
    readers_.reset();
}

void InstanceChannel::stop() {
    {
        // Set under the lock so that a waiter between its check and its sleep cannot miss the
        // wake-up.
        const std::lock_guard lock(readers_->mutex);
        readers_->stopped = true;
    }
    readers_->changed.notify_all();
    backend::wake_all(*backend_);
}

void InstanceChannel::close() {
    stop();
    // stop comes first, or this join could wait forever; the listener closes last because the
    // thread may still be in accept.
    if (readers_->acceptor.joinable()) {
        readers_->acceptor.join();
    }
    {
        // The lines not taken close their connections unanswered, so their starts try again.
        const std::lock_guard lock(readers_->mutex);
        readers_->lines.clear();
    }
    backend::close_listener(*backend_);
}

std::optional<InstanceRequest> InstanceChannel::receive(std::chrono::milliseconds wait,
                                                        std::size_t limit) {
    Readers& r = *readers_;
    std::unique_lock lock(r.mutex);
    r.wait = wait;
    r.limit = limit;
    if (!r.acceptor.joinable() && !r.stopped) {
        r.accepting = true;
        r.acceptor = std::thread([this] { accept_and_read(); });
    }
    r.changed.wait(lock, [&r] { return r.stopped || !r.lines.empty() || !r.accepting; });
    if (r.stopped || r.lines.empty()) {
        return std::nullopt;
    }
    InstanceRequest request = std::move(r.lines.front());
    r.lines.pop_front();
    // The place is freed only when the line is taken, so 16 lines nobody takes hold back further
    // accepting.
    --r.occupied;
    lock.unlock();
    r.changed.notify_all();
    return request;
}

void InstanceChannel::accept_and_read() {
    Readers& r = *readers_;
    for (;;) {
        {
            // The lock ends with this block: accept can wait long, and stop and receive need the
            // mutex meanwhile.
            std::unique_lock lock(r.mutex);
            r.changed.wait(lock, [&r] { return r.stopped || r.occupied < MAX_READ_AT_ONCE; });
            if (r.stopped) {
                break;
            }
        }
        std::optional<InstanceConnection> connection = accept();
        if (!connection) {
            break;
        }
        r.join_readers(/*all=*/false);
        const std::lock_guard lock(r.mutex);
        ++r.occupied;
        const auto reader = r.readers.emplace(r.readers.end());
        reader->thread =
            std::thread([&r, reader, deadline = std::chrono::steady_clock::now() + r.wait,
                         limit = r.limit, connection = std::move(*connection)]() mutable {
                std::optional<std::string> line = connection.read_line(deadline, limit);
                {
                    const std::lock_guard done(r.mutex);
                    // A line completed after stop is dropped, and its connection closes with the
                    // thread's captures.
                    if (line && !r.stopped) {
                        r.lines.push_back(InstanceRequest{std::move(connection), std::move(*line)});
                    } else {
                        --r.occupied;
                    }
                    reader->done = true;
                }
                r.changed.notify_all();
            });
    }
    // Done before accepting turns false, since a reader may still add a line that receive should
    // return.
    r.join_readers(/*all=*/true);
    {
        const std::lock_guard lock(r.mutex);
        r.accepting = false;
    }
    r.changed.notify_all();
}

}  // namespace halvoren::os
