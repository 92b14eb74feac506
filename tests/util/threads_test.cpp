#include "util/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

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

}  // namespace
