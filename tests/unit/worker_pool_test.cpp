#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

TEST(WorkerPool, RunsEveryJobWithNoMoreThanItsBoundAtOnce) {
  constexpr int jobs = 40;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    runtime::WorkerPool pool(3);
    for (int i = 0; i < jobs; ++i) {
      pool.post([&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --running;
        ++done;
      });
    }
    // Released only once every job has run.
    while (done.load() < jobs) std::this_thread::yield();
  }
  EXPECT_EQ(done.load(), jobs);
  EXPECT_LE(most.load(), 3);
}

// A job that never begins is destroyed without running, which releases what it holds: here the
// gate that the running job waits at.
TEST(WorkerPool, ReleasingItDropsTheJobsNotBegunAndWaitsForTheRunningOne) {
  struct OpensWhenReleased {
    Gate* gate;
    ~OpensWhenReleased() { gate->open(); }
  };
  Gate gate;
  std::atomic<bool> first_began{false};
  std::atomic<bool> first_ended{false};
  std::atomic<bool> second_ran{false};
  {
    runtime::WorkerPool pool(1);
    pool.post([&] {
      first_began = true;
      gate.wait();
      first_ended = true;
    });
    auto opener = std::make_shared<OpensWhenReleased>(&gate);
    pool.post([&second_ran, opener] { second_ran = true; });
    opener.reset();
    while (!first_began.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(first_ended.load());
  EXPECT_FALSE(second_ran.load());
}

}  // namespace
