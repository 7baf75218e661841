// RunLifecycle over a real qxdb: the run it keeps is the run the driver drew (its score, not a
// label's text that an earlier run left), a store that cannot take the run is reported and the run
// stays to be kept elsewhere, the breakdown's finish runs off the caller's thread, and a breakdown
// source that cannot be made leaves the run as it is with the reason said.
#include "lifecycle/run_lifecycle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "families/registry.h"
#include "families/tests/forwarding_family.h"
#include "loadtest/tests/recording_window.h"
#include "runstore/store.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/temp_dir.h"

namespace qxlifecycle {
namespace {

using qxloadtest::RecordingWindow;
using qxloadtest::RunOutcome;
using qxloadtest::TestDriver;

constexpr std::chrono::milliseconds kShortDelay{20};
constexpr long kWorkDivisor = 100;  // a plan to one client in about a second

using SourceFactory =
    std::function<std::unique_ptr<qxbreakdown::Source>(std::unique_ptr<qxbreakdown::Source> qxdbs)>;

// qxdb's family with the breakdown source `wrap` makes of qxdb's own (or throws instead).
class QxdbWithSource final : public qxfamilies::ForwardingFamily {
 public:
  explicit QxdbWithSource(SourceFactory wrap) : wrap_(std::move(wrap)) {}
  std::unique_ptr<qxbreakdown::Source> breakdownSource(
      const qxfamilies::BreakdownTarget& target) const override {
    return wrap_(base().breakdownSource(target));
  }

 private:
  SourceFactory wrap_;
};

// qxdb's source, whose wait for the run's last script's counters (the plan to one client has
// four) lasts until `opened` (at most ten seconds) and notes the thread it ran on. The settles
// between scripts run on the driver's thread, as before.
class WaitingSource final : public qxbreakdown::Source {
 public:
  WaitingSource(std::unique_ptr<qxbreakdown::Source> inner, std::shared_future<void> opened,
                std::thread::id& settledOn)
      : inner_(std::move(inner)), opened_(std::move(opened)), settledOn_(settledOn) {}
  void begin(int level, int test) override { inner_->begin(level, test); }
  void end(qxbreakdown::ScriptBreakdown& b, std::uint64_t windowNs,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    inner_->end(b, windowNs, workers);
    ++ended_;
  }
  void settle(qxbreakdown::ScriptBreakdown& b,
              std::chrono::steady_clock::duration sinceEnd) override {
    if (ended_ == 4) {
      settledOn_ = std::this_thread::get_id();
      opened_.wait_for(std::chrono::seconds(10));
    }
    inner_->settle(b, sinceEnd);
  }
  void abandon() override { inner_->abandon(); }

 private:
  std::unique_ptr<qxbreakdown::Source> inner_;
  std::shared_future<void> opened_;
  std::thread::id& settledOn_;
  int ended_ = 0;
};

class RunLifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qxdb_ = new qxtestsupport::QxdbServer(); }
  static void TearDownTestSuite() {
    delete qxdb_;
    qxdb_ = nullptr;
  }

  // The tool's components connected to the suite's qxdb, alias "Bench": through qxdb's family,
  // or one whose breakdown source `wrap` makes.
  void connect(SourceFactory wrap = {}) {
    if (wrap) family_.emplace(std::move(wrap));
    settings_.family = family_ ? &*family_ : &qxfamilies::defaultFamily();
    settings_.port = qxdb_->port();
    settings_.password = qxdb_->adminPassword();
    server_.connect(settings_);
    server_.prepareAlias("Bench");
    driver_.setWorkDivisor(kWorkDivisor);
  }
  void TearDown() override { server_.closeDown(); }

  // A run the operator aborts before its first worker: it draws nothing.
  PlanEnd abortedRun(RunLifecycle& life) {
    window_.answers = {true, true};  // run it; abort it
    driver_.BtnAbortClick();
    return life.runPlan(driver_);
  }

  static qxtestsupport::QxdbServer* qxdb_;
  std::optional<QxdbWithSource> family_;  // outlives the components, which close down through it
  qxserverlink::ConnectSettings settings_;
  qxserverlink::Components server_;
  RecordingWindow window_;
  TestDriver driver_{window_, server_, kShortDelay};
  qxtestsupport::TempDir dir_;
};
qxtestsupport::QxdbServer* RunLifecycleTest::qxdb_ = nullptr;

TEST_F(RunLifecycleTest, KeepsTheRunTheDriverDrewWhereItRan) {
  connect();
  const std::filesystem::path store = dir_ / "runs.sqlite";
  std::int64_t id = 0;
  {
    RunLifecycle life(server_, settings_);
    const PlanEnd end = life.runPlan(driver_);
    ASSERT_EQ(end.outcome, RunOutcome::kCompleted);
    life.finishBreakdown();
    EXPECT_EQ(life.breakdown().size(), 4u);
    const KeptRun kept = life.keep(store);
    ASSERT_GT(kept.id, 0) << kept.error;
    id = kept.id;
  }
  const std::optional<qxruns::Run> run = qxruns::RunStore(store).load(id);
  ASSERT_TRUE(run);
  ASSERT_FALSE(window_.label.empty());
  EXPECT_EQ(run->scoreLabel, window_.label);
  EXPECT_EQ(run->outcome, "completed");
  EXPECT_EQ(run->serverType, "qxdb");
  EXPECT_EQ(run->host, "127.0.0.1");
  EXPECT_EQ(run->port, qxdb_->port());
  EXPECT_EQ(run->alias, "Bench");
  EXPECT_FALSE(run->serverVersion.empty());
  ASSERT_TRUE(run->tls);
  EXPECT_EQ(run->tls->mode, qxclient::tlsModeName(settings_.tls.mode));
  EXPECT_EQ(run->clients, 1);
  EXPECT_EQ(run->workDivisor, kWorkDivisor);
  EXPECT_EQ(run->records.size(), 4u);
  EXPECT_EQ(run->breakdown.size(), 4u);
  EXPECT_FALSE(run->clientHost.empty());
  EXPECT_FALSE(run->startedUtc.empty());
  EXPECT_LE(run->startedUtc, run->endedUtc);

  // The next run draws nothing: the label still shows the first run's score, the kept run none.
  RunLifecycle next(server_, settings_);
  ASSERT_EQ(abortedRun(next).outcome, RunOutcome::kAborted);
  EXPECT_FALSE(window_.label.empty());
  EXPECT_EQ(next.run().scoreLabel, "");
  EXPECT_EQ(next.run().outcome, "aborted");
}

TEST_F(RunLifecycleTest, AStoreThatCannotTakeTheRunIsReportedAndTheRunStays) {
  connect();
  RunLifecycle life(server_, settings_);
  ASSERT_EQ(abortedRun(life).outcome, RunOutcome::kAborted);
  std::ofstream(dir_ / "file") << "not a folder";
  const std::filesystem::path blocked = dir_ / "file" / "runs.sqlite";

  const KeptRun refused = life.keep(blocked);
  EXPECT_EQ(refused.id, 0);
  EXPECT_TRUE(refused.fault);
  EXPECT_NE(refused.error.find(blocked.string()), std::string::npos) << refused.error;

  const KeptRun kept = life.keep(dir_ / "runs.sqlite");
  ASSERT_GT(kept.id, 0) << kept.error;
  const auto run = qxruns::RunStore(dir_ / "runs.sqlite").load(kept.id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome, "aborted");
  EXPECT_EQ(run->alias, "Bench");
}

TEST_F(RunLifecycleTest, TheBreakdownFinishesOffTheCallersThread) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::thread::id settledOn;
  connect([&](std::unique_ptr<qxbreakdown::Source> qxdbs) {
    return std::make_unique<WaitingSource>(std::move(qxdbs), opened, settledOn);
  });
  RunLifecycle life(server_, settings_);
  ASSERT_EQ(life.runPlan(driver_).outcome, RunOutcome::kCompleted);

  // The caller goes on while the source waits; it is what lets the source go on.
  int turns = 0;
  life.finishBreakdown([&] {
    if (turns++ == 0) open.set_value();
  });
  EXPECT_GE(turns, 1);
  EXPECT_NE(settledOn, std::thread::id());
  EXPECT_NE(settledOn, std::this_thread::get_id());
  EXPECT_EQ(life.breakdown().size(), 4u);
  EXPECT_EQ(life.run().breakdown.size(), 4u);
}

TEST_F(RunLifecycleTest, ASourceThatCannotBeMadeLeavesTheRunWithTheReason) {
  connect([](std::unique_ptr<qxbreakdown::Source>) -> std::unique_ptr<qxbreakdown::Source> {
    throw std::runtime_error("no source here");
  });
  RunLifecycle life(server_, settings_);
  EXPECT_FALSE(life.recorded());
  EXPECT_EQ(life.breakdownFailure(), "not available: no source here");
  EXPECT_EQ(life.observer(), nullptr);
  ASSERT_EQ(life.runPlan(driver_).outcome, RunOutcome::kCompleted);
  life.finishBreakdown();
  EXPECT_TRUE(life.run().breakdown.empty());
  EXPECT_EQ(life.run().records.size(), 4u);
}

}  // namespace
}  // namespace qxlifecycle
