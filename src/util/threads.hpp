#pragma once
// Worker threads for work that must never run on the GTK thread.
//
// ThreadPool runs tasks on a set of threads that grows on demand up to a limit and shrinks again
// when threads stay idle. The program keeps two of them: a small executor for short command work,
// and the blocking pool for work that may wait on SQLite, files or the network.
//
// A task goes straight to one idle thread, the one that became idle last; only when no thread is
// idle and none can be started does it wait in a queue, which busy threads empty before they go
// idle. A thread that has just become idle first watches for a task for a short while (`spin`)
// before it goes to sleep: waking a sleeping thread costs tens of microseconds, far more than the
// short data calls it would run, and calls tend to come in bursts. The watch is bounded, so an
// idle program sleeps.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
        // How long a thread that has just become idle watches for its next task before it
        // sleeps (0: it sleeps at once).
        std::chrono::microseconds spin{50};
    };

    explicit ThreadPool(Options options);
    // Stops accepting tasks, runs every task already queued, and joins every thread.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Hands `task` to an idle thread, or to a new one when none is idle and the limit allows it,
    // or else queues it for the first thread that finishes. Returns false (the task is dropped)
    // once shutdown has begun, or when no thread exists and none can be started. A task that
    // throws is caught and forgotten: the thread goes on with the next one.
    bool submit(Task task);

    // Same as the destructor, callable earlier; later submit() calls return false.
    void shutdown();

    // Threads alive now (for tests and diagnostics).
    std::size_t threads() const;

  private:
    struct Worker;

    void run(const std::shared_ptr<Worker>& self);
    // Waits for the next signal of `w` (see Worker::signal); 0 when the keep-alive ran out, in
    // which case `w` has left the pool.
    int await(Worker& w);
    // Wakes `w` for its signal, if it sleeps.
    static void wake(Worker& w);

    Options options_;
    mutable std::mutex mutex_;
    std::deque<Task> queue_;                                  // tasks that found no idle thread
    std::vector<std::shared_ptr<Worker>> idle_;               // idle threads, the latest last
    std::map<std::size_t, std::shared_ptr<Worker>> workers_;  // by index; joined at shutdown
    std::vector<std::size_t> exited_;  // ended by keep-alive, joined at the next submit
    std::size_t alive_ = 0;
    std::size_t next_index_ = 0;
    bool stopping_ = false;
};

// A mutex for a lock that is held for tens of microseconds at a time and wanted by several
// threads at once, such as the one over the database connection. A thread that finds it held
// first watches for its release for a short while (`spin`) and only then sleeps: a lock let go
// to a sleeping thread stays unused for the whole of that thread's wake-up, and under load those
// wake-ups, not the work under the lock, would set the pace. Not fair: a watching thread may
// take the lock before one that sleeps. Meets the Lockable requirements (std::lock_guard,
// std::unique_lock).
class Mutex {
  public:
    explicit Mutex(std::chrono::microseconds spin = std::chrono::microseconds{100}) : spin_(spin) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

  private:
    static constexpr int kFree = 0, kHeld = 1, kContended = 2;  // kContended: someone may sleep
    std::atomic<int> state_{kFree};
    std::chrono::microseconds spin_;
};

}  // namespace util
