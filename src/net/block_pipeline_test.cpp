/*
 * Drives BlockPipeline with hand-made stages on real threads and checks what its users rely on.
 * The first two tests push blocks, close the pipeline and then ask wait_done for the outcome: true
 * after a full run, false once a stage has failed. The last test never closes it, but stops and
 * destroys it while a block is still being taken. Objects the stage callbacks capture are declared
 * before the pipeline, so they outlive its threads.
 */
#include "net/block_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace halvoren::net {
namespace {

using namespace std::chrono_literals;

// Each stage records what it took; the slow one holds the producer back.
struct Recorder {
    // Guards both fields while the stages run. The tests read them without it only after wait_done
    // has reported the end.
    std::mutex mutex;
    std::vector<std::string> taken;
    int finished = 0;

    PipelineStage stage(std::chrono::milliseconds delay = 0ms) {
        return {.take =
                    [this, delay](std::string_view bytes) {
                        // Sleeping before the lock keeps the test thread free to read the list,
                        // and the block counts as not yet taken for the whole delay.
                        std::this_thread::sleep_for(delay);
                        std::lock_guard lock(mutex);
                        taken.emplace_back(bytes);
                        return true;
                    },
                .finish =
                    [this] {
                        std::lock_guard lock(mutex);
                        ++finished;
                        return true;
                    }};
    }
};

TEST(BlockPipeline, EveryStageTakesEveryBlockInOrderWithinTheBoundThenFinishesOnce) {
    Recorder fast;
    Recorder slow;
    std::atomic<int> wakes{0};
    constexpr std::size_t CAPACITY = 2;
    // At 5 ms or more a block, the slow stage needs at least 200 ms for the 40 blocks, so the
    // producer runs into the bound.
    BlockPipeline pipeline(CAPACITY, {fast.stage(), slow.stage(5ms)}, [&] { ++wakes; });
    ASSERT_TRUE(pipeline.started());

    std::vector<std::string> blocks;
    std::size_t most_ahead = 0;
    for (int i = 0; i < 40; ++i) {
        // The number makes each block unique, so a lost, repeated or swapped one breaks the
        // comparison: 8 gives "ii8", 27 gives "bbbbbbb27".
        blocks.push_back(
            std::string(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26)) +
            std::to_string(i));
        ASSERT_TRUE(pipeline.push(blocks.back()));
        // Released before the next push. Held across it, the slow stage could not record its block
        // and a push waiting for room would never return.
        std::lock_guard lock(slow.mutex);
        // Blocks pushed but not yet taken by the slow stage: never more than the pipeline holds.
        most_ahead = std::max(most_ahead, blocks.size() - slow.taken.size());
    }
    EXPECT_LE(most_ahead, CAPACITY + 1);  // the one it is taking counts until it returns
    EXPECT_EQ(pipeline.wait_done(10ms), std::nullopt);  // not closed: it waits for more
    pipeline.close();
    EXPECT_EQ(pipeline.wait_done(10s), std::optional(true));

    EXPECT_EQ(fast.taken, blocks);
    EXPECT_EQ(slow.taken, blocks);
    EXPECT_EQ(fast.finished, 1);
    EXPECT_EQ(slow.finished, 1);
    EXPECT_GT(wakes.load(), 0);
}

TEST(BlockPipeline, AFailedStageStopsTheOthersAndRefusesMoreBlocks) {
    struct Case {
        const char* name;
        bool fail_take;
        bool throws;  // fails by throwing, which must not leave the stage's thread
    };
    for (const Case c : {Case{"take", true, false}, Case{"finish", false, false},
                         Case{"take throws", true, true}, Case{"finish throws", false, true}}) {
        SCOPED_TRACE(c.name);
        Recorder other;
        std::atomic<int> taken{0};
        const auto fail = [&] {
            if (c.throws) throw std::bad_alloc();
            return false;
        };
        PipelineStage failing{.take =
                                  [&](std::string_view) {
                                      // Two blocks succeed and the third fails, so the failure
                                      // comes in mid-stream. The finish cases skip the count and
                                      // take everything.
                                      if (c.fail_take && ++taken == 3) return fail();
                                      return true;
                                  },
                              .finish = [&] { return fail(); }};
        BlockPipeline pipeline(2, {other.stage(), failing});
        int pushed = 0;
        while (pushed < 100 && pipeline.push("block")) ++pushed;
        pipeline.close();
        EXPECT_EQ(pipeline.wait_done(10s), std::optional(false));
        EXPECT_TRUE(pipeline.failed());
        EXPECT_FALSE(pipeline.push("late"));
        // When only finish fails, all 100 blocks may go in and the other stage may finish first,
        // so neither is checked.
        if (c.fail_take) {
            EXPECT_LT(pushed, 100);
            EXPECT_EQ(other.finished, 0);
        }
    }
}

TEST(BlockPipeline, DroppedWhileAStageIsBusyItWaitsForItAndDropsTheRest) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<int> taken{0};
    std::atomic<bool> finished{false};
    std::thread releaser;
    {
        // Room for three lets all the pushes return although the stage is held on the first block.
        BlockPipeline pipeline(3, {{.take =
                                        [&](std::string_view) {
                                            std::unique_lock lock(mutex);
                                            entered = true;
                                            changed.notify_all();
                                            // The wait gives up the mutex, which lets the test see
                                            // the entry and the releaser set its flag.
                                            changed.wait(lock, [&] { return released; });
                                            ++taken;
                                            return true;
                                        },
                                    .finish =
                                        [&] {
                                            finished = true;
                                            return true;
                                        }}});
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pipeline.push("x"));
        {
            std::unique_lock lock(mutex);
            // Without this wait the stop could come before any block was taken, and the count
            // below would be 0.
            changed.wait(lock, [&] { return entered; });
        }
        // The stop the drop begins with, then the busy stage let go while the drop waits for it.
        pipeline.stop();
        // Started only after the stop, since a stage let go earlier could move on to the second
        // block. It is joined outside the scope because the pipeline's destructor needs it
        // running.
        releaser = std::thread([&] {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        });
    }
    releaser.join();
    // Of three blocks, the one in hand is completed and the two queued are dropped.
    EXPECT_EQ(taken.load(), 1);
    EXPECT_FALSE(finished.load());
}

}  // namespace
}  // namespace halvoren::net
