#include "runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "support/faults.hpp"
#include "support/thread_refusal.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A gate that a task waits on until the test opens it, so that finishing order is decided by
// the test and not by the scheduler. Shared, because an abandoned task may outlive the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  // Waits for the gate or for the task's cancellation; true when the gate opened.
  bool pass() {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 1000 && !open && !runtime::cancellation_requested(); ++i)
      cv.wait_for(lock, 10ms);
    return open;
  }
};

// Work that runs until its task is asked to stop (bounded, so a broken cancellation fails the
// test instead of hanging it), then reports whether it was.
bool run_until_cancelled() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!runtime::cancellation_requested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return runtime::cancellation_requested();
}

TEST(Task, JoinYieldsTheResultAndFinishedTellsWhenItIsThere) {
  auto gate = std::make_shared<Gate>();
  auto task = runtime::spawn([gate] {
    gate->pass();
    return std::string("result");
  });
  EXPECT_FALSE(task.finished());
  EXPECT_FALSE(task.wait_for(20ms));
  gate->release();
  EXPECT_TRUE(task.wait_for(10s));
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(task.join(), "result");
}

TEST(Task, JoinRethrowsWhatTheTaskThrew) {
  auto failing =
      runtime::spawn([]() -> int { throw InstallerError::from_message("Library had no name!"); });
  try {
    failing.join();
    FAIL() << "join returned";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message, "Library had no name!");
  }

  auto void_failing = runtime::spawn([] { throw std::runtime_error("disk full"); });
  EXPECT_THROW(void_failing.join(), std::runtime_error);
}

TEST(Task, CancelReachesTheWorkAndOnlyThatTask) {
  auto other = std::make_shared<Gate>();
  auto untouched = runtime::spawn([other] {
    other->pass();
    return runtime::cancellation_requested();
  });
  auto cancelled = runtime::spawn([] {
    run_until_cancelled();
    runtime::throw_if_cancelled();
  });
  cancelled.cancel();
  EXPECT_EQ(testing_support::error_kind([&] { cancelled.join(); }),
            InstallerError::Kind::Cancelled);
  other->release();
  EXPECT_FALSE(untouched.join());
  EXPECT_FALSE(runtime::cancellation_requested()) << "outside a task nothing is ever cancelled";
}

TEST(TaskSet, YieldsResultsInFinishingOrder) {
  std::vector<std::shared_ptr<Gate>> gates;
  runtime::TaskSet<int> set;
  for (int id = 0; id < 4; ++id) {
    auto gate = gates.emplace_back(std::make_shared<Gate>());
    set.spawn([gate, id] {
      gate->pass();
      return id;
    });
  }
  std::vector<int> order;
  for (int id : {2, 0, 3, 1}) {
    gates[id]->release();
    auto next = set.join_next();
    ASSERT_TRUE(next.has_value());
    order.push_back(next->join());
  }
  EXPECT_THAT(order, ElementsAre(2, 0, 3, 1));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(TaskSet, CarriesEachTasksErrorWithItsHandle) {
  runtime::TaskSet<int> set;
  set.spawn([]() -> int { throw InstallerError::from_message("Failed to download library: 404"); });
  set.spawn([] { return 7; });
  std::vector<std::string> outcomes;
  while (auto next = set.join_next()) {
    try {
      outcomes.push_back(std::to_string(next->join()));
    } catch (const InstallerError& error) {
      outcomes.push_back(error.message);
    }
  }
  EXPECT_THAT(outcomes, UnorderedElementsAre("7", "Failed to download library: 404"));
}

TEST(TaskSet, ReleasingItCancelsWhatIsStillRunning) {
  auto [sender, receiver] = runtime::make_channel<std::string>();
  {
    runtime::TaskSet<void> set;
    set.spawn([sender = sender] { sender.send("finished first"); });
    ASSERT_TRUE(set.join_next().has_value());
    for (int i = 0; i < 3; ++i) {
      set.spawn(
          [sender = sender] { sender.send(run_until_cancelled() ? "cancelled" : "ran out"); });
    }
  }
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    auto message = receiver.receive_for(15s);
    ASSERT_TRUE(message.has_value()) << "a task of the released set did not end";
    seen.push_back(*message);
  }
  EXPECT_THAT(seen, ElementsAre("finished first", "cancelled", "cancelled", "cancelled"));
}

TEST(TaskSet, RunsNoMoreThanItsBoundAtOnceAndEveryTaskInTheEnd) {
  struct Counter {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    std::vector<int> started;
  };
  auto counter = std::make_shared<Counter>();
  std::vector<std::shared_ptr<Gate>> gates;
  runtime::TaskSet<int> set(3);
  for (int id = 0; id < 8; ++id) {
    auto gate = gates.emplace_back(std::make_shared<Gate>());
    set.spawn([counter, gate, id] {
      {
        std::lock_guard lock(counter->mutex);
        counter->most = std::max(counter->most, ++counter->running);
        counter->started.push_back(id);
      }
      gate->pass();
      std::lock_guard lock(counter->mutex);
      --counter->running;
      return id;
    });
  }
  const auto running = [&] {
    std::lock_guard lock(counter->mutex);
    return counter->running;
  };
  for (int i = 0; i < 10000 && running() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running(), 3);
  // Finish them out of order; each end lets one waiting task in.
  std::vector<int> order;
  for (int id : {1, 0, 2, 4, 3, 6, 5, 7}) {
    gates[id]->release();
    auto next = set.join_next();
    ASSERT_TRUE(next.has_value());
    order.push_back(next->join());
  }
  EXPECT_THAT(order, ElementsAre(1, 0, 2, 4, 3, 6, 5, 7));
  EXPECT_LE(counter->most, 3);
  EXPECT_THAT(counter->started, UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  EXPECT_TRUE(set.empty());
}

// The work a set stands for is over when the set is gone: nothing of it runs on.
TEST(TaskSet, ReleasingItWaitsForTheCancelledTasksAndStartsNoWaitingOne) {
  struct Log {
    std::mutex mutex;
    int started = 0;
    int ended = 0;
  };
  auto log = std::make_shared<Log>();
  {
    runtime::TaskSet<void> set(2);
    for (int i = 0; i < 5; ++i) {
      set.spawn([log] {
        {
          std::lock_guard lock(log->mutex);
          ++log->started;
        }
        run_until_cancelled();
        // Slow to stop, as a transfer removing its temporary file is.
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(log->mutex);
        ++log->ended;
      });
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(log->mutex);
        if (log->started == 2) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->started, 2);
  EXPECT_EQ(log->ended, 2);
}

// A set made inside a task is part of that task's work: cancelling the task reaches the set's
// tasks while the set is still in use, not only when the set is released.
TEST(TaskSet, CancellingTheTaskThatMadeItCancelsItsTasks) {
  auto [sender, receiver] = runtime::make_channel<std::string>();
  std::promise<void> release;
  auto parent = runtime::spawn([sender = sender, released = release.get_future().share()] {
    runtime::TaskSet<void> set;
    set.spawn([sender] {
      sender.send("started");
      sender.send(run_until_cancelled() ? "cancelled" : "ran out");
    });
    // Not a cancellation point: the set stays in use until the test has seen the outcome.
    released.wait();
  });
  ASSERT_EQ(receiver.receive_for(15s), "started");
  parent.cancel();
  EXPECT_EQ(receiver.receive_for(15s), "cancelled");
  release.set_value();
  parent.join();
}

// A task waiting for the next result of its set ends when it is cancelled, while a task of the
// set that does not look at cancellation (a transfer between two checks) still runs.
TEST(TaskSet, CancellingATaskThatWaitsInJoinNextEndsTheWait) {
  auto [sender, receiver] = runtime::make_channel<std::string>();
  std::promise<void> release;
  auto parent = runtime::spawn([sender = sender, released = release.get_future().share()] {
    runtime::TaskSet<void> set;
    set.spawn([sender, released] {
      sender.send("started");
      released.wait();
      sender.send("child ended");
    });
    try {
      set.join_next();
      sender.send("join_next returned");
    } catch (const InstallerError& error) {
      if (error.kind == InstallerError::Kind::Cancelled) sender.send("join_next cancelled");
      throw;
    }
  });
  ASSERT_EQ(receiver.receive_for(15s), "started");
  parent.cancel();
  EXPECT_EQ(receiver.receive_for(15s), "join_next cancelled");
  release.set_value();
  EXPECT_EQ(receiver.receive_for(15s), "child ended");
  EXPECT_EQ(testing_support::error_kind([&] { parent.join(); }), InstallerError::Kind::Cancelled);
}

TEST(Channel, KeepsTheOrderOfEachSenderAndTakesEverySender) {
  auto [sender, receiver] = runtime::make_channel<int>();
  auto second = sender;
  auto producer = runtime::spawn([second = std::move(second)] {
    for (int i = 100; i < 200; ++i) second.send(i);
  });
  for (int i = 0; i < 100; ++i) sender.send(i);
  producer.join();
  std::vector<int> first_values, second_values;
  while (auto value = receiver.try_receive())
    (*value < 100 ? first_values : second_values).push_back(*value);
  ASSERT_EQ(first_values.size(), 100u);
  ASSERT_EQ(second_values.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(first_values[i], i);
    EXPECT_EQ(second_values[i], 100 + i);
  }
}

TEST(Channel, SendsToAGoneReceiverAreIgnored) {
  auto [sender, receiver] = runtime::make_channel<std::string>();
  { auto gone = std::move(receiver); }
  for (int i = 0; i < 10000; ++i) sender.send("Downloaded library");

  auto [kept_sender, closed] = runtime::make_channel<int>();
  kept_sender.send(1);
  closed.close();
  kept_sender.send(2);
  EXPECT_EQ(closed.try_receive(), std::nullopt)
      << "closing drops what was queued and what comes later";
}

TEST(Channel, ReceiveWaitsAtMostItsTimeOut) {
  auto [sender, receiver] = runtime::make_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.receive_for(60ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 60s) << "a wait that should have ended at once";

  auto late = runtime::spawn([sender = sender] {
    std::this_thread::sleep_for(30ms);
    sender.send(42);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.receive_for(300s), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150s) << "a value must end the wait";
  late.join();
}

TEST(Channel, DisconnectedOnlyOnceEverySenderIsGoneAndAllIsTaken) {
  auto [sender, receiver] = runtime::make_channel<int>();
  EXPECT_FALSE(receiver.disconnected());
  sender.send(5);
  { auto gone = std::move(sender); }
  EXPECT_FALSE(receiver.disconnected()) << "a value is still queued";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.receive_for(300s), 5);
  EXPECT_TRUE(receiver.disconnected());
  EXPECT_EQ(receiver.receive_for(300s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150s)
      << "no sender left: nothing to wait for";
}

// Each case runs in a fresh process (the death-test machinery re-runs this program for it), so
// that process's exit is what is observed. The alarm bounds a process that wrongly waits.
class KeepAliveDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Runs forever: work that the process must not wait for at exit.
void spawn_endless_task() {
  runtime::spawn([] {
    for (;;) std::this_thread::sleep_for(1h);
  });
}

TEST_F(KeepAliveDeathTest, TheProcessWaitsForKeptAliveWorkOnly) {
  EXPECT_EXIT(
      {
        alarm(20);
        spawn_endless_task();
        runtime::keep_alive(runtime::spawn([] {
          std::this_thread::sleep_for(300ms);
          say("kept;");
        }));
        runtime::wait_for_kept_alive();
        say("exit;");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^kept;exit;$");
}

TEST_F(KeepAliveDeathTest, WorkKeptAliveByKeptAliveWorkIsWaitedForToo) {
  EXPECT_EXIT(
      {
        alarm(20);
        runtime::keep_alive(runtime::spawn([] {
          runtime::keep_alive(runtime::spawn([] {
            std::this_thread::sleep_for(300ms);
            say("second;");
          }));
          say("first;");
        }));
        runtime::wait_for_kept_alive();
        say("exit;");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^first;second;exit;$");
}

TEST_F(KeepAliveDeathTest, NothingKeptAliveMeansNoWait) {
  EXPECT_EXIT(
      {
        alarm(20);
        spawn_endless_task();
        runtime::wait_for_kept_alive();
        say("prompt;");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^prompt;$");
}

TEST(Task, ASystemThatStartsNoThreadFailsTheSpawnWithItsOwnKind) {
  testing_support::ThreadRefusal refusal;
  try {
    runtime::spawn([] {});
    ADD_FAILURE() << "a task started";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.kind, InstallerError::Kind::NoThread);
    EXPECT_EQ(error.message, "Could not start a thread: Resource temporarily unavailable");
  }
}

TEST(Runtime, BuildsWhenTheSystemGivesThreads) { EXPECT_NO_THROW(runtime::build()); }

}  // namespace
