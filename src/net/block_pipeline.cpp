/*
 * Feeds one queue of blocks to several stage threads under a single mutex and one condition
 * variable. push adds a block, each thread in run takes it with the lock released, and the last
 * stage to finish with it frees it, keeps its buffer for take_spare and wakes the producer. Stages
 * find blocks by sequence number, because positions in the queue shift as blocks leave. A failure
 * or a stop sets a flag that ends every wait.
 */
#include "net/block_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace halvoren::net {

// A capacity of 0 becomes 1, since push could otherwise never find room. `next_` is sized from
// `stages_`, which is declared before it and so is already filled.
BlockPipeline::BlockPipeline(std::size_t capacity, std::vector<PipelineStage> stages,
                             std::function<void()> on_room, std::size_t spares)
    : capacity_(capacity == 0 ? 1 : capacity),
      most_spares_(std::max(spares, capacity_)),
      stages_(std::move(stages)),
      on_room_(std::move(on_room)),
      next_(stages_.size(), 0) {
    try {
        spares_.reserve(most_spares_);  // filled under the lock, where nothing may throw
        threads_.reserve(stages_.size());
        for (std::size_t stage = 0; stage < stages_.size(); ++stage) {
            threads_.emplace_back([this, stage] { run(stage); });
        }
        started_ = true;
    } catch (...) {
        // No thread or no memory: the threads already running end at once.
        stop();
        // A thread still joinable when destroyed would end the process. `stopped_` stays set, so
        // push and the room checks then refuse.
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }
}

BlockPipeline::~BlockPipeline() {
    // Must come before the joins: a stage waiting for a block would otherwise never return.
    stop();
    for (std::thread& thread : threads_) thread.join();
}

bool BlockPipeline::has_room() const {
    std::lock_guard lock(mutex_);
    return blocks_.size() < capacity_ && !failed_ && !stopped_;
}

// With one producer the number can only grow until its next push, unless the pipeline fails or
// stops.
std::size_t BlockPipeline::room() const {
    std::lock_guard lock(mutex_);
    return failed_ || stopped_ ? 0 : capacity_ - blocks_.size();
}

bool BlockPipeline::wait_for_room(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout,
                      [&] { return blocks_.size() < capacity_ || failed_ || stopped_; });
    return blocks_.size() < capacity_ && !failed_ && !stopped_;
}

bool BlockPipeline::push(std::string block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocks_.size() < capacity_ || failed_ || stopped_; });
    if (failed_ || stopped_ || !started_) return false;
    // `pending` starts at the number of stages, and each lowers it by one after its take.
    blocks_.push_back(Entry{std::move(block), stages_.size()});
    // Stages, producer and wait_done share this variable, so waking just one could wake the wrong
    // one.
    changed_.notify_all();
    return true;
}

void BlockPipeline::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<bool> BlockPipeline::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(
        lock, timeout, [&] { return finished_ == stages_.size() || failed_ || stopped_; });
    if (!ended) return std::nullopt;
    // A stop counts as no success, even after every stage has finished.
    return !failed_ && !stopped_;
}

bool BlockPipeline::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void BlockPipeline::stop() {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a thread about to wait cannot miss it.
    stopped_ = true;
    changed_.notify_all();
}

std::string BlockPipeline::take_spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
}

namespace {

// A stage that throws fails like one that returns false: the exception must not leave its thread.
template <class Call>
bool guarded(const Call& call) {
    try {
        return call();
    } catch (...) {
        return false;
    }
}

}  // namespace

// Must be called without the lock, since the callback may ask has_room or room, which take it.
void BlockPipeline::room_made() {
    if (!on_room_) return;
    try {
        on_room_();
    } catch (...) {
        // Only a wake-up: the producer also looks on its own.
    }
}

void BlockPipeline::run(std::size_t stage) {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] {
            return stopped_ || failed_ || next_[stage] < first_sequence_ + blocks_.size() ||
                   closed_;
        });
        if (stopped_ || failed_) break;
        // With `first_sequence_` 5 and three blocks, the queue holds 5 to 7, so a stage whose next
        // is 8 has taken them all.
        if (next_[stage] == first_sequence_ + blocks_.size()) {
            // Closed, and every block taken.
            lock.unlock();
            // A stage without `finish` counts as finished well.
            const bool finished =
                !stages_[stage].finish || guarded([&] { return stages_[stage].finish(); });
            lock.lock();
            if (finished) {
                ++finished_;
            } else {
                failed_ = true;
            }
            changed_.notify_all();
            break;
        }
        // A deque keeps its elements in place as others are added or removed at its ends, and
        // this one is not removed before every stage has taken it.
        const std::string& bytes = blocks_[next_[stage] - first_sequence_].bytes;
        lock.unlock();
        const bool taken = guarded([&] { return stages_[stage].take(bytes); });
        lock.lock();
        if (!taken) {
            failed_ = true;
            changed_.notify_all();
            break;
        }
        // The index is worked out again because blocks may have left during the take: block 7 was
        // at 2 while the front was 5, and is at 1 once 5 has gone.
        --blocks_[next_[stage] - first_sequence_].pending;
        ++next_[stage];
        bool freed = false;
        while (!blocks_.empty() && blocks_.front().pending == 0) {
            if (spares_.size() < most_spares_) {
                blocks_.front().bytes.clear();
                // Stays within the reserved size, so it does not allocate.
                spares_.push_back(std::move(blocks_.front().bytes));
            }
            blocks_.pop_front();
            ++first_sequence_;
            freed = true;
        }
        if (freed) {
            changed_.notify_all();
            if (on_room_) {
                lock.unlock();
                room_made();
                lock.lock();
            }
        }
    }
    lock.unlock();
    // Also wakes a producer that waits elsewhere when this stage ends by failure or stop.
    room_made();
}

}  // namespace halvoren::net
