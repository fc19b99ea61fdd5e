/*
 * Checks the task runtime and its channels. Spawned tasks hand back a result through join, or
 * rethrow what they threw, and cancellation reaches only the task it was sent to. Channels keep
 * each sender's order, and report disconnection only once the last sender is gone and the queue is
 * empty. Keep-alive cases run in child processes and judge by what those print to stderr: only
 * work passed to keep_alive, including work kept alive from inside such work, delays
 * wait_for_kept_alive. Gates let the test, not the scheduler, decide when a task may finish.
 */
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

  // Sets open under the lock before notifying, so a waiter that wakes and rechecks open under the
  // same lock cannot miss it.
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
    // The loop is bounded at 1000 waits of 10ms, about 10s, so a gate that is never opened ends
    // the task instead of hanging it. Checking cancellation lets a cancelled task leave early, and
    // then pass returns false.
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
  // Reads the flag again after the loop, so hitting the 10s deadline returns false rather than
  // true.
  return runtime::cancellation_requested();
}

TEST(Task, JoinYieldsTheResultAndFinishedTellsWhenItIsThere) {
  auto gate = std::make_shared<Gate>();
  // The task holds its own shared copy of the gate, so the gate lives as long as the task even if
  // the test returns first.
  auto task = runtime::spawn([gate] {
    gate->pass();
    return std::string("result");
  });
  EXPECT_FALSE(task.finished());
  // The gate is still shut, so the task cannot have finished, and wait_for must give up after 20ms
  // and return false.
  EXPECT_FALSE(task.wait_for(20ms));
  gate->release();
  EXPECT_TRUE(task.wait_for(10s));
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(task.join(), "result");
}

TEST(Task, JoinRethrowsWhatTheTaskThrew) {
  // join must rethrow the same exception type with its message kept, not a generic error.
  auto failing =
      runtime::spawn([]() -> int { throw InstallerError::from_message("Library had no name!"); });
  try {
    failing.join();
    FAIL() << "join returned";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message, "Library had no name!");
  }

  // The void form must rethrow too, here a standard exception that is not an InstallerError.
  auto void_failing = runtime::spawn([] { throw std::runtime_error("disk full"); });
  EXPECT_THROW(void_failing.join(), std::runtime_error);
}

TEST(Task, CancelReachesTheWorkAndOnlyThatTask) {
  auto other = std::make_shared<Gate>();
  // This task waits at its gate while the other is cancelled, then reports whether it saw a
  // cancellation; it must not have.
  auto untouched = runtime::spawn([other] {
    other->pass();
    return runtime::cancellation_requested();
  });
  auto cancelled = runtime::spawn([] {
    run_until_cancelled();
    // Turns the pending request into an InstallerError of kind Cancelled, which is what join must
    // rethrow.
    runtime::throw_if_cancelled();
  });
  cancelled.cancel();
  EXPECT_EQ(testing_support::error_kind([&] { cancelled.join(); }),
            InstallerError::Kind::Cancelled);
  // Released only after the cancelled task has finished, so both tasks were alive when cancel was
  // sent.
  other->release();
  EXPECT_FALSE(untouched.join());
  EXPECT_FALSE(runtime::cancellation_requested()) << "outside a task nothing is ever cancelled";
}

TEST(Channel, KeepsTheOrderOfEachSenderAndTakesEverySender) {
  auto [sender, receiver] = runtime::make_channel<int>();
  // A copy of the sender feeds the same receiver. The receiver counts as disconnected only when
  // every copy is gone.
  auto second = sender;
  auto producer = runtime::spawn([second = std::move(second)] {
    for (int i = 100; i < 200; ++i) second.send(i);
  });
  for (int i = 0; i < 100; ++i) sender.send(i);
  // After join, all 200 values are queued, so try_receive can drain them without waiting.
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
  // A live sender still exists, so this is a real wait that ends only by the timeout, returning
  // nullopt.
  EXPECT_EQ(receiver.receive_for(60ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 60ms);
  // The upper bound is loose on purpose, so a slow machine does not fail the test.
  EXPECT_LT(waited, 60s) << "a wait that should have ended at once";

  // The task takes its own copy of the sender, so the receiver keeps a live sender throughout.
  auto late = runtime::spawn([sender = sender] {
    std::this_thread::sleep_for(30ms);
    sender.send(42);
  });
  start = std::chrono::steady_clock::now();
  // The value arrives after about 30ms and must end the 300s wait at once.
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
  // The queued value is still handed over after the last sender is gone.
  EXPECT_EQ(receiver.receive_for(300s), 5);
  EXPECT_TRUE(receiver.disconnected());
  // With no sender and nothing queued, this returns nullopt at once instead of waiting out the
  // 300s.
  EXPECT_EQ(receiver.receive_for(300s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150s)
      << "no sender left: nothing to wait for";
}

// Each case runs in a fresh process (the death-test machinery re-runs this program for it), so
// that process's exit is what is observed. The alarm bounds a process that wrongly waits.
class KeepAliveDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the binary instead of only forking. Forking a process that
  // already runs runtime threads would copy just the calling thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(const char* text) {
  // Flushed at once, because _exit in the death tests skips stdio flushing and buffered text would
  // be lost.
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Runs forever: work that the process must not wait for at exit.
void spawn_endless_task() {
  // The task handle is dropped without keep_alive, so this endless work must never delay the exit.
  runtime::spawn([] {
    for (;;) std::this_thread::sleep_for(1h);
  });
}

TEST_F(KeepAliveDeathTest, TheProcessWaitsForKeptAliveWorkOnly) {
  // The alarm of 20s kills a child that waits wrongly. _exit then ends it with code 0 without
  // running static destructors. The regex requires "kept;" before "exit;", so the kept task was
  // waited for.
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
          // Kept alive from inside a kept-alive task. "first;" is printed before this task's 300ms
          // sleep ends, so "second;" before "exit;" proves the nested work was waited for too.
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
  // Only the unkept endless task exists, so wait_for_kept_alive must return at once.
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
  // While refusal lives, spawn is expected to throw an InstallerError of kind NoThread that
  // carries the system's error text.
  testing_support::ThreadRefusal refusal;
  try {
    runtime::spawn([] {});
    ADD_FAILURE() << "a task started";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.kind, InstallerError::Kind::NoThread);
    EXPECT_EQ(error.message, "Could not start a thread: Resource temporarily unavailable");
  }
}

// Under normal conditions build must not throw.
TEST(Runtime, BuildsWhenTheSystemGivesThreads) { EXPECT_NO_THROW(runtime::build()); }

}  // namespace
