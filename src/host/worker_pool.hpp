// The shells' asynchronous runtime: a fixed set of worker threads over one task queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvoren {

class WorkerPool {
public:
    // One worker per logical processor, at least one.
    WorkerPool();
    // `workers` threads, at least one.
    explicit WorkerPool(std::size_t workers);

    // Stops accepting tasks, waits until every `later` poster is gone, runs every task already
    // queued to its end, then joins the workers. A task posted meanwhile (by a running task) is
    // refused like any post after that point; one posted through a `later` poster is run.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task` for the next free worker. False once the pool stops: the task is then
    // destroyed without running (a reply it holds rejects its call). Callable from any thread.
    // A task that throws is dropped; the worker goes on with the next.
    bool post(std::function<void()> task);

    // A poster for work that comes back later from another thread, an installer's exit say: while
    // a copy of it exists the pool does not go away, and its posts are always run. Callable from
    // any thread.
    std::function<void(std::function<void()>)> later();

    std::size_t size() const { return workers_.size(); }

private:
    struct Hold;
    void work();
    // Queues `task`; while stopping only a `held` one (posted through a `later` poster).
    bool enqueue(std::function<void()> task, bool held);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t holds_ = 0;  // `later` posters alive
    std::vector<std::thread> workers_;
};

}  // namespace halvoren
