#include "host/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace halvoren {
namespace {

// The limit only keeps a broken pool from hanging the test.
constexpr auto LIMIT = std::chrono::seconds(30);

TEST(WorkerPool, HasOneWorkerPerProcessorAndAtLeastOne) {
    EXPECT_EQ(WorkerPool().size(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(WorkerPool(0).size(), 1u);
    EXPECT_EQ(WorkerPool(3).size(), 3u);
}

TEST(WorkerPool, RunsTasksOnAllWorkersAtOnce) {
    constexpr std::size_t workers = 4;
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t arrived = 0;
    std::set<std::thread::id> threads;
    std::atomic<std::size_t> met{0};
    {
        WorkerPool pool(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            ASSERT_TRUE(pool.post([&] {
                std::unique_lock lock(mutex);
                ++arrived;
                threads.insert(std::this_thread::get_id());
                all_in.notify_all();
                // Only possible when every task runs at the same time.
                if (all_in.wait_for(lock, LIMIT, [&] { return arrived == workers; })) {
                    ++met;
                }
            }));
        }
    }
    EXPECT_EQ(met, workers);
    EXPECT_EQ(threads.size(), workers);
}

TEST(WorkerPool, DestructionRunsWhatIsQueuedAndRefusesNewTasks) {
    auto pool = std::make_unique<WorkerPool>(1);
    WorkerPool* const raw = pool.get();
    constexpr int queued = 50;
    std::atomic<int> ran{0};
    std::atomic<bool> refused_during_drain{false};
    auto sentinel = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = sentinel;

    // The first task keeps the only worker busy until the destructor has begun, which it sees
    // by its own posts being refused.
    ASSERT_TRUE(raw->post([raw] {
        while (raw->post([] {})) {
            std::this_thread::yield();
        }
    }));
    for (int i = 0; i < queued; ++i) {
        ASSERT_TRUE(raw->post([&ran] { ++ran; }));
    }
    ASSERT_TRUE(raw->post([raw, &refused_during_drain, sentinel = std::move(sentinel)]() mutable {
        // Posted while the pool drains: refused and destroyed without running.
        refused_during_drain = !raw->post([owned = std::move(sentinel)] { *owned = 1; });
    }));
    pool.reset();

    EXPECT_EQ(ran, queued);
    EXPECT_TRUE(refused_during_drain);
    EXPECT_TRUE(watch.expired());
}

TEST(WorkerPool, DestructionWaitsForLaterPostersAndRunsTheirWork) {
    auto pool = std::make_unique<WorkerPool>(1);
    WorkerPool* const raw = pool.get();
    std::atomic<bool> ran{false};
    // Another thread, as an installer's exit: it posts once the destructor has begun, which it
    // sees by a plain post being refused, and then lets its poster go.
    std::thread outside([raw, resume = raw->later(), &ran]() mutable {
        while (raw->post([] {})) {
            std::this_thread::yield();
        }
        resume([&ran] { ran = true; });
        resume = nullptr;
    });
    pool.reset();
    EXPECT_TRUE(ran);
    outside.join();
}

TEST(WorkerPool, ThrowingTaskDoesNotStopTheWorker) {
    std::atomic<bool> later_ran{false};
    {
        WorkerPool pool(1);
        pool.post([] { throw std::runtime_error("task failure"); });
        pool.post([&later_ran] { later_ran = true; });
    }
    EXPECT_TRUE(later_ran);
}

}  // namespace
}  // namespace halvoren
