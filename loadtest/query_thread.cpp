// The worker's run. Every diagnostic message text and its place is part of the tool's trace:
// keep them exact ("Close Session" and "TSQLThread Runtime" take the UID with no blank).
#include "loadtest/query_thread.h"

#include <chrono>

#include "client/connection.h"
#include "client/database.h"
#include "client/session.h"
#include "loadtest/passes.h"
#include "logging/codesite.h"
#include "sync/mutex.h"

namespace qxloadtest {

using qxlog::CodeSite;

void ReleaseSignal::notify() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  generation_.notify_all();
}

StartGate::StartGate(std::shared_ptr<ReleaseSignal> signal)
    : signal_(signal ? std::move(signal) : std::make_shared<ReleaseSignal>()) {}

bool StartGate::setPausedQuietly(bool value) {
  qxsync::MutexLock lock(mutex_);
  if (terminated_ || value == paused_) return false;
  paused_ = value;
  signalled_.store(!value, std::memory_order_release);
  return !value;
}

void StartGate::setPaused(bool value) {
  if (setPausedQuietly(value)) signal_->notify();
}

bool StartGate::paused() const {
  qxsync::MutexLock lock(mutex_);
  return paused_;
}

void StartGate::wait() {
  // The event is set before the generation moves on, so a wake-up between the two loads below
  // is never lost: either the flag is seen, or the wait returns at once on the new generation.
  for (;;) {
    const std::uint32_t generation = signal_->generation_.load(std::memory_order_acquire);
    if (signalled_.load(std::memory_order_acquire)) return;
    signal_->generation_.wait(generation, std::memory_order_acquire);
  }
}

void StartGate::markTerminated() {
  qxsync::MutexLock lock(mutex_);
  terminated_ = true;
}

void SpanMarks::markReleased() noexcept {
  released_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void SpanMarks::markEnded() noexcept {
  if (released_.load(std::memory_order_relaxed) == 0 || ended_.load(std::memory_order_relaxed) != 0)
    return;
  ended_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

WorkerSpan SpanMarks::span(int client) const {
  WorkerSpan s;
  s.client = client;
  s.released = Clock::time_point(Clock::duration(released_.load(std::memory_order_relaxed)));
  s.ended = Clock::time_point(Clock::duration(ended_.load(std::memory_order_relaxed)));
  return s;
}

std::uint32_t tickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms.count());
}

TSQLThread::TSQLThread(std::string aSQLString, qxclient::ThreadPriority aThreadPriority,
                       qxclient::SessionPool& aSessionPool, std::string aAlias,
                       std::string aResultFieldName, std::string UID,
                       ErrorCallback ExceptionHandler, std::int32_t Passes,
                       std::shared_ptr<ReleaseSignal> releaseSignal, std::string sessionLabel)
    : qxclient::ThreadWithDatabase(aThreadPriority, aSessionPool, std::move(aAlias)),
      FOnException(std::move(ExceptionHandler)),
      FResultFieldName(std::move(aResultFieldName)),
      FUID(std::move(UID)),
      FEvent(std::make_shared<StartGate>(std::move(releaseSignal))),
      FPasses(Passes),
      FSQLString(std::move(aSQLString)),
      FSessionLabel(std::move(sessionLabel)) {}

TSQLThread::~TSQLThread() = default;  // frees FQuery, then drops its share of FEvent

void TSQLThread::doTerminate() {
  qxclient::ThreadWithDatabase::doTerminate();
}

void TSQLThread::doBeforeExecute() {
  qxclient::ThreadWithDatabase::doBeforeExecute();
  FCompleted = false;
  FQuery = std::make_unique<qxclient::Query>();
  FQuery->setDatabase(&database());
  FQuery->setSql(FSQLString);
}

void TSQLThread::innerExecute() {
  FException = nullptr;
  FExecutionTime = 0;
  // A first reading, so that a run failing before its database is open reports the time since
  // its start rather than a meaningless value; replaced once the database is open.
  FRuntime = tickCount();
  try {
    CodeSite.Send("Connecting to Database: " + FUID);
    if (!FSessionLabel.empty() && database().session())
      database().session()->connection().setLabel(FSessionLabel);
    database().setActive(true);
    CodeSite.Send("Connected to Database: " + FUID);
    FRuntime = tickCount();
    prepareQuery();
    FEvent->wait();
    FSpan->markReleased();
    CodeSite.Send("Go: " + FUID);
    if (FPasses == 1) {
      FExecutionTime = runOnce(*FQuery, FResultFieldName);
    } else {
      runPasses(*FQuery, FPasses, FExecutionTime);
    }
    FSpan->markEnded();
    if (FQuery->active()) FQuery->close();
    qxclient::Session* session = database().session();
    session->closeInactiveFolders();
    session->closeInactiveTables();
    CodeSite.Send("Close Session" + FUID);
  } catch (const std::exception& e) {
    HandleException(e.what());
  } catch (...) {
    HandleException("Unknown exception.");
  }
}

void TSQLThread::prepareQuery() noexcept {
  // The request is encoded while the worker waits, so that once released it only sends it.
  // Nothing here may fail the run: a query that cannot be prepared fails when it runs.
  try {
    FQuery->prepare();
  } catch (...) {
  }
}

void TSQLThread::HandleException(const std::string& message) {
  FSpan->markEnded();
  FException = std::current_exception();
  try {
    CodeSite.Send("Error", message);
    CodeSite.Send("Generating SQL", FSQLString);
    if (FOnException) FOnException(message, FUID);
  } catch (...) {
    // The worker must end whatever the callback does; its outcome is already being reported.
  }
  FException = nullptr;
  terminate();
  FEvent->markTerminated();
}

void TSQLThread::doAfterExecute() {
  FCompleted = true;
  FRuntime = tickCount() - FRuntime;
  if (!terminated() && FOnAfterExecute) FOnAfterExecute(FExecutionTime, FUID);
  qxclient::ThreadWithDatabase::doAfterExecute();
  CodeSite.Send("TSQLThread Runtime" + FUID, FRuntime, false);
  terminate();
  FEvent->markTerminated();
}

}  // namespace qxloadtest
