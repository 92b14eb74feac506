#include "util/threads.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

namespace util {

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
    if (options_.max_threads == 0) options_.max_threads = 1;
}

ThreadPool::~ThreadPool() {
    shutdown();
}

bool ThreadPool::submit(Task task) {
    std::vector<std::thread> finished;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        for (std::size_t index : exited_) {
            auto it = threads_.find(index);
            if (it != threads_.end()) {
                finished.push_back(std::move(it->second));
                threads_.erase(it);
            }
        }
        exited_.clear();
        queue_.push_back(std::move(task));
        queued = true;
        if (idle_ < queue_.size() && alive_ < options_.max_threads) {
            std::size_t index = next_index_++;
            try {
                threads_.emplace(index, std::thread([this, index] { worker(index); }));
                ++alive_;
            } catch (const std::system_error&) {
                // No new thread now: the queued task waits for a running one, if any.
                if (alive_ == 0) {
                    queue_.pop_back();
                    queued = false;
                }
            }
        }
    }
    if (queued) wake_.notify_one();
    for (auto& t : finished) t.join();
    return queued;
}

void ThreadPool::worker(std::size_t index) {
    std::string name = options_.name.substr(0, 12) + "-" + std::to_string(index % 100);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woken = wake_.wait_for(lock, options_.keep_alive,
                                        [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woken) {
                exited_.push_back(index);
                break;
            }
            continue;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task reports its own failures; anything escaping it is dropped here so that the
            // thread survives.
        }
        task = nullptr;
        lock.lock();
    }
    --alive_;
}

void ThreadPool::shutdown() {
    std::map<std::size_t, std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Threads finish the queue before they see that the pool stops; join until none is left
    // (none can be added once stopping_ is set).
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
        exited_.clear();
    }
    for (auto& [index, t] : threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
    }
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

}  // namespace util
