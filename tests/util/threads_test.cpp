#include "util/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(ThreadPool, RunsTasksConcurrentlyUpToItsLimit) {
    util::ThreadPool pool({.name = "t", .max_threads = 3});
    std::atomic<int> running = 0, peak = 0, done = 0;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(pool.submit([&, gate] {
            int now = ++running;
            int p = peak.load();
            while (now > p && !peak.compare_exchange_weak(p, now)) {
            }
            gate.wait();
            --running;
            ++done;
        }));
    }
    // Three tasks block on the gate; the other seven wait in the queue.
    while (peak.load() < 3) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.threads(), 3u);
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(peak.load(), 3);
}

TEST(ThreadPool, ShutdownRunsQueuedTasksThenRefuses) {
    std::atomic<int> done = 0;
    {
        util::ThreadPool pool({.name = "t", .max_threads = 1});
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
        pool.shutdown();
        EXPECT_EQ(done.load(), 50);
        EXPECT_FALSE(pool.submit([&] { ++done; }));
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(ThreadPool, SurvivesThrowingTasks) {
    util::ThreadPool pool({.name = "t", .max_threads = 1});
    std::promise<int> after;
    pool.submit([] { throw std::runtime_error("boom"); });
    pool.submit([&] { after.set_value(7); });
    EXPECT_EQ(after.get_future().get(), 7);
}

TEST(ThreadPool, IdleThreadsEndAfterKeepAliveAndNewOnesStart) {
    util::ThreadPool pool({.name = "t", .max_threads = 2, .keep_alive = 20ms});
    std::promise<void> one;
    pool.submit([&] { one.set_value(); });
    one.get_future().wait();
    for (int i = 0; i < 500 && pool.threads() != 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(pool.threads(), 0u);
    std::promise<void> two;
    EXPECT_TRUE(pool.submit([&] { two.set_value(); }));
    EXPECT_EQ(two.get_future().wait_for(5s), std::future_status::ready);
}

// Many threads submitting at once, to idle threads that watch for work, to sleeping ones, to new
// ones and to the queue: every task runs exactly once and the limit holds.
TEST(ThreadPool, EveryTaskOfConcurrentSubmittersRunsOnce) {
    struct Case {
        std::size_t max_threads;
        std::chrono::microseconds spin;
    };
    for (Case c : {Case{1, 0us}, Case{3, 0us}, Case{3, 50us}, Case{64, 50us}, Case{64, 0us}}) {
        SCOPED_TRACE(testing::Message() << "max " << c.max_threads << " spin " << c.spin.count());
        util::ThreadPool pool({.name = "t", .max_threads = c.max_threads, .spin = c.spin});
        constexpr int kSubmitters = 6, kTasks = 2000;
        std::vector<std::atomic<int>> runs(kSubmitters * kTasks);
        std::atomic<std::size_t> peak = 0;
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kTasks; ++i) {
                    ASSERT_TRUE(pool.submit([&, n = s * kTasks + i] {
                        runs[n].fetch_add(1, std::memory_order_relaxed);
                        std::size_t now = pool.threads(), p = peak.load();
                        while (now > p && !peak.compare_exchange_weak(p, now)) {
                        }
                    }));
                    // Now and then a pause, so that threads also go idle and to sleep.
                    if (i % 500 == 499) std::this_thread::sleep_for(1ms);
                }
            });
        }
        for (auto& t : submitters) t.join();
        pool.shutdown();
        for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
        EXPECT_LE(peak.load(), c.max_threads);
        EXPECT_EQ(pool.threads(), 0u);
    }
}

// A task handed to a thread just as its keep-alive runs out still runs.
TEST(ThreadPool, TaskHandedAsKeepAliveRunsOutRuns) {
    util::ThreadPool pool({.name = "t", .max_threads = 2, .keep_alive = 1ms, .spin = 0us});
    std::atomic<int> done = 0;
    // Pauses around the keep-alive, so that a hand-over may meet a thread whose wait has just
    // ended.
    constexpr int kTasks = 300;
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(pool.submit([&] { ++done; }));
        std::this_thread::sleep_for(std::chrono::microseconds(900 + (i % 5) * 50));
    }
    pool.shutdown();
    EXPECT_EQ(done.load(), kTasks);
}

// Shutdown ends idle threads whether they still watch for work or already sleep; tasks that a
// task submitted all run.
TEST(ThreadPool, ShutdownEndsWatchingAndSleepingThreads) {
    for (auto spin : {0us, std::chrono::microseconds(10'000'000)}) {
        SCOPED_TRACE(spin.count());
        util::ThreadPool pool({.name = "t", .max_threads = 2, .spin = spin});
        std::atomic<int> done = 0;
        std::promise<void> first;
        pool.submit([&] {
            for (int i = 0; i < 10; ++i) pool.submit([&] { ++done; });
            first.set_value();
        });
        first.get_future().wait();
        while (done.load() < 10) std::this_thread::sleep_for(1ms);
        pool.shutdown();
        EXPECT_EQ(pool.threads(), 0u);
        EXPECT_FALSE(pool.submit([&] { ++done; }));
        EXPECT_EQ(done.load(), 10);
    }
}

// util::Mutex excludes: a plain counter raised under it by threads that watch and threads that
// sleep (the holder sometimes keeps it longer than the watch) ends at the exact sum.
TEST(Mutex, ExcludesWatchingAndSleepingWaiters) {
    for (auto spin : {0us, 20us, 100us}) {
        SCOPED_TRACE(spin.count());
        util::Mutex mutex(spin);
        long counter = 0;
        constexpr int kThreads = 8, kRounds = 3000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    std::lock_guard lock(mutex);
                    ++counter;
                    if ((i + t) % 1000 == 0) std::this_thread::sleep_for(200us);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(counter, long{kThreads} * kRounds);
    }
}

TEST(Mutex, TryLockFailsWhileHeldElsewhere) {
    util::Mutex mutex;
    std::unique_lock held(mutex);
    std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
    other.join();
    held.unlock();
    std::thread again([&] {
        ASSERT_TRUE(mutex.try_lock());
        mutex.unlock();
    });
    again.join();
}

}  // namespace
