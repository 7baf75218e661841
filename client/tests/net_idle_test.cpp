// The per-thread net-idle hook as the network wait uses it: slices with a call after each,
// removal turning the wait into a plain blocking one, and an early wake by another thread.
#include "client/net_idle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "client/net_wait.h"
#include "sync/mutex.h"

namespace qxclient {
namespace {

constexpr auto kBound = std::chrono::seconds(20);

// A pending network operation: completed by another thread.
struct Pending {
  qxsync::Mutex mu;  // the type netWait() takes
  std::condition_variable cv;
  bool done = false;
  void complete() {
    {
      qxsync::MutexLock l(mu);
      done = true;
    }
    cv.notify_all();
  }
  void wait(bool useHook) {
    netWait(
        mu, cv, [this] { return done; }, useHook, this, 7);
  }
};

class ClientNetIdle : public ::testing::Test {
 protected:
  ~ClientNetIdle() override { setNetIdle({}, 0, 0); }  // hooks are per thread: leave none behind
};

TEST_F(ClientNetIdle, HookRunsAfterEachSliceUntilCompletion) {
  Pending op;
  std::atomic<int> calls{0};
  void* seenSender = nullptr;
  std::uint32_t seenValue = 0;
  setNetIdle(
      [&](void* sender, std::uint32_t value) {
        seenSender = sender;
        seenValue = value;
        if (++calls == 3) op.complete();  // the operation completes during the third call
      },
      5, kWakeOnSentMessage);
  op.wait(true);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(seenSender, &op);
  EXPECT_EQ(seenValue, 7u);
}

TEST_F(ClientNetIdle, NoCallWhenTheOperationIsAlreadyComplete) {
  Pending op;
  op.complete();
  int calls = 0;
  setNetIdle([&](void*, std::uint32_t) { ++calls; }, 1, 0);
  op.wait(true);
  EXPECT_EQ(calls, 0);
}

TEST_F(ClientNetIdle, RemovedHookIsNotCalledAgain) {
  Pending op;
  std::atomic<int> calls{0};
  std::promise<void> removed;
  setNetIdle(
      [&](void*, std::uint32_t) {
        ++calls;
        setNetIdle({}, kEndlessSlice, kWakeOnSentMessage);  // as the closing window does
        removed.set_value();
      },
      5, kWakeOnSentMessage);
  std::thread completer([&] {
    removed.get_future().wait();
    op.complete();
  });
  op.wait(true);
  completer.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ClientNetIdle, WaitWithoutTheOverlappedModeNeverCallsTheHook) {
  Pending op;
  std::atomic<int> calls{0};
  setNetIdle([&](void*, std::uint32_t) { ++calls; }, 1, 0);
  std::thread completer([&] { op.complete(); });
  op.wait(false);
  completer.join();
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ClientNetIdle, AnotherThreadWakesTheWaitBeforeTheSliceEnds) {
  // A slice of an hour: only the wake can bring the hook call within the test's bound.
  Pending op;
  std::atomic<int> calls{0};
  setNetIdle(
      [&](void*, std::uint32_t) {
        ++calls;
        op.complete();
      },
      3'600'000, kWakeOnSentMessage);
  const auto waiter = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    // The wake only reaches a thread inside its wait; repeat until the hook has run.
    while (!stop) {
      wakeNetWait(waiter);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  op.wait(true);
  stop = true;
  waker.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

}  // namespace
}  // namespace qxclient
