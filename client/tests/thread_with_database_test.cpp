// The worker base's lifecycle: the construction hand-shake, a preparation failure re-raised in
// the creator, the exit permission, swallowed after-step failures, free-on-terminate and handles
// that outlive their workers. Workers run over a session pool on a scripted fake connection.
#include "client/thread_with_database.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/fake_connection.h"
#include "client/transport.h"
#include "tests/support/case_name.h"

namespace qxclient {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using Steps = std::vector<std::string>;
// Runs small workers through ThreadWithDatabase and compares the steps they record with the steps
// expected. A ProbeWorker writes to a shared Probe before, during and after its work and on
// destruction, and waits at a shared Gate once its database is active. The fixture supplies an
// active session pool over a fake backend. Tests take a ThreadHandle inside the prepare callback,
// open the gate, wait on the handle and then check the steps and the number of sessions still
// lent. Further tests cover thread priority and process exit.
constexpr auto kBound = std::chrono::seconds(20);  // generous: only a broken build waits this long

// What the workers did, recorded from their threads; outlives them.
class Probe {
 public:
  void add(const std::string& step) {
    {
      std::lock_guard l(mu_);
      steps_.push_back(step);
    }
    cv_.notify_all();
  }
  // Returns a copy, because workers may still be adding steps while the caller looks at the
  // result.
  Steps steps() {
    std::lock_guard l(mu_);
    return steps_;
  }
  bool has(const std::string& step) {
    std::lock_guard l(mu_);
    return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
  }
  std::size_t count(const std::string& step) {
    std::lock_guard l(mu_);
    return std::count(steps_.begin(), steps_.end(), step);
  }
  // Bounded wait: a worker that never gets there fails the test instead of hanging it.
  bool waitFor(const std::string& step) {
    std::unique_lock l(mu_);
    return cv_.wait_for(
        l, kBound, [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Steps steps_;
};

// The start signal a driver releases its workers with (manual reset, shared with them).
class Gate {
 public:
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    // The gate never closes again, so a worker that arrives after open() passes at once instead of
    // missing the signal.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Behaviour {
  bool failPreparation = false;
  bool failAfterStep = false;
};

class ProbeWorker : public ThreadWithDatabase {
 public:
  ProbeWorker(SessionPool& pool, std::string alias, std::shared_ptr<Probe> probe,
              std::shared_ptr<Gate> gate, Behaviour behaviour, std::string tag = {})
      : ThreadWithDatabase(ThreadPriority::kNormal, pool, std::move(alias)),
        probe_(std::move(probe)),
        gate_(std::move(gate)),
        behaviour_(behaviour),
        tag_(std::move(tag)) {}
  ~ProbeWorker() override { probe_->add(tag_ + "destroyed"); }

 protected:
  void doBeforeExecute() override {
    // The base step runs first and "before" is recorded last, so a preparation that fails, in the
    // base or by the line below, leaves no "before" among the steps.
    ThreadWithDatabase::doBeforeExecute();
    if (behaviour_.failPreparation) throw DatabaseError(4242, "The query cannot be built.");
    probe_->add(tag_ + "before");
  }
  void innerExecute() override {
    probe_->add(tag_ + "inner");
    try {
      // With the alias "NoSuchAlias" this raises error 11005, so the worker skips the gate and
      // ends without being released.
      database().setActive(true);  // a worker activates its database before it waits
      gate_->wait();
      probe_->add(tag_ + "go");
    } catch (const DatabaseError& e) {
      probe_->add(tag_ + "error " + std::to_string(e.errorCode()));
      // Does not cut the sequence short: the scenario still expects "after" and "returned", and
      // "terminate" is recorded only after them.
      terminate();
    }
  }
  void doAfterExecute() override {
    probe_->add(tag_ + "after");
    if (behaviour_.failAfterStep) throw std::runtime_error("after-step failed");
    // The base step is where the worker waits for its creator's exit permission, so "returned"
    // means that it was granted. A worker told to fail throws before this call, yet must still
    // terminate, be destroyed and give its session back.
    ThreadWithDatabase::doAfterExecute();
    probe_->add(tag_ + "returned");
  }
  void doTerminate() override { probe_->add(tag_ + "terminate"); }

 private:
  // Shared ownership keeps the probe and the gate alive for as long as a worker may touch them,
  // the destructor included.
  std::shared_ptr<Probe> probe_;
  std::shared_ptr<Gate> gate_;
  Behaviour behaviour_;
  std::string tag_;
};

class ClientWorkerBase : public ::testing::Test {
 public:
  ClientWorkerBase() {
    testing::useFakeBackend(transport, backend);
    engine.setTransport(&transport);
    pool.setServerEngine(&engine);
    pool.setUserName("Administrator");
    pool.setPassword("secret");
    // The LoginRefused scenario changes the backend's password after this line and expects the
    // error when a worker is created, so activating the pool must not log in yet.
    pool.setActive(true);
  }
  // Public so that the setup functions in the scenario table can reach them. The pool is declared
  // after the engine and transport it works through, so it is destroyed before them.
  std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>();
  Transport transport;
  RemoteServerEngine engine;
  SessionPool pool;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

struct Scenario {
  const char* name;
  std::function<void(ClientWorkerBase&)> setup;
  const char* alias;
  Behaviour behaviour;
  int createError;  // 0: create succeeds
  bool openGate;    // false: the worker must end by itself
  Steps steps;
};

class ClientWorkerLifecycle : public ClientWorkerBase,
                              public ::testing::WithParamInterface<Scenario> {};

TEST_P(ClientWorkerLifecycle, RunsExactlyTheStepsOfTheScenario) {
  const Scenario& s = GetParam();
  if (s.setup) s.setup(*this);
  ProbeWorker* w = nullptr;
  ThreadHandle h;
  int code = 0;
  try {
    // The handle is taken inside the callback because the worker cannot end while it runs;
    // afterwards the worker may free itself at any time. If creation raises, w stays null.
    w = ThreadWithDatabase::createAndPrepare<ProbeWorker>([&](ProbeWorker& t) { h = t.handle(); },
                                                          pool, s.alias, probe, gate, s.behaviour);
  } catch (const DatabaseError& e) {
    code = e.errorCode();
  }
  ASSERT_EQ(code, s.createError);
  // w serves only as a sign that creation succeeded. It must not be dereferenced, since the worker
  // may already be gone; the handle remains usable.
  if (w) {
    if (s.openGate) gate->open();
    h.wait();
    EXPECT_TRUE(h.ended());
  }
  // Needs no further wait: "destroyed" must be recorded before the handle reports the end, or,
  // when creation fails, before the error reaches the creator.
  EXPECT_EQ(probe->steps(), s.steps);
  EXPECT_EQ(pool.lentCount(), 0u) << "the pooled session goes back in every case";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ClientWorkerLifecycle,
    ::testing::Values(
        Scenario{"Released",
                 nullptr,
                 "Bench",
                 {},
                 0,
                 true,
                 {"before", "inner", "go", "after", "returned", "terminate", "destroyed"}},
        Scenario{"PreparationFails",
                 nullptr,
                 "Bench",
                 {.failPreparation = true},
                 4242,
                 false,
                 {"destroyed"}},
        Scenario{"PoolInactive",
                 [](ClientWorkerBase& t) { t.pool.setActive(false); },
                 "Bench",
                 {},
                 err::kInvalidState,
                 false,
                 {"destroyed"}},
        Scenario{"LoginRefused",
                 [](ClientWorkerBase& t) { t.backend->password = "changed"; },
                 "Bench",
                 {},
                 qxproto::err::kInvalidUserPassword,
                 false,
                 {"destroyed"}},
        Scenario{"ActivationFailsBeforeRelease",
                 nullptr,
                 "NoSuchAlias",
                 {},
                 0,
                 false,
                 {"before", "inner", "error 11005", "after", "returned", "terminate", "destroyed"}},
        Scenario{"AfterStepRaises",
                 nullptr,
                 "Bench",
                 {.failAfterStep = true},
                 0,
                 true,
                 {"before", "inner", "go", "after", "terminate", "destroyed"}}),
    qxtestsupport::CaseName());

TEST_F(ClientWorkerBase, NeverEndsBeforeTheCreatorGrantsExit) {
  // The worker fails at once and runs straight into its after-step while the creator still
  // holds the exit permission (inside prepare): it must wait there with its session.
  ThreadHandle h;
  ThreadWithDatabase::createAndPrepare<ProbeWorker>(
      [&](ProbeWorker& t) {
        h = t.handle();
        // The worker runs alongside this callback, so it can get as far as "after" while the
        // creator is still in here.
        ASSERT_TRUE(probe->waitFor("after"));
        EXPECT_FALSE(h.ended());
        EXPECT_FALSE(probe->has("returned"));
        EXPECT_EQ(pool.lentCount(), 1u);
      },
      pool, "NoSuchAlias", probe, gate, Behaviour{});
  h.wait();
  EXPECT_TRUE(probe->has("destroyed"));
}

TEST_F(ClientWorkerBase, HundredWorkersAreWaitedForIncludingOnesAlreadyGone) {
  constexpr int kWorkers = 100;
  std::vector<ThreadHandle> handles;
  std::vector<ThreadHandle> failing;
  for (int i = 0; i < kWorkers; ++i) {
    // Picks 3, 10, 17 and so on up to 94: 14 of the 100 workers.
    const bool fails = i % 7 == 3;  // these end on their own before the release
    ThreadWithDatabase::createAndPrepare<ProbeWorker>(
        [&](ProbeWorker& t) {
          handles.push_back(t.handle());
          if (fails) failing.push_back(t.handle());
        },
        pool, fails ? "NoSuchAlias" : "Bench", probe, gate, Behaviour{}, std::to_string(i) + ":");
  }
  EXPECT_TRUE(ThreadHandle::waitForAll(failing));  // all gone and freed before the main wait
  for (const auto& h : failing) EXPECT_TRUE(h.ended());
  // The other 86 hold their sessions at the closed gate. Nothing waits for them first, so a
  // session must already be lent when creation returns.
  EXPECT_EQ(pool.lentCount(), static_cast<std::size_t>(kWorkers) - failing.size());

  gate->open();
  // This list still includes the 14 workers that are already freed; waiting on their handles must
  // succeed at once.
  EXPECT_TRUE(ThreadHandle::waitForAll(handles));
  for (const auto& h : handles) EXPECT_TRUE(h.ended());
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(probe->count(std::to_string(i) + ":destroyed"), 1u) << i;
    EXPECT_EQ(probe->count(std::to_string(i) + ":go"), i % 7 == 3 ? 0u : 1u) << i;
  }
  EXPECT_EQ(pool.lentCount(), 0u);
  EXPECT_EQ(ThreadHandle::waitForAll({}), true);
}

TEST_F(ClientWorkerBase, WaitForAllReportsAnEmptyHandleButStillWaitsForTheRest) {
  ThreadHandle h;
  ThreadWithDatabase::createAndPrepare<ProbeWorker>([&](ProbeWorker& t) { h = t.handle(); }, pool,
                                                    "Bench", probe, gate, Behaviour{});
  gate->open();
  // The default-made handle has no worker behind it and makes the result false; the check below
  // proves that h was waited for all the same.
  EXPECT_FALSE(ThreadHandle::waitForAll({h, ThreadHandle{}}));
  EXPECT_TRUE(h.ended());
}

// Records the nice value its thread runs with.
class PriorityProbe : public ThreadWithDatabase {
 public:
  PriorityProbe(ThreadPriority priority, SessionPool& pool, std::atomic<int>& nice)
      : ThreadWithDatabase(priority, pool, "Bench"), nice_(nice) {}

 protected:
  void innerExecute() override {
    errno = 0;
    // On Linux the nice value belongs to each thread, so the kernel's thread id is passed to read
    // this worker's own value.
    nice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  }

 private:
  std::atomic<int>& nice_;
};

TEST_F(ClientWorkerBase, LowerPrioritiesLowerTheWorkerThreadOnly) {
  struct Case {
    ThreadPriority priority;
    int nice;
  } cases[] = {
      {ThreadPriority::kNormal, 0}, {ThreadPriority::kLower, 5}, {ThreadPriority::kIdle, 19}};
  const int own = ::getpriority(PRIO_PROCESS, 0);
  for (const auto& c : cases) {
    // Outside the nice range of -20 to 19, so a worker that never stored its value fails the
    // comparison. The wait below also keeps this variable alive until the worker is done with it.
    std::atomic<int> nice{-100};
    ThreadHandle h;
    ThreadWithDatabase::createAndPrepare<PriorityProbe>([&](PriorityProbe& t) { h = t.handle(); },
                                                        c.priority, pool, nice);
    h.wait();
    // Priorities count from the creator's own nice value and stop at 19: started at 5, the three
    // cases give 5, 10 and 19.
    EXPECT_EQ(nice.load(), std::min(own + c.nice, 19)) << static_cast<int>(c.priority);
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own) << "the creator keeps its priority";
}

TEST_F(ClientWorkerBase, UnreleasedWorkersDoNotHoldUpProcessExit) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // because forking a process with several threads copies just the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 3; ++i) {
          // No handle is kept and the gate stays closed, so the exit below meets three workers
          // that nobody will release or wait for.
          ThreadWithDatabase::create<ProbeWorker>(pool, "Bench", probe, gate, Behaviour{});
        }
        std::exit(0);  // the workers still wait for their release
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qxclient
