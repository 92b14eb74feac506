#pragma once
// Worker threads for work that must never run on the GTK thread.
//
// ThreadPool runs queued tasks on a set of threads that grows on demand up to a limit and shrinks
// again when threads stay idle. The program keeps two of them: a small executor for short command
// work, and the blocking pool for work that may wait on SQLite, files or the network.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace util {

using Task = std::move_only_function<void()>;

class ThreadPool {
  public:
    struct Options {
        std::string name;             // thread name prefix (at most 15 bytes are kept)
        std::size_t max_threads = 4;  // at least 1
        std::chrono::milliseconds keep_alive{10'000};  // an idle thread ends after this long
    };

    explicit ThreadPool(Options options);
    // Stops accepting tasks, runs every task already queued, and joins every thread.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task`. A thread is started when none is idle and the limit allows it. Returns false
    // (the task is dropped) once shutdown has begun, or when no thread exists and none can be
    // started. A task that throws is caught and forgotten: the thread goes on with the next one.
    bool submit(Task task);

    // Same as the destructor, callable earlier; later submit() calls return false.
    void shutdown();

    // Threads alive now (for tests and diagnostics).
    std::size_t threads() const;

  private:
    void worker(std::size_t index);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::map<std::size_t, std::thread> threads_;  // by index; joined at shutdown
    std::vector<std::size_t> exited_;             // ended by keep-alive, joined at the next submit
    std::size_t alive_ = 0;
    std::size_t idle_ = 0;
    std::size_t next_index_ = 0;
    bool stopping_ = false;
};

}  // namespace util
