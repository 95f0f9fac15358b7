#include "manager/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "catalog/release_key.hpp"
#include "net/curl_head.hpp"
#include "net/http_status.hpp"
#include "os/sha256.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/link_policy.hpp"

namespace halvoren {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view NOT_COMPATIBLE = "El paquete no utiliza una firma compatible y segura.";
constexpr std::string_view CANNOT_CREATE =
    "No se puede guardar el instalador. Revisa el espacio disponible.";
constexpr std::string_view NOT_STARTED = "No se pudo iniciar la descarga del instalador.";
constexpr std::string_view SIZE_MISMATCH =
    "El tamaño del instalador no coincide con el catálogo firmado.";
constexpr std::string_view WRONG_RANGE = "El servidor devolvió un tramo incorrecto del instalador.";
constexpr std::string_view STALLED = "La descarga lleva demasiado tiempo sin recibir datos.";
constexpr std::string_view BROKEN = "La descarga se interrumpió. Puedes volver a intentarlo.";
constexpr std::string_view TOO_LONG =
    "El paquete supera el tamaño previsto. Se ha detenido la descarga.";
constexpr std::string_view RANGE_SHORT =
    "La descarga se interrumpió antes de recibir el tramo completo.";
constexpr std::string_view WRITE_FAILED =
    "No se pudo escribir el instalador. Revisa el espacio disponible.";
constexpr std::string_view FINISH_FAILED = "No se pudo finalizar la descarga.";
constexpr std::string_view CANCELLED = "Descarga cancelada.";
constexpr std::string_view INTEGRITY =
    "La integridad del paquete no coincide. El instalador no se ha ejecutado.";
constexpr std::string_view NOT_AUTHENTIC =
    "La firma del paquete no es auténtica. El instalador no se ha ejecutado.";

constexpr std::string_view FIRST_MESSAGE = "Descargando desde la distribución segura de Halvoren…";
constexpr std::string_view PERIODIC_MESSAGE = "Descargando instalador…";
constexpr std::string_view VERIFYING_MESSAGE =
    "Verificando la firma de Halvoren y la integridad del paquete…";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::string unavailable(long status) {
    return "El instalador no está disponible (HTTP " + std::to_string(status) + ").";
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

Result<void> signature_not_authentic_error(bool verified) {
    if (!verified) return fail(NOT_AUTHENTIC);
    return {};
}

// Byte range i of a package of `size` bytes, both ends inclusive.
struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t length() const { return end - start + 1; }
};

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

// Pieces at least this large are hashed and written on two threads at once.
constexpr std::size_t PARALLEL_COMMIT_MIN = 256 * 1024;

// The target file behind its write buffer, with the two digests of every byte that reaches the
// file. Bytes are hashed as they leave the buffer; for large pieces SHA-256 and the write run on
// a helper thread while BLAKE2b runs on the caller's, since the three together are most of the
// download's work. Dropped without finish(), the buffered bytes are discarded and the file is
// closed.
class PackageFile {
public:
    PackageFile(os::FileOps& ops, os::FileHandle handle, SignatureVerifier& verifier)
        : ops_(ops), handle_(handle), verifier_(verifier) {
        buffer_.reserve(DOWNLOAD_WRITE_BUFFER);
    }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile() { close(); }

    bool digest_ready() const { return sha256_.ready(); }

    bool write(std::string_view bytes) {
        if (buffer_.size() + bytes.size() <= DOWNLOAD_WRITE_BUFFER) {
            buffer_.append(bytes);
            return true;
        }
        if (!commit(buffer_)) return false;
        buffer_.clear();
        if (bytes.size() >= DOWNLOAD_WRITE_BUFFER) return commit(bytes);
        buffer_.append(bytes);
        return true;
    }

    // Writes out the buffer and makes the system put the data on the disk.
    bool finish() {
        if (!commit(buffer_)) return false;
        buffer_.clear();
        return ops_.flush(handle_);
    }

    void close() {
        if (open_) ops_.close(handle_);
        open_ = false;
        buffer_ = std::string();
    }

    // The SHA-256 digest of everything committed, in lower-case hexadecimal.
    std::optional<std::string> sha256_hex() {
        const std::optional<os::Sha256::Digest> digest = sha256_.finish();
        if (!digest) return std::nullopt;
        return hex::encode_lower(std::span(digest->data(), digest->size()));
    }

private:
    // Hashes and writes the next bytes of the file.
    bool commit(std::string_view bytes) {
        if (bytes.empty()) return true;
        const auto sha256_and_write = [this, bytes] {
            return sha256_.update(bytes) && os::write_all(ops_, handle_, bytes);
        };
        std::future<bool> helper;
        if (bytes.size() >= PARALLEL_COMMIT_MIN) {
            try {
                helper = std::async(std::launch::async, sha256_and_write);
            } catch (...) {
                // No thread to be had: everything on this one.
            }
        }
        verifier_.update(bytes);
        return helper.valid() ? helper.get() : sha256_and_write();
    }

    os::FileOps& ops_;
    os::FileHandle handle_;
    SignatureVerifier& verifier_;
    os::Sha256 sha256_;
    bool open_ = true;
    std::string buffer_;
};

class Download;

enum class Role { probe, single, range };

// One request on the multi handle and what has come of it so far.
struct Transfer {
    Download* owner = nullptr;
    Role role = Role::single;
    std::uint64_t index = 0;  // for ranges
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<curl_slist, ListCleanup> headers;
    bool attached = false;  // on the multi handle

    std::optional<std::string> content_range;  // of the head being read
    bool repeated_content_range = false;
    bool head_seen = false;
    bool done = false;     // the body ended, or the transfer failed
    bool dropped = false;  // a probe answer set aside for a single request
    std::optional<std::string> error;
    std::uint64_t received = 0;        // body bytes of a single answer
    std::string block;                 // body of a range
    SteadyClock::time_point deadline;  // for the head, then for the next piece
};

class Download {
public:
    Download(State& state, std::string_view app_id, const Package& package,
             const CancelFlag& cancel, const ProgressSink& progress, const DownloadTimings& timings,
             PackageFile& file, std::string url)
        : state_(state),
          app_id_(app_id),
          size_(package.size),
          cancel_(cancel),
          progress_(progress),
          timings_(timings),
          file_(file),
          url_(std::move(url)),
          range_count_((package.size + RANGE_SIZE - 1) / RANGE_SIZE) {}

    ~Download() {
        // Abandons whatever is still open.
        for (auto& transfer : ranges_) detach(*transfer);
        if (single_) detach(*single_);
    }

    // The transfer with the ticker beside it; on success the file has been written out and
    // flushed.
    Result<void> run() {
        if (!file_.digest_ready()) return fail(FINISH_FAILED);
        multi_.reset(curl_multi_init());
        if (!multi_) return fail(NOT_STARTED);
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(RANGE_CONCURRENCY));

        const SteadyClock::time_point start = SteadyClock::now();
        ProgressPacer pacer(start, timings_.event_spacing);
        SteadyClock::time_point next_tick = start;
        bool started = false;

        while (true) {
            // The ticker: a late tick is followed at once by the ones it missed.
            SteadyClock::time_point now = SteadyClock::now();
            while (now >= next_tick) {
                if (cancel_.load()) return fail(CANCELLED);
                const std::uint64_t arrived = progress_bytes_.load();
                if (const std::optional<std::uint64_t> rate = pacer.tick(now, arrived)) {
                    progress_(InstallationProgress{.app_id = std::string(app_id_),
                                                   .phase = "downloading",
                                                   .received = arrived,
                                                   .total = size_,
                                                   .message = std::string(PERIODIC_MESSAGE),
                                                   .cancellable = true,
                                                   .bytes_per_second = *rate});
                }
                next_tick += timings_.progress_period;
            }

            if (!started) {
                started = true;
                if (size_ < RANGED_DOWNLOAD_THRESHOLD) {
                    HALVOREN_TRY(start_single());
                } else {
                    const ByteRange first = range_of(0, size_);
                    auto probe = HALVOREN_TRY(
                        start_request(Role::probe, 0, "bytes=0-" + std::to_string(first.end)));
                    single_ = std::move(probe);
                }
            }

            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            collect_finished();

            std::optional<Result<bool>> step = advance();
            if (step) {
                if (!*step) return std::unexpected(step->error());
                if (**step) break;
            }
            check_deadlines();

            now = SteadyClock::now();
            SteadyClock::time_point wake = next_tick;
            for (const auto& transfer : ranges_) {
                if (!transfer->done) wake = std::min(wake, transfer->deadline);
            }
            if (single_ && !single_->done) wake = std::min(wake, single_->deadline);
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
            curl_multi_poll(multi_.get(), nullptr, 0,
                            static_cast<int>(std::clamp<long long>(wait, 0, 1000)), nullptr);
        }

        if (!file_.finish()) return fail(FINISH_FAILED);
        return {};
    }

    std::uint64_t written_bytes() const { return written_bytes_; }

    // Header and body callbacks.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (transfer.head_seen) return length;  // trailers
        if (line.starts_with("HTTP/")) {
            // A new head begins: whatever an interim head said does not count.
            transfer.content_range.reset();
            transfer.repeated_content_range = false;
            return length;
        }
        if (!net::curl_head::is_head_end(line)) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                ascii::equal_ignoring_case(line.substr(0, colon), "Content-Range")) {
                transfer.repeated_content_range = transfer.content_range.has_value();
                transfer.content_range = std::string(trim_ows(line.substr(colon + 1)));
            }
            return length;
        }
        const std::optional<net::ResponseHead> head =
            net::curl_head::final_head(transfer.easy.get());
        if (!head) return length;
        transfer.head_seen = true;
        return transfer.owner->judge_head(transfer, *head) ? length : 0;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        return transfer.owner->take_piece(transfer, std::string_view(data, length))
                   ? length
                   : CURL_WRITEFUNC_ERROR;
    }

private:
    Result<void> start_single() {
        single_ = HALVOREN_TRY(start_request(Role::single, 0, std::nullopt));
        return {};
    }

    Result<std::unique_ptr<Transfer>> start_request(Role role, std::uint64_t index,
                                                    std::optional<std::string> range) {
        auto transfer = std::make_unique<Transfer>();
        transfer->owner = this;
        transfer->role = role;
        transfer->index = index;
        transfer->easy.reset(curl_easy_init());
        if (!transfer->easy || !state_.http_client ||
            !state_.http_client->apply_settings(transfer->easy.get())) {
            return fail(NOT_STARTED);
        }
        const auto add = [&](const std::string& line) {
            curl_slist* head = curl_slist_append(transfer->headers.get(), line.c_str());
            if (head == nullptr) return false;
            static_cast<void>(transfer->headers.release());
            transfer->headers.reset(head);
            return true;
        };
        // Bodies as the package holds them, so counts and offsets are the package's own.
        if (!add("Accept-Encoding: identity") || (range && !add("Range: " + *range)) ||
            !add("Expect:")) {
            return fail(NOT_STARTED);
        }
        CURL* easy = transfer->easy.get();
        const bool ready =
            curl_easy_setopt(easy, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Download::on_header) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Download::on_body) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
        if (!ready || curl_multi_add_handle(multi_.get(), easy) != CURLM_OK)
            return fail(NOT_STARTED);
        transfer->attached = true;
        transfer->deadline = SteadyClock::now() + timings_.start_timeout;
        return transfer;
    }

    void detach(Transfer& transfer) {
        if (transfer.attached) curl_multi_remove_handle(multi_.get(), transfer.easy.get());
        transfer.attached = false;
    }

    void fail_transfer(Transfer& transfer, std::string_view message) {
        if (!transfer.error) transfer.error = std::string(message);
        transfer.done = true;
        detach(transfer);
    }

    // False stops the transfer; its error (if any) has been set.
    bool judge_head(Transfer& transfer, const net::ResponseHead& head) {
        transfer.deadline = SteadyClock::now() + timings_.stall_timeout;
        if (transfer.role == Role::probe) {
            if (head.status == net::http_status::PARTIAL_CONTENT) {
                transfer.role = Role::range;
                ranged_ = true;
            } else if (head.status == net::http_status::BAD_REQUEST ||
                       head.status == net::http_status::RANGE_NOT_SATISFIABLE ||
                       head.status == net::http_status::NOT_IMPLEMENTED) {
                transfer.dropped = true;
                return false;
            } else {
                transfer.role = Role::single;
            }
        }
        if (transfer.role == Role::single) {
            if (head.status != net::http_status::OK) {
                transfer.error = unavailable(head.status);
                return false;
            }
            if (head.content_length && *head.content_length != size_) {
                transfer.error = std::string(SIZE_MISMATCH);
                return false;
            }
            return true;
        }
        const ByteRange range = range_of(transfer.index, size_);
        const std::string expected = "bytes " + std::to_string(range.start) + "-" +
                                     std::to_string(range.end) + "/" + std::to_string(size_);
        if (head.status != net::http_status::PARTIAL_CONTENT || !transfer.content_range ||
            transfer.repeated_content_range || !is_visible_ascii(*transfer.content_range) ||
            *transfer.content_range != expected ||
            (head.content_length && *head.content_length != range.length())) {
            transfer.error = std::string(WRONG_RANGE);
            return false;
        }
        if (spare_block_.capacity() >= range.length()) transfer.block = std::move(spare_block_);
        transfer.block.reserve(range.length());
        return true;
    }

    bool take_piece(Transfer& transfer, std::string_view piece) {
        transfer.deadline = SteadyClock::now() + timings_.stall_timeout;
        if (transfer.role == Role::single) {
            transfer.received = saturating_add(transfer.received, piece.size());
            if (transfer.received > size_) {
                transfer.error = std::string(TOO_LONG);
                return false;
            }
            progress_bytes_.store(transfer.received);
            if (std::optional<std::string_view> failure = write_in_order(piece)) {
                transfer.error = std::string(*failure);
                return false;
            }
            return true;
        }
        if (saturating_add(transfer.block.size(), piece.size()) >
            range_of(transfer.index, size_).length()) {
            transfer.error = std::string(TOO_LONG);
            return false;
        }
        transfer.block.append(piece);
        progress_bytes_.fetch_add(piece.size());
        return true;
    }

    // Hashes and writes bytes that come next in file order; the message of a failure.
    std::optional<std::string_view> write_in_order(std::string_view bytes) {
        const std::uint64_t total = saturating_add(written_bytes_, bytes.size());
        if (total > size_) return TOO_LONG;
        written_bytes_ = total;
        // The file hashes what it writes.
        if (!file_.write(bytes)) return WRITE_FAILED;
        return std::nullopt;
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer == nullptr) continue;
            const CURLcode result = message->data.result;
            transfer->done = true;
            detach(*transfer);
            if (transfer->error || transfer->dropped) continue;
            if (result != CURLE_OK) {
                transfer->error = std::string(transfer->head_seen ? BROKEN : NOT_STARTED);
            } else if (!transfer->head_seen) {
                transfer->error = std::string(NOT_STARTED);
            } else if (transfer->role == Role::range &&
                       transfer->block.size() != range_of(transfer->index, size_).length()) {
                transfer->error = std::string(RANGE_SHORT);
            }
        }
    }

    void check_deadlines() {
        const SteadyClock::time_point now = SteadyClock::now();
        const auto check = [&](Transfer& transfer) {
            if (!transfer.done && now >= transfer.deadline) {
                fail_transfer(transfer, transfer.head_seen ? STALLED : NOT_STARTED);
            }
        };
        for (auto& transfer : ranges_) check(*transfer);
        if (single_) check(*single_);
    }

    // Moves the download on after a round of transfers: none while it waits, true when every
    // byte has been taken, or the failure.
    std::optional<Result<bool>> advance() {
        if (single_ && single_->done) {
            std::unique_ptr<Transfer> transfer = std::move(single_);
            if (transfer->dropped) {
                HALVOREN_TRY(start_single());
                return std::nullopt;
            }
            if (transfer->error) return fail(*transfer->error);
            if (transfer->role == Role::single) return true;
            ranges_.push_back(std::move(transfer));  // a probe answered 206 and read in full
        } else if (single_ && ranged_ && single_->head_seen) {
            ranges_.push_back(std::move(single_));  // range 0 goes on reading beside the others
        }
        if (!ranged_) return std::nullopt;

        while (!ranges_.empty() && ranges_.front()->done) {
            std::unique_ptr<Transfer> transfer = std::move(ranges_.front());
            ranges_.pop_front();
            if (transfer->error) return fail(*transfer->error);
            if (std::optional<std::string_view> failure = write_in_order(transfer->block)) {
                return fail(*failure);
            }
            // The next range fills the same memory: no fresh pages to fault in for every block.
            transfer->block.clear();
            spare_block_ = std::move(transfer->block);
            ++taken_;
        }
        while (next_range_ < range_count_ && ranges_.size() < RANGE_CONCURRENCY) {
            ranges_.push_back(HALVOREN_TRY(
                start_request(Role::range, next_range_,
                              "bytes=" + std::to_string(range_of(next_range_, size_).start) + "-" +
                                  std::to_string(range_of(next_range_, size_).end))));
            ++next_range_;
        }
        if (taken_ == range_count_) return true;
        return std::nullopt;
    }

    State& state_;
    std::string_view app_id_;
    std::uint64_t size_;
    const CancelFlag& cancel_;
    const ProgressSink& progress_;
    const DownloadTimings& timings_;
    PackageFile& file_;
    std::string url_;
    std::unique_ptr<CURLM, MultiCleanup> multi_;

    std::atomic<std::uint64_t> progress_bytes_{0};
    std::uint64_t written_bytes_ = 0;
    bool ranged_ = false;
    std::unique_ptr<Transfer> single_;              // the single request, or the probe until judged
    std::deque<std::unique_ptr<Transfer>> ranges_;  // outstanding ranges in index order
    std::string spare_block_;                       // the memory of the last block written
    std::uint64_t range_count_;
    std::uint64_t next_range_ = 1;
    std::uint64_t taken_ = 0;
};

}  // namespace

Result<void> download_and_verify(State& state, std::string_view app_id, const Package& package,
                                 const std::filesystem::path& path, const CancelFlag& cancel,
                                 const ProgressSink& progress, const DownloadOptions& options) {
    const ReleasePublicKey key =
        HALVOREN_TRY(load_release_public_key(state.config.release_public_key));
    const ReleaseSignature signature = HALVOREN_TRY(parse_signature(package.signature));
    auto opened = SignatureVerifier::open(key, signature);
    if (!opened) return fail(NOT_COMPATIBLE);
    SignatureVerifier verifier = std::move(*opened);
    const Url url = HALVOREN_TRY(parse_https_url(package.url));

    // The name is fresh for every download; an existing file is never reused or truncated.
    os::FileOps& ops = options.file_ops != nullptr ? *options.file_ops : os::system_file_ops();
    const std::optional<os::FileHandle> handle = ops.create_new(path);
    if (!handle) return fail(CANNOT_CREATE);
    PackageFile file(ops, *handle, verifier);

    progress(InstallationProgress{.app_id = std::string(app_id),
                                  .phase = "downloading",
                                  .received = 0,
                                  .total = package.size,
                                  .message = std::string(FIRST_MESSAGE),
                                  .cancellable = true});

    std::uint64_t written = 0;
    std::optional<std::string> digest;
    {
        Download download(state, app_id, package, cancel, progress, options.timings, file,
                          url.href());
        HALVOREN_TRY(download.run());
        written = download.written_bytes();
    }
    digest = file.sha256_hex();
    file.close();

    progress(InstallationProgress{.app_id = std::string(app_id),
                                  .phase = "verifying",
                                  .received = written,
                                  .total = package.size,
                                  .message = std::string(VERIFYING_MESSAGE),
                                  .cancellable = true});
    if (written != package.size || !digest || *digest != ascii::lower(package.sha256)) {
        return fail(INTEGRITY);
    }
    return signature_not_authentic_error(verifier.finish());
}

}  // namespace halvoren
