// The launcher's package download: one GET, or a probe request and then 4 MiB ranges with up to
// four requests at once, into a file the caller has created. The probe's answer is read on the
// downloading thread, the other ranges each on a range reader's thread, so that receiving and
// decrypting them runs on several cores. Blocks are committed in file order through a small
// queue to stages on threads of their own (the caller's digest, SHA-256, the write, the digests
// of pieces), so the sockets are read while earlier blocks are hashed and written; write-back to
// the disk starts during the download, on a thread of its own. A ticker
// watches the cancel flag and reports progress through the whole download, the final flush
// included: the downloading thread never waits for a stage (a single answer is paused while the
// queue is full), and the write stage looks at the flag between its system calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "os/digest.hpp"
#include "os/files.hpp"
#include "os/pinned_file.hpp"

namespace halvoren::net {

// Packages of at least this size are fetched in ranges, after a probe request for the first.
inline constexpr std::uint64_t RANGED_DOWNLOAD_THRESHOLD = 16 * 1024 * 1024;
inline constexpr std::uint64_t RANGE_SIZE = 4 * 1024 * 1024;
inline constexpr std::size_t RANGE_CONCURRENCY = 4;
inline constexpr std::size_t DOWNLOAD_WRITE_BUFFER = 1024 * 1024;
// The most bytes one write call is given. The write stage looks for a stop between calls; and a
// larger call lets the system cache the file in larger pages, fresh from free memory, which on a
// virtual machine that hands free memory back to its host costs a fault on the host for each
// (512 MiB took 2 to 3 s of system time in 1 MiB calls there, 0.2 s in 64 KiB calls).
inline constexpr std::size_t WRITE_CALL = 64 * 1024;
// Blocks waiting for, or in, the digest and write stages.
inline constexpr std::size_t COMMIT_QUEUE_BLOCKS = 2;
// Write-back to the disk is started each time this much more has been written.
inline constexpr std::uint64_t WRITE_BACK_STEP = 8 * 1024 * 1024;
// The written file is also digested in pieces of this size, so that reading it back to check it
// can run on several threads.
inline constexpr std::uint64_t CHECK_PIECE = 32 * 1024 * 1024;

// The waits of a download; tests shorten them.
struct DownloadTimings {
    std::chrono::milliseconds start_timeout{45'000};  // for the answer head of any request
    std::chrono::milliseconds stall_timeout{45'000};  // for the next piece of any body
    std::chrono::milliseconds progress_period{200};   // the ticker that watches the cancel flag
    std::chrono::milliseconds event_spacing{1'000};   // between two periodic progress events
};

enum class DownloadFailure {
    not_started,    // a request could not be sent, or its head did not come in time
    unavailable,    // the answer judged as a single download has a refused status
    size_mismatch,  // it announces a length other than the expected size
    wrong_range,    // a range answer is not the range asked for
    stalled,        // no piece of a body came in time
    broken,         // reading a body failed
    too_long,       // more bytes than the expected size, the range length or the limit
    range_short,    // a range body ended early
    write_failed,   // a write failed or took nothing
    finish_failed,  // the final flush failed
    cancelled,      // a tick found the cancel flag set
};

struct DownloadError {
    DownloadFailure failure;
    long status = 0;  // for unavailable
};

struct DownloadJob {
    std::string url{};  // an accepted https address
    // The exact size when known: ranges from RANGED_DOWNLOAD_THRESHOLD on, and an announced
    // length must equal it. Unknown, one request whose body may reach `limit`.
    std::optional<std::uint64_t> size{};
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Status 200 only, or any 2xx.
    bool any_success_status = false;
    const std::atomic<bool>* cancel = nullptr;
    DownloadTimings timings{};

    // On the downloading thread: the single answer's head once accepted, each body piece as it
    // arrives (a range's on the thread that reads it), and each tick of the ticker that found no
    // cancel (its time, the bytes arrived).
    std::function<void(const ResponseHead&)> on_started{};
    std::function<void(std::size_t)> on_piece{};
    std::function<void(std::chrono::steady_clock::time_point, std::uint64_t)> on_tick{};
    // On a stage thread of its own: every byte written, in file order.
    std::function<void(std::string_view)> digest{};
    // The ticker's and the deadlines' clock, read on every thread that reads an answer; the
    // steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now{};
};

struct DownloadedFile {
    std::uint64_t written = 0;
    os::Sha256::Digest sha256{};
    std::vector<os::Sha256::Digest> piece_digests{};  // of each CHECK_PIECE, the last one shorter
};

// Downloads into `file`, which this closes in every outcome (on failure without writing out what
// was still buffered). On success every byte has been written and flushed to the disk. Nothing
// thrown on any of its threads or callbacks escapes: it ends the download with the failure of
// that side (a stage's with write_failed or finish_failed, a body's with broken), and every
// thread has ended when this returns.
std::expected<DownloadedFile, DownloadError> download_to_file(const HttpClient& client,
                                                              os::FileOps& ops, os::FileHandle file,
                                                              const DownloadJob& job);

// Opens the downloaded file again, held as the system allows (os::PinnedFile, for `use`), and
// reads it through that handle, on several threads, to check that it holds exactly the bytes
// that were written: whatever changed it before the pin is caught here, and nothing can change
// what the handle reads after (see os::PinUse). None when it cannot be opened, or its bytes
// differ.
std::optional<os::PinnedFile> pin_downloaded_file(const std::filesystem::path& path,
                                                  const DownloadedFile& written,
                                                  os::PinUse use = os::PinUse::read);

}  // namespace halvoren::net
