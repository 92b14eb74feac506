#include "util/threads.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <system_error>
#include <utility>

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

// Tells the core that this is a busy-wait loop (saves power, frees the sibling hyper-thread).
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Sleeps while `word` holds `expected`, for at most `timeout`; may return early for any reason.
void futex_wait(std::atomic<int>& word, int expected, Clock::duration timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec ts{static_cast<std::time_t>(ns / 1'000'000'000),
                static_cast<long>(ns % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr,
            0);
}

void futex_wake(std::atomic<int>& word) {
    syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

constexpr int kNothing = 0;  // no task yet
constexpr int kTask = 1;     // Worker::task holds the next task
constexpr int kStop = 2;     // the pool stops

// Watches for `ready()` for at most `span`; true as soon as it holds. The first rounds spin with
// the pause instruction, so that what comes at once is seen without a system call; after them
// each round yields the processor, so that a longer watch does not keep from running a thread
// that is runnable on this same processor (often the very thread that is awaited).
template <class Ready>
bool watch(std::chrono::microseconds span, Ready ready) {
    if (span.count() <= 0) return false;
    constexpr unsigned kPauses = 64;
    const auto until = Clock::now() + span;
    for (unsigned i = 0;; ++i) {
        if (ready()) return true;
        if (i < kPauses) {
            relax();
            if (i % 16 != 15) continue;
        } else {
            std::this_thread::yield();
        }
        if (Clock::now() >= until) return ready();
    }
}

}  // namespace

struct ThreadPool::Worker {
    std::size_t index = 0;
    std::thread thread;
    // kNothing while the worker is idle; kTask or kStop, stored (under mutex_) by the thread that
    // takes the worker off the idle list. The worker resets it to kNothing, under mutex_, before
    // it puts itself back on the list, so at most one hand-over is pending at a time. The
    // futex word on which the worker sleeps.
    std::atomic<int> signal{kNothing};
    // The worker is in (or about to enter) its futex wait: whoever sets `signal` must wake it.
    std::atomic<bool> sleeping{false};
    // Written under mutex_ before signal becomes kTask; read by the worker after it saw kTask.
    // Nobody else touches it until the worker is idle again.
    Task task;
};

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
    if (options_.max_threads == 0) options_.max_threads = 1;
    if (options_.spin.count() < 0) options_.spin = {};
}

ThreadPool::~ThreadPool() {
    shutdown();
}

void ThreadPool::wake(Worker& w) {
    // Pairs with await(): either the worker sees the signal before it sleeps, or this sees that
    // it sleeps (both sides use sequentially consistent accesses).
    if (w.sleeping.load(std::memory_order_seq_cst)) futex_wake(w.signal);
}

bool ThreadPool::submit(Task task) {
    std::vector<std::shared_ptr<Worker>> finished;
    std::shared_ptr<Worker> handed;
    bool taken = true;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        for (std::size_t index : exited_) {
            auto it = workers_.find(index);
            if (it != workers_.end()) {
                finished.push_back(std::move(it->second));
                workers_.erase(it);
            }
        }
        exited_.clear();
        if (!idle_.empty()) {
            handed = std::move(idle_.back());
            idle_.pop_back();
            handed->task = std::move(task);
            handed->signal.store(kTask, std::memory_order_seq_cst);
        } else if (alive_ < options_.max_threads) {
            // The worker is in the table before its thread starts, and the task moves to it only
            // then: memory that runs out on the way leaves the task with the caller.
            std::shared_ptr<Worker> w;
            bool started = false;
            try {
                w = std::make_shared<Worker>();
                w->index = next_index_;
                w->signal.store(kTask, std::memory_order_relaxed);
                const auto it = workers_.emplace(w->index, w).first;
                ++next_index_;
                w->task = std::move(task);
                try {
                    w->thread = std::thread([this, w] { run(w); });
                    started = true;
                } catch (...) {
                    task = std::move(w->task);
                    workers_.erase(it);
                    throw;
                }
                ++alive_;
            } catch (const std::system_error&) {
            } catch (const std::bad_alloc&) {
            }
            if (!started) {
                // No new thread now: the task waits for a running one, if any.
                if (alive_ > 0)
                    queue_.push_back(std::move(task));
                else
                    taken = false;
            }
        } else {
            queue_.push_back(std::move(task));
        }
    }
    if (handed) wake(*handed);
    for (auto& w : finished) w->thread.join();
    return taken;
}

int ThreadPool::await(Worker& w) {
    int seen = kNothing;
    if (watch(options_.spin, [&] {
            seen = w.signal.load(std::memory_order_acquire);
            return seen != kNothing;
        }))
        return seen;
    const auto until = Clock::now() + options_.keep_alive;
    for (;;) {
        w.sleeping.store(true, std::memory_order_seq_cst);
        int s = w.signal.load(std::memory_order_seq_cst);
        if (s == kNothing) {
            const auto left = until - Clock::now();
            if (left > Clock::duration::zero()) futex_wait(w.signal, kNothing, left);
            s = w.signal.load(std::memory_order_acquire);
        }
        if (s == kNothing && Clock::now() >= until) {
            std::lock_guard lock(mutex_);
            // A submit may have taken this worker off the idle list meanwhile.
            s = w.signal.load(std::memory_order_acquire);
            if (s == kNothing) {
                std::erase_if(idle_, [&](const auto& p) { return p.get() == &w; });
                exited_.push_back(w.index);
                --alive_;
                return kNothing;
            }
        }
        if (s != kNothing) {
            w.sleeping.store(false, std::memory_order_relaxed);
            return s;
        }
        // Woken early without a signal (a late wake-up meant for an earlier wait): sleep again.
    }
}

void ThreadPool::run(const std::shared_ptr<Worker>& self) {
    Worker& w = *self;
    // Named without the heap: a thread started while memory runs short must not end the process.
    char name[16];
    std::snprintf(name, sizeof name, "%.12s-%zu", options_.name.c_str(),
                  static_cast<std::size_t>(w.index % 100));
    pthread_setname_np(pthread_self(), name);
    auto execute = [](Task& task) {
        try {
            task();
        } catch (...) {
            // A task reports its own failures; anything escaping it is dropped here so that the
            // thread survives.
        }
        task = nullptr;
    };
    for (;;) {
        const int s = await(w);
        if (s == kNothing) return;  // the keep-alive ran out; await has taken w off the pool
        if (s == kStop) break;
        Task task = std::move(w.task);
        w.task = nullptr;
        execute(task);
        std::unique_lock lock(mutex_);
        while (!queue_.empty()) {
            task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            execute(task);
            lock.lock();
        }
        if (stopping_) {
            --alive_;
            return;
        }
        w.signal.store(kNothing, std::memory_order_relaxed);
        idle_.push_back(self);
    }
    std::lock_guard lock(mutex_);
    --alive_;
}

void ThreadPool::shutdown() {
    std::map<std::size_t, std::shared_ptr<Worker>> workers;
    std::vector<std::shared_ptr<Worker>> idle;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Idle threads stop now. Busy ones first run what is queued (nothing is queued while a
        // thread is idle) and stop when they see stopping_.
        idle.swap(idle_);
        for (auto& w : idle) w->signal.store(kStop, std::memory_order_seq_cst);
        workers.swap(workers_);
        exited_.clear();
    }
    for (auto& w : idle) wake(*w);
    for (auto& [index, w] : workers) {
        if (!w->thread.joinable()) continue;
        if (w->thread.get_id() != std::this_thread::get_id())
            w->thread.join();
        else
            w->thread.detach();
    }
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

// ---- Mutex -----------------------------------------------------------------------------------

void Mutex::lock() {
    int c = kFree;
    if (state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire)) return;
    if (watch(spin_, [&] {
            c = kFree;
            return state_.load(std::memory_order_relaxed) == kFree &&
                   state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire);
        }))
        return;
    // Sleep until the holder lets go. The state stays kContended while anybody may sleep, so that
    // unlock() wakes one; a thread that takes the lock from here on takes it as kContended too,
    // which at worst costs one wake-up that finds nobody.
    c = state_.exchange(kContended, std::memory_order_acquire);
    while (c != kFree) {
        futex_wait(state_, kContended, std::chrono::hours(24));
        c = state_.exchange(kContended, std::memory_order_acquire);
    }
}

bool Mutex::try_lock() {
    int c = kFree;
    return state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire);
}

void Mutex::unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) futex_wake(state_);
}

}  // namespace util
