// Blocks of a file handed, in file order, to stages that each run on a thread of their own: every
// stage sees every block, in the order given, while the producer goes on with the next ones. A
// block stays in the pipeline until the last stage is done with it, and the pipeline holds at
// most `capacity` blocks, so the producer is held back when the stages fall behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvoren::net {

struct PipelineStage {
    // Takes the next block; false, or an exception, fails the pipeline.
    std::function<bool(std::string_view)> take;
    // Runs once after the last block, when the input was closed; false, or an exception, fails
    // the pipeline.
    std::function<bool()> finish;
};

class BlockPipeline {
public:
    // `on_room` is called on a stage's thread whenever a block leaves the pipeline or the
    // pipeline ends, for a producer that waits elsewhere. The memory of up to `spares` blocks
    // that have left is kept for take_spare (at least `capacity`).
    BlockPipeline(std::size_t capacity, std::vector<PipelineStage> stages,
                  std::function<void()> on_room = {}, std::size_t spares = 0);
    // Abandons the blocks not yet taken and waits for the stages to return.
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // False when no thread could be started; nothing else works then.
    bool started() const { return started_; }

    bool has_room() const;
    // How many more blocks it takes now; none once it has failed or stopped.
    std::size_t room() const;
    // Waits at most `timeout` for room, a failure or a stop; whether there is room.
    bool wait_for_room(std::chrono::milliseconds timeout);
    // Adds the next block, waiting for room; false once the pipeline has failed or stopped.
    bool push(std::string block);
    // No more blocks: each stage finishes once it has taken every block.
    void close();
    // Waits at most `timeout` for every stage to finish: none while they run, else whether all
    // of them succeeded.
    std::optional<bool> wait_done(std::chrono::milliseconds timeout);
    bool failed() const;
    // Stops the stages after the block each is taking; the rest is dropped.
    void stop();
    // The memory of a block that has left the pipeline, emptied, for the producer to fill
    // again; an empty string when there is none.
    std::string take_spare();

private:
    struct Entry {
        std::string bytes;
        std::size_t pending;  // stages that have yet to take it
    };

    void run(std::size_t stage);
    void room_made();

    std::size_t capacity_;
    std::size_t most_spares_;
    std::vector<PipelineStage> stages_;
    std::function<void()> on_room_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> blocks_;
    std::uint64_t first_sequence_ = 0;  // the sequence number of blocks_.front()
    std::vector<std::uint64_t> next_;   // per stage, the sequence number it takes next
    std::vector<std::string> spares_;
    std::size_t finished_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace halvoren::net
