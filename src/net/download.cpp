#include "net/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/block_pipeline.hpp"
#include "net/curl_head.hpp"
#include "net/http_status.hpp"
#include "support/ascii.hpp"

namespace halvoren::net {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Failed = std::unexpected<DownloadError>;

Failed failed(DownloadFailure failure, long status = 0) {
    return Failed(DownloadError{failure, status});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

// Byte range i of a package of `size` bytes, both ends inclusive.
struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t length() const { return end - start + 1; }
};

// A ranged download has at least two ranges: range 0 and one for the range readers.
static_assert(RANGED_DOWNLOAD_THRESHOLD > RANGE_SIZE);

ByteRange range_of(std::uint64_t index, std::uint64_t size) {
    const std::uint64_t start = index * RANGE_SIZE;
    return {start, std::min(size, start + RANGE_SIZE) - 1};
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Moves what the write stage has written towards the disk (os::start_write_back), on a thread of
// its own: handing the data to the disk costs CPU time, and the periodic flush waits for the
// disk; either would otherwise slow the writes.
class WriteBack {
public:
    explicit WriteBack(os::FileHandle file) : file_(file) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Without the thread, the writer starts it itself.
        }
    }
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;
    ~WriteBack() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // `total` bytes of the file have been written.
    void written(std::uint64_t total) {
        if (!thread_.joinable()) {
            if (total - started_ >= WRITE_BACK_STEP) {
                os::start_write_back(file_, started_, total - started_);
                started_ = total;
            }
            return;
        }
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            written_ = total;
            due = written_ - started_ >= WRITE_BACK_STEP;
        }
        if (due) changed_.notify_one();
    }

private:
    void run() noexcept {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return stopped_ || written_ - started_ >= WRITE_BACK_STEP; });
            if (stopped_) return;
            const std::uint64_t from = started_;
            const std::uint64_t to = written_;
            started_ = to;
            lock.unlock();
            os::start_write_back(file_, from, to - from);
            lock.lock();
        }
    }

    os::FileHandle file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    bool stopped_ = false;
    std::thread thread_;
};

class Engine;

enum class Role { probe, single, range };

// One request on a multi handle and what has come of it so far.
struct Transfer {
    Engine* owner = nullptr;
    Role role = Role::single;
    std::uint64_t index = 0;  // for ranges
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<curl_slist, ListCleanup> headers;
    CURLM* multi = nullptr;
    bool attached = false;  // on `multi`

    std::optional<std::string> content_range;  // of the head being read
    bool repeated_content_range = false;
    bool head_seen = false;
    bool paused = false;          // a single answer waiting for room in the queue
    std::size_t room_needed = 0;  // the blocks its next piece adds to the queue
    bool done = false;            // the body ended, or the transfer failed
    bool dropped = false;         // a probe answer set aside for a single request
    std::optional<DownloadError> error;
    std::uint64_t received = 0;        // body bytes of a single answer
    std::string block;                 // body of a range
    SteadyClock::time_point deadline;  // for the head, then for the next piece
};

class Engine {
public:
    Engine(const HttpClient& client, os::FileOps& ops, os::FileHandle file, const DownloadJob& job)
        : client_(client),
          ops_(ops),
          file_(file),
          job_(job),
          range_count_(job.size ? (*job.size + RANGE_SIZE - 1) / RANGE_SIZE : 0) {}

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    ~Engine() {
        // Abandons whatever is still open, lets the range readers and the stages return (the
        // write stage after its current system call), then lets the file go.
        stop_range_readers();
        if (first_range_) detach(*first_range_);
        if (single_) detach(*single_);
        pipeline_.reset();
        write_back_.reset();
        ops_.close(file_);
    }

    std::expected<DownloadedFile, DownloadError> run() {
        multi_.reset(curl_multi_init());
        if (!multi_) return failed(DownloadFailure::not_started);
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(RANGE_CONCURRENCY));
        if (!sha256_.ready()) return failed(DownloadFailure::finish_failed);
        if (!start_pipeline()) return failed(DownloadFailure::write_failed);

        next_tick_ = now();
        bool started = false;
        while (true) {
            if (tick()) return failed(DownloadFailure::cancelled);

            if (!started) {
                started = true;
                if (!job_.size || *job_.size < RANGED_DOWNLOAD_THRESHOLD) {
                    if (auto single = start_single(); !single) return Failed(single.error());
                } else {
                    const ByteRange first = range_of(0, *job_.size);
                    auto probe = start_request(multi_.get(), Role::probe, 0,
                                               "bytes=0-" + std::to_string(first.end));
                    if (!probe) return Failed(probe.error());
                    single_ = std::move(*probe);
                }
            }

            resume_single();
            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            collect_finished(multi_.get());
            if (pipeline_->failed()) return failed(stage_failure_.load());

            std::optional<std::expected<bool, DownloadError>> step = advance();
            if (step) {
                if (!*step) return Failed(step->error());
                if (**step) break;
            }
            check_deadlines();

            SteadyClock::time_point wake = next_tick_;
            if (first_range_ && !first_range_->done) {
                wake = std::min(wake, first_range_->deadline);
            }
            if (single_ && !single_->done && !single_->paused) {
                wake = std::min(wake, single_->deadline);
            }
            poll_until(multi_.get(), wake);
        }

        // Finishing: the buffer goes out, then the flush; the ticker runs until both are done.
        while (!pending_.empty()) {
            if (tick()) return failed(DownloadFailure::cancelled);
            if (pipeline_->wait_for_room(until_next_tick())) {
                if (!pipeline_->push(std::move(pending_))) return failed(stage_failure_.load());
                pending_.clear();
            } else if (pipeline_->failed()) {
                return failed(stage_failure_.load());
            }
        }
        pipeline_->close();
        while (true) {
            if (tick()) return failed(DownloadFailure::cancelled);
            const std::optional<bool> done = pipeline_->wait_done(until_next_tick());
            if (!done) continue;
            if (!*done) return failed(stage_failure_.load());
            break;
        }
        // A cancel that came during the final flush is answered, however the ticks fell.
        if (cancel_requested()) return failed(DownloadFailure::cancelled);
        if (!digest_) return failed(DownloadFailure::finish_failed);
        return DownloadedFile{.written = written_bytes_,
                              .sha256 = *digest_,
                              .piece_digests = std::move(piece_digests_)};
    }

    // Nothing may be thrown through libcurl: a failure here ends the transfer with its error.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        try {
            return transfer.owner->read_header(transfer, std::string_view(data, size * count));
        } catch (...) {
            if (!transfer.error) transfer.error = DownloadError{DownloadFailure::not_started};
            return 0;
        }
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        try {
            return transfer.owner->take_piece(transfer, std::string_view(data, size * count));
        } catch (...) {
            if (!transfer.error) transfer.error = DownloadError{DownloadFailure::broken};
            return CURL_WRITEFUNC_ERROR;
        }
    }

private:
    SteadyClock::time_point now() const { return job_.now ? job_.now() : SteadyClock::now(); }

    bool cancel_requested() const { return job_.cancel != nullptr && job_.cancel->load(); }

    // Waits on `multi` until `wake` at the latest (at most a second), or a wakeup.
    void poll_until(CURLM* multi, SteadyClock::time_point wake) const {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now()).count() + 1;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 0, 1000)),
                        nullptr);
    }

    // At least a millisecond, at most until the next tick is due.
    std::chrono::milliseconds until_next_tick() const {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - now()) +
            std::chrono::milliseconds(1);
        return std::clamp(wait, std::chrono::milliseconds(1),
                          std::max(job_.timings.progress_period, std::chrono::milliseconds(1)));
    }

    std::size_t read_header(Transfer& transfer, std::string_view line) {
        const std::size_t length = line.size();
        if (transfer.head_seen) return length;  // trailers
        if (line.starts_with("HTTP/")) {
            // A new head begins: whatever an interim head said does not count.
            transfer.content_range.reset();
            transfer.repeated_content_range = false;
            return length;
        }
        if (!curl_head::is_head_end(line)) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                ascii::equal_ignoring_case(line.substr(0, colon), "Content-Range")) {
                transfer.repeated_content_range = transfer.content_range.has_value();
                transfer.content_range = std::string(trim_ows(line.substr(colon + 1)));
            }
            return length;
        }
        const std::optional<ResponseHead> head = curl_head::final_head(transfer.easy.get());
        if (!head) return length;
        transfer.head_seen = true;
        return judge_head(transfer, *head) ? length : 0;
    }

    // True when the tick found the cancel flag set. A late tick is followed at once by the ones
    // it missed.
    bool tick() {
        const SteadyClock::time_point at = now();
        while (at >= next_tick_) {
            if (cancel_requested()) return true;
            if (job_.on_tick) {
                try {
                    job_.on_tick(at, progress_bytes_.load());
                } catch (...) {
                    // Progress is advisory: a report that fails changes nothing.
                }
            }
            next_tick_ += job_.timings.progress_period;
        }
        return false;
    }

    // A stage that throws fails the download with its side's failure.
    template <class Call>
    bool stage_guard(DownloadFailure failure, const Call& call) {
        try {
            return call();
        } catch (...) {
            stage_failure_ = failure;
            return false;
        }
    }

    bool start_pipeline() {
        std::vector<PipelineStage> stages;
        constexpr DownloadFailure WRITE = DownloadFailure::write_failed;
        constexpr DownloadFailure FINISH = DownloadFailure::finish_failed;
        if (job_.digest) {
            stages.push_back({.take =
                                  [this](std::string_view bytes) {
                                      return stage_guard(WRITE, [&] {
                                          job_.digest(bytes);
                                          return true;
                                      });
                                  },
                              .finish = {}});
        }
        stages.push_back({.take =
                              [this](std::string_view bytes) {
                                  return stage_guard(WRITE, [&] { return sha256_stage(bytes); });
                              },
                          .finish =
                              [this] {
                                  return stage_guard(FINISH, [&] {
                                      digest_ = sha256_.finish();
                                      return true;
                                  });
                              }});
        stages.push_back(
            {.take =
                 [this](std::string_view bytes) {
                     return stage_guard(WRITE, [&] { return write_stage(bytes); });
                 },
             .finish = [this] { return stage_guard(FINISH, [&] { return finish_stage(); }); }});
        stages.push_back(
            {.take =
                 [this](std::string_view bytes) {
                     return stage_guard(WRITE, [&] { return piece_stage(bytes); });
                 },
             .finish = [this] { return stage_guard(FINISH, [&] { return finish_piece(); }); }});
        write_back_ = std::make_unique<WriteBack>(file_);
        // Every block that leaves is kept for the next range, so that after the first few no
        // fresh memory is touched: a range's block comes from one already written.
        pipeline_ = std::make_unique<BlockPipeline>(
            COMMIT_QUEUE_BLOCKS, std::move(stages), [this] { curl_multi_wakeup(multi_.get()); },
            RANGE_CONCURRENCY + COMMIT_QUEUE_BLOCKS);
        return pipeline_->started();
    }

    bool sha256_stage(std::string_view bytes) {
        if (sha256_.update(bytes)) return true;
        stage_failure_ = DownloadFailure::write_failed;
        return false;
    }

    // The write, with write-back started behind it. It stops between its system calls once the
    // download ends or a cancel is asked for, so that neither waits for more than the current one.
    bool write_stage(std::string_view bytes) {
        while (!bytes.empty()) {
            if (stopping_.load() || cancel_requested()) {
                stage_failure_ = DownloadFailure::cancelled;
                return false;
            }
            const std::string_view call = bytes.substr(0, WRITE_CALL);
            const std::optional<std::size_t> written = ops_.write_some(file_, call);
            if (!written || *written == 0 || *written > call.size()) {
                stage_failure_ = DownloadFailure::write_failed;
                return false;
            }
            bytes.remove_prefix(*written);
            on_file_ += *written;
            write_back_->written(on_file_);
        }
        return true;
    }

    bool finish_stage() {
        if (!ops_.flush(file_)) {
            stage_failure_ = DownloadFailure::finish_failed;
            return false;
        }
        return true;
    }

    // The digests of the file's CHECK_PIECE pieces, for the check after the pin.
    bool piece_stage(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!piece_sha256_) piece_sha256_ = std::make_unique<os::Sha256>();
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), CHECK_PIECE - piece_fill_));
            if (!piece_sha256_->update(bytes.substr(0, take))) return piece_failed();
            piece_fill_ += take;
            bytes.remove_prefix(take);
            if (piece_fill_ == CHECK_PIECE && !finish_piece()) return false;
        }
        return true;
    }

    bool finish_piece() {
        if (!piece_sha256_) return true;
        const std::optional<os::Sha256::Digest> digest = piece_sha256_->finish();
        if (!digest) return piece_failed();
        piece_digests_.push_back(*digest);
        piece_sha256_.reset();
        piece_fill_ = 0;
        return true;
    }

    bool piece_failed() {
        stage_failure_ = DownloadFailure::finish_failed;
        return false;
    }

    std::expected<void, DownloadError> start_single() {
        auto single = start_request(multi_.get(), Role::single, 0, std::nullopt);
        if (!single) return Failed(single.error());
        single_ = std::move(*single);
        return {};
    }

    std::expected<std::unique_ptr<Transfer>, DownloadError> start_request(
        CURLM* multi, Role role, std::uint64_t index, std::optional<std::string> range) {
        auto transfer = std::make_unique<Transfer>();
        transfer->owner = this;
        transfer->multi = multi;
        transfer->role = role;
        transfer->index = index;
        transfer->easy.reset(curl_easy_init());
        if (!transfer->easy || !client_.apply_settings(transfer->easy.get())) {
            return failed(DownloadFailure::not_started);
        }
        const auto add = [&](const std::string& line) {
            curl_slist* head = curl_slist_append(transfer->headers.get(), line.c_str());
            if (head == nullptr) return false;
            static_cast<void>(transfer->headers.release());
            transfer->headers.reset(head);
            return true;
        };
        // Bodies as the server holds them, so counts and offsets are the file's own.
        if (!add("Accept-Encoding: identity") || (range && !add("Range: " + *range)) ||
            !add("Expect:")) {
            return failed(DownloadFailure::not_started);
        }
        CURL* easy = transfer->easy.get();
        const bool ready =
            curl_easy_setopt(easy, CURLOPT_URL, job_.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_body) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
        if (!ready || curl_multi_add_handle(multi, easy) != CURLM_OK) {
            return failed(DownloadFailure::not_started);
        }
        transfer->attached = true;
        transfer->deadline = now() + job_.timings.start_timeout;
        return transfer;
    }

    void detach(Transfer& transfer) {
        if (transfer.attached) curl_multi_remove_handle(transfer.multi, transfer.easy.get());
        transfer.attached = false;
    }

    void fail_transfer(Transfer& transfer, DownloadFailure failure) {
        if (!transfer.error) transfer.error = DownloadError{failure};
        transfer.done = true;
        detach(transfer);
    }

    bool status_accepted(long status) const {
        return job_.any_success_status ? !is_refused_status(status) : status == http_status::OK;
    }

    // False stops the transfer; its error (if any) has been set.
    bool judge_head(Transfer& transfer, const ResponseHead& head) {
        transfer.deadline = now() + job_.timings.stall_timeout;
        if (transfer.role == Role::probe) {
            if (head.status == http_status::PARTIAL_CONTENT) {
                transfer.role = Role::range;
                ranged_ = true;
            } else if (head.status == http_status::BAD_REQUEST ||
                       head.status == http_status::RANGE_NOT_SATISFIABLE ||
                       head.status == http_status::NOT_IMPLEMENTED) {
                transfer.dropped = true;
                return false;
            } else {
                transfer.role = Role::single;
            }
        }
        if (transfer.role == Role::single) {
            if (!status_accepted(head.status)) {
                transfer.error = DownloadError{DownloadFailure::unavailable, head.status};
                return false;
            }
            if (head.content_length && job_.size && *head.content_length != *job_.size) {
                transfer.error = DownloadError{DownloadFailure::size_mismatch};
                return false;
            }
            if (head.content_length && !job_.size && *head.content_length > job_.limit) {
                transfer.error = DownloadError{DownloadFailure::too_long};
                return false;
            }
            if (job_.on_started) job_.on_started(head);
            return true;
        }
        const std::uint64_t size = *job_.size;
        const ByteRange range = range_of(transfer.index, size);
        const std::string expected = "bytes " + std::to_string(range.start) + "-" +
                                     std::to_string(range.end) + "/" + std::to_string(size);
        if (head.status != http_status::PARTIAL_CONTENT || !transfer.content_range ||
            transfer.repeated_content_range || !is_visible_ascii(*transfer.content_range) ||
            *transfer.content_range != expected ||
            (head.content_length && *head.content_length != range.length())) {
            transfer.error = DownloadError{DownloadFailure::wrong_range};
            return false;
        }
        // The memory of a block already written, when there is one: no fresh pages to fault in.
        transfer.block = pipeline_->take_spare();
        transfer.block.reserve(range.length());
        return true;
    }

    // The piece's length when taken; a single answer is paused instead of waiting here while
    // the queue has no room for what the piece would add to it, and libcurl hands the same
    // piece again once it is resumed.
    std::size_t take_piece(Transfer& transfer, std::string_view piece) {
        transfer.deadline = now() + job_.timings.stall_timeout;
        if (transfer.role == Role::single) {
            const std::size_t needed = blocks_added_by(piece.size());
            if (needed > 0 && pipeline_->room() < needed) {
                if (pipeline_->failed()) return CURL_WRITEFUNC_ERROR;
                transfer.paused = true;
                transfer.room_needed = needed;
                return CURL_WRITEFUNC_PAUSE;
            }
            transfer.received = saturating_add(transfer.received, piece.size());
            if (transfer.received > job_.size.value_or(job_.limit)) {
                transfer.error = DownloadError{DownloadFailure::too_long};
                return CURL_WRITEFUNC_ERROR;
            }
            progress_bytes_.store(transfer.received);
            if (job_.on_piece) job_.on_piece(piece.size());
            if (std::optional<DownloadFailure> failure = write_piece(piece)) {
                transfer.error = DownloadError{*failure};
                return CURL_WRITEFUNC_ERROR;
            }
            return piece.size();
        }
        if (saturating_add(transfer.block.size(), piece.size()) >
            range_of(transfer.index, *job_.size).length()) {
            transfer.error = DownloadError{DownloadFailure::too_long};
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.block.append(piece);
        progress_bytes_.fetch_add(piece.size());
        if (job_.on_piece) job_.on_piece(piece.size());
        return piece.size();
    }

    // The blocks write_piece hands to the queue for a piece of `length` bytes.
    std::size_t blocks_added_by(std::size_t length) const {
        if (pending_.size() + length <= DOWNLOAD_WRITE_BUFFER) return 0;
        return (pending_.empty() ? 0 : 1) + (length >= DOWNLOAD_WRITE_BUFFER ? 1 : 0);
    }

    // Resumes a paused single answer once the queue has room for its piece. The piece may be
    // taken (or paused again) inside the call.
    void resume_single() {
        if (!single_ || !single_->paused || single_->done) return;
        if (pipeline_->room() < single_->room_needed) return;
        single_->paused = false;
        single_->deadline = now() + job_.timings.stall_timeout;
        if (curl_easy_pause(single_->easy.get(), CURLPAUSE_CONT) != CURLE_OK) {
            fail_transfer(*single_, DownloadFailure::broken);
        }
    }

    std::optional<DownloadFailure> count_written(std::size_t length) {
        const std::uint64_t total = saturating_add(written_bytes_, length);
        if (total > job_.size.value_or(job_.limit)) return DownloadFailure::too_long;
        written_bytes_ = total;
        return std::nullopt;
    }

    std::optional<DownloadFailure> push(std::string block) {
        if (!pipeline_->push(std::move(block))) return stage_failure_.load();
        return std::nullopt;
    }

    // The next bytes in file order, through the write buffer: bytes that do not fit go after
    // the buffer, and a piece at least as large as the buffer goes on its own.
    std::optional<DownloadFailure> write_piece(std::string_view bytes) {
        if (std::optional<DownloadFailure> failure = count_written(bytes.size())) return failure;
        if (pending_.size() + bytes.size() <= DOWNLOAD_WRITE_BUFFER) {
            if (pending_.capacity() < DOWNLOAD_WRITE_BUFFER) reserve_pending();
            pending_.append(bytes);
            return std::nullopt;
        }
        if (!pending_.empty()) {
            if (std::optional<DownloadFailure> failure = push(std::move(pending_))) return failure;
            reserve_pending();
        }
        if (bytes.size() >= DOWNLOAD_WRITE_BUFFER) return push(std::string(bytes));
        pending_.append(bytes);
        return std::nullopt;
    }

    void reserve_pending() {
        pending_ = pipeline_->take_spare();
        pending_.clear();
        pending_.reserve(DOWNLOAD_WRITE_BUFFER);
    }

    void collect_finished(CURLM* multi) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer == nullptr) continue;
            const CURLcode result = message->data.result;
            transfer->done = true;
            detach(*transfer);
            if (transfer->error || transfer->dropped) continue;
            if (result != CURLE_OK) {
                transfer->error = DownloadError{transfer->head_seen ? DownloadFailure::broken
                                                                    : DownloadFailure::not_started};
            } else if (!transfer->head_seen) {
                transfer->error = DownloadError{DownloadFailure::not_started};
            } else if (transfer->role == Role::range &&
                       transfer->block.size() != range_of(transfer->index, *job_.size).length()) {
                transfer->error = DownloadError{DownloadFailure::range_short};
            }
        }
    }

    void check_deadline(Transfer& transfer) {
        // A paused answer waits for the disk, not for the server.
        if (!transfer.done && !transfer.paused && now() >= transfer.deadline) {
            fail_transfer(transfer, transfer.head_seen ? DownloadFailure::stalled
                                                       : DownloadFailure::not_started);
        }
    }

    void check_deadlines() {
        if (first_range_) check_deadline(*first_range_);
        if (single_) check_deadline(*single_);
    }

    // Moves the download on after a round of transfers: none while it waits, true when every
    // byte has been taken, or the failure.
    std::optional<std::expected<bool, DownloadError>> advance() {
        if (single_ && single_->done) {
            std::unique_ptr<Transfer> transfer = std::move(single_);
            if (transfer->dropped) {
                if (auto single = start_single(); !single) return Failed(single.error());
                return std::nullopt;
            }
            if (transfer->error) return Failed(*transfer->error);
            if (transfer->role == Role::single) return true;
            first_range_ = std::move(transfer);  // a probe answered 206 and read in full
        } else if (single_ && ranged_ && single_->head_seen) {
            first_range_ = std::move(single_);  // range 0 goes on reading beside the others
        }
        if (!ranged_) return std::nullopt;
        if (!start_range_readers()) return failed(DownloadFailure::not_started);

        // Blocks are taken in file order once the queue has room; a finished one waits in
        // memory until then and counts as outstanding.
        while (taken_ < range_count_) {
            std::unique_ptr<Transfer> transfer;
            {
                std::lock_guard lock(ranges_mutex_);
                if (reader_failed_) return failed(DownloadFailure::broken);
                if (taken_ == 0) {
                    if (!first_range_ || !first_range_->done) break;
                } else if (!arrived_.contains(taken_)) {
                    break;
                }
                Transfer& next = taken_ == 0 ? *first_range_ : *arrived_.at(taken_);
                if (next.error) return Failed(*next.error);
                if (!pipeline_->has_room()) {
                    if (pipeline_->failed()) return failed(stage_failure_.load());
                    break;
                }
                if (taken_ == 0) {
                    transfer = std::move(first_range_);
                } else {
                    auto entry = arrived_.extract(taken_);
                    transfer = std::move(entry.mapped());
                }
            }
            if (std::optional<DownloadFailure> failure = count_written(transfer->block.size())) {
                return failed(*failure);
            }
            if (std::optional<DownloadFailure> failure = push(std::move(transfer->block))) {
                return failed(*failure);
            }
            {
                std::lock_guard lock(ranges_mutex_);
                ++taken_;
            }
            ranges_changed_.notify_all();
        }
        if (taken_ == range_count_) return true;
        return std::nullopt;
    }

    // The ranges after the first are read by threads of their own, each one range at a time on
    // a multi handle of its own, so that receiving and decrypting several answers runs on
    // several cores. False when none could be started.
    bool start_range_readers() {
        if (readers_started_) return !readers_.empty();
        readers_started_ = true;
        // One reader fewer than the requests allowed at once: with the probe's, that many
        // connections in all. (A ranged package always has a range after the first.)
        const std::uint64_t wanted =
            std::min<std::uint64_t>(RANGE_CONCURRENCY - 1, range_count_ - 1);
        try {
            reader_multis_.reserve(wanted);
            readers_.reserve(wanted);
        } catch (...) {
            return false;
        }
        for (std::uint64_t i = 0; i < wanted; ++i) {
            std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
            if (!multi) break;
            CURLM* handle = multi.get();
            reader_multis_.push_back(std::move(multi));
            try {
                readers_.emplace_back([this, handle] { read_ranges(handle); });
            } catch (const std::system_error&) {
                break;  // fewer readers
            }
        }
        return !readers_.empty();
    }

    void stop_range_readers() {
        {
            std::lock_guard lock(ranges_mutex_);
            stopping_ = true;
        }
        ranges_changed_.notify_all();
        for (const auto& multi : reader_multis_) curl_multi_wakeup(multi.get());
        for (std::thread& reader : readers_) reader.join();
    }

    // A reader's loop: the next range not yet asked for, while fewer than RANGE_CONCURRENCY
    // are outstanding, read in full and handed to the downloading thread.
    void read_ranges(CURLM* multi) noexcept {
        try {
            while (true) {
                std::uint64_t index = 0;
                {
                    std::unique_lock lock(ranges_mutex_);
                    ranges_changed_.wait(lock, [&] {
                        return stopping_.load() || next_range_ >= range_count_ ||
                               next_range_ - taken_ < RANGE_CONCURRENCY;
                    });
                    if (stopping_.load() || next_range_ >= range_count_) return;
                    index = next_range_++;
                }
                std::unique_ptr<Transfer> transfer = read_range(multi, index);
                if (!transfer) return;  // stopped
                {
                    std::lock_guard lock(ranges_mutex_);
                    arrived_.emplace(index, std::move(transfer));
                }
                curl_multi_wakeup(multi_.get());
            }
        } catch (...) {
            // Out of memory, most likely: the range it held will never come, so the download
            // ends.
            {
                std::lock_guard lock(ranges_mutex_);
                reader_failed_ = true;
            }
            curl_multi_wakeup(multi_.get());
        }
    }

    // One range, read to its end or its failure; none once the download is stopping.
    std::unique_ptr<Transfer> read_range(CURLM* multi, std::uint64_t index) {
        const ByteRange range = range_of(index, *job_.size);
        auto started =
            start_request(multi, Role::range, index,
                          "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end));
        if (!started) {
            auto refused = std::make_unique<Transfer>();
            refused->index = index;
            refused->done = true;
            refused->error = started.error();
            return refused;
        }
        std::unique_ptr<Transfer> transfer = std::move(*started);
        while (true) {
            if (stopping_.load()) {
                detach(*transfer);
                return nullptr;
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            collect_finished(multi);
            check_deadline(*transfer);
            if (transfer->done) return transfer;
            poll_until(multi, transfer->deadline);
        }
    }

    const HttpClient& client_;
    os::FileOps& ops_;
    os::FileHandle file_;
    const DownloadJob& job_;
    std::unique_ptr<CURLM, MultiCleanup> multi_;  // outlives the pipeline and the range readers,
                                                  // which wake it
    std::unique_ptr<WriteBack> write_back_;       // outlives the pipeline, whose writer tells it
    std::unique_ptr<BlockPipeline> pipeline_;

    // Touched by the write stage only while the pipeline runs.
    os::Sha256 sha256_;
    std::optional<os::Sha256::Digest> digest_;
    std::uint64_t on_file_ = 0;
    std::unique_ptr<os::Sha256> piece_sha256_;  // the piece stage's
    std::uint64_t piece_fill_ = 0;
    std::vector<os::Sha256::Digest> piece_digests_;
    std::atomic<DownloadFailure> stage_failure_{DownloadFailure::write_failed};
    std::atomic<bool> stopping_{false};  // the download has ended: the write stage and the
                                         // range readers stop

    SteadyClock::time_point next_tick_;
    std::atomic<std::uint64_t> progress_bytes_{0};
    std::uint64_t written_bytes_ = 0;
    std::string pending_;  // the write buffer of a single answer
    bool ranged_ = false;
    std::unique_ptr<Transfer> single_;       // the single request, or the probe until judged
    std::unique_ptr<Transfer> first_range_;  // range 0: the probe, once it answered 206
    std::uint64_t range_count_;

    // The range readers and what they share with the downloading thread.
    bool readers_started_ = false;
    std::vector<std::unique_ptr<CURLM, MultiCleanup>> reader_multis_;  // outlive the readers
    std::vector<std::thread> readers_;
    std::mutex ranges_mutex_;
    std::condition_variable ranges_changed_;  // taken_ grew, or stopping_ was set
    std::uint64_t next_range_ = 1;            // the next range a reader asks for
    std::uint64_t taken_ = 0;  // blocks handed to the pipeline, by the downloading thread
    std::map<std::uint64_t, std::unique_ptr<Transfer>> arrived_;  // read, by index
    bool reader_failed_ = false;
};

}  // namespace

std::expected<DownloadedFile, DownloadError> download_to_file(const HttpClient& client,
                                                              os::FileOps& ops, os::FileHandle file,
                                                              const DownloadJob& job) {
    std::optional<Engine> engine;
    try {
        engine.emplace(client, ops, file, job);
    } catch (...) {
        ops.close(file);
        return failed(DownloadFailure::not_started);
    }
    try {
        return engine->run();
    } catch (...) {
        // Out of memory on this thread, most likely; the engine stops every thread and closes the
        // file as it goes.
        return failed(DownloadFailure::broken);
    }
}

namespace {

constexpr std::size_t CHECK_THREADS = 4;

// Whether the pieces of `file` numbered first, first + step, ... match their digests.
bool check_pieces(os::PinnedFile& file, const DownloadedFile& written, std::size_t first,
                  std::size_t step) {
    std::vector<char> buffer(DOWNLOAD_WRITE_BUFFER);
    for (std::size_t piece = first; piece < written.piece_digests.size(); piece += step) {
        const std::uint64_t start = piece * CHECK_PIECE;
        const std::uint64_t end = std::min(written.written, start + CHECK_PIECE);
        os::Sha256 digest;
        for (std::uint64_t at = start; at < end;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
            const std::optional<std::size_t> got = file.read_at(at, buffer.data(), want);
            if (!got || *got == 0 || *got > want) return false;
            if (!digest.update(std::string_view(buffer.data(), *got))) return false;
            at += *got;
        }
        if (digest.finish() != std::optional(written.piece_digests[piece])) return false;
    }
    return true;
}

}  // namespace

std::optional<os::PinnedFile> pin_downloaded_file(const std::filesystem::path& path,
                                                  const DownloadedFile& written, os::PinUse use) {
    std::optional<os::PinnedFile> pinned = os::PinnedFile::open(path, use);
    if (!pinned) return std::nullopt;
    const std::size_t pieces =
        static_cast<std::size_t>((written.written + CHECK_PIECE - 1) / CHECK_PIECE);
    if (pieces != written.piece_digests.size()) return std::nullopt;
    // Nothing after the written end either.
    char extra = 0;
    if (pinned->read_at(written.written, &extra, 1) != std::optional<std::size_t>(0)) {
        return std::nullopt;
    }
    const std::size_t step = std::max<std::size_t>(1, std::min(CHECK_THREADS, pieces));
    std::atomic<bool> intact{true};
    // Whatever a check throws (no memory for its buffer, say) counts as a failed check.
    const auto check = [&](std::size_t first) noexcept {
        try {
            if (!check_pieces(*pinned, written, first, step)) intact = false;
        } catch (...) {
            intact = false;
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(step);
    } catch (...) {
        return std::nullopt;
    }
    for (std::size_t first = 1; first < step; ++first) {
        try {
            helpers.emplace_back(check, first);
        } catch (const std::system_error&) {
            // Fewer threads: this one takes the pieces of the missing ones.
            for (std::size_t rest = first; rest < step; ++rest) check(rest);
            break;
        }
    }
    check(0);
    for (std::thread& helper : helpers) helper.join();
    if (!intact) return std::nullopt;
    return pinned;
}

}  // namespace halvoren::net
