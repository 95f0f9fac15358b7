#include "host/worker_pool.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace halvoren {

WorkerPool::WorkerPool() : WorkerPool(std::thread::hardware_concurrency()) {}

WorkerPool::WorkerPool(std::size_t workers) {
    // hardware_concurrency() is 0 when the system does not say.
    workers = std::max<std::size_t>(workers, 1);
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

// Keeps the pool from going away while a `later` poster exists.
struct WorkerPool::Hold {
    explicit Hold(WorkerPool& owner) : pool(owner) {
        std::lock_guard lock(pool.mutex_);
        ++pool.holds_;
    }
    ~Hold() {
        {
            std::lock_guard lock(pool.mutex_);
            --pool.holds_;
        }
        pool.wake_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    WorkerPool& pool;
};

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

bool WorkerPool::post(std::function<void()> task) { return enqueue(std::move(task), false); }

std::function<void(std::function<void()>)> WorkerPool::later() {
    return [hold = std::make_shared<Hold>(*this)](std::function<void()> task) {
        hold->pool.enqueue(std::move(task), true);
    };
}

bool WorkerPool::enqueue(std::function<void()> task, bool held) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !held) {
            return false;  // `task` dies with this call, outside the lock
        }
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return (stopping_ && holds_ == 0) || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopping, nothing left to run and nothing more to come
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Tasks answer their own failures; one that throws anyway must not end the worker.
        }
        // Destroyed here, outside the lock: what it captured may answer a call or post again.
        task = nullptr;
    }
}

}  // namespace halvoren
