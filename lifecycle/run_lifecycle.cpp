// A run from its start to its keeping, for every runner alike.
#include "lifecycle/run_lifecycle.h"

#include <future>

#include "breakdown/kept.h"
#include "breakdown/recorder.h"
#include "loadtest/kept_run.h"
#include "serverlink/node_watch.h"

namespace qxlifecycle {

RunLifecycle::RunLifecycle(qxserverlink::Components& server,
                           const qxserverlink::ConnectSettings& settings, RunOptions options)
    : server_(server), tls_(settings.tls), baseline_(std::move(options.baseline)) {
  run_.startedUtc = qxruns::utcNow();
  run_.serverType = settings.family->storedName();
  run_.host = settings.serverIp;
  run_.port = settings.port;
  run_.serverName = settings.serverName;
  run_.alias = server.alias();
  try {
    run_.serverVersion = server.serverVersion();
  } catch (const std::exception&) {
    // A server that cannot say now leaves the version empty; the plan meets the fault itself.
  }
  if (options.breakdown) {
    try {
      qxfamilies::BreakdownTarget target;
      target.host = settings.serverIp;
      target.port = settings.port;
      target.user = settings.userName;
      target.password = settings.password;
      target.alias = server.alias();
      target.pool = &server.workerSessions();
      target.period = options.samplePeriod;
      target.tls = settings.tls;
      if (!server.clusterNodes().empty()) {
        target.nodes = server.nodes();
        target.route = settings.route;
      }
      recorder_ = std::make_unique<qxbreakdown::Recorder>(settings.family->breakdownSource(target));
    } catch (const std::exception& e) {
      // The run goes on without its breakdown; the runner says why.
      breakdownFailure_ = std::string("not available: ") + e.what();
    }
  }
  // On a cluster, which node stops taking connections during the run, or once one has, is left
  // unready (without quorum), and when.
  if (!server.clusterNodes().empty()) {
    nodeWatch_ = std::make_unique<qxserverlink::NodeWatch>(
        server.nodes(), qxserverlink::NodeWatch::kPeriod, qxserverlink::NodeWatch::kProbeBound,
        [&server](std::size_t node) { return server.nodeReady(node, 5000); });
  }
}

RunLifecycle::~RunLifecycle() = default;

qxloadtest::ScriptObserver* RunLifecycle::observer() {
  return recorder_.get();
}

PlanEnd RunLifecycle::runPlan(qxloadtest::TestDriver& driver) {
  driver.setBaseline(std::move(baseline_));
  driver.setScriptObserver(recorder_.get());
  PlanEnd end;
  try {
    end.outcome = driver.Test1Click();
    run_.outcome = qxloadtest::outcomeName(*end.outcome);
  } catch (const std::exception& e) {
    end.failure = std::current_exception();
    run_.outcome = "failed";
    run_.failure = e.what();
  } catch (...) {
    end.failure = std::current_exception();
    run_.outcome = "failed";
    run_.failure = "an exception of an unknown type";
  }
  // The driver tells the recorder nothing after its run; the recorder goes before the driver.
  driver.setScriptObserver(nullptr);
  if (end.declined()) {
    recorder_.reset();
    nodeWatch_.reset();
    return end;
  }
  run_.endedUtc = qxruns::utcNow();
  if (nodeWatch_) {
    run_.cluster = qxloadtest::keptCluster(server_.clusterNodes(), nodeWatch_->lost());
    nodeWatch_.reset();
  }
  run_.tls = qxloadtest::keptTls(tls_, server_.tlsSummary());
  qxloadtest::keepDriverRun(run_, driver, server_.scripts());
  return end;
}

void RunLifecycle::finishBreakdown(const std::function<void()>& whileWaiting) {
  if (!recorder_) return;
  qxbreakdown::Recorder* recorder = recorder_.get();
  std::future<void> finished = std::async(std::launch::async, [recorder] {
    try {
      recorder->finish();
    } catch (...) {
      // Its faults are notes of the breakdown; nothing of it may reach the run.
    }
  });
  if (whileWaiting) {
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      whileWaiting();
  }
  finished.wait();
  breakdown_ = recorder->results();
  run_.breakdown = qxbreakdown::keptBreakdown(breakdown_);
}

KeptRun RunLifecycle::keep(const std::filesystem::path& file) {
  KeptRun kept;
  try {
    kept.id = qxruns::RunStore(file).save(run_);
  } catch (const qxruns::StoreError& e) {
    kept.fault = e.fault();
    kept.error = e.what();
  }
  return kept;
}

}  // namespace qxlifecycle
