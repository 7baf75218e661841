// TSQLThread (unit QueryThreadU): one simulated client of the load test. It holds its own pooled
// session, a database on the alias and one query with a prepared script; it is created paused,
// released once, runs its script once (reading one number) or in N transactions (counting lock
// conflicts), reports one outcome through a callback in its own thread and frees itself.
// Thread rule: the creator touches the object only inside ThreadWithDatabase::createAndPrepare's
// `prepare` step; release it through its StartGate, which outlives the object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "client/query.h"
#include "client/thread_with_database.h"
#include "loadtest/script_observer.h"
#include "sync/mutex.h"

namespace qxloadtest {

// Result callback (aResult, UID) and error callback (message, UID); both run in the worker.
using ResultCallback = std::function<void(long double aResult, const std::string& UID)>;
using ErrorCallback = std::function<void(const std::string& message, const std::string& UID)>;

// The wake-up word that start gates wait on. Gates of one script share one, so that releasing
// all of them wakes every waiting worker with a single broadcast: the workers then start within
// a scheduler tick of each other instead of one release call apart. Thread-safe.
class ReleaseSignal {
 public:
  // Wakes every gate waiting on this signal; each re-checks its own event.
  void notify();

 private:
  friend class StartGate;
  std::atomic<std::uint32_t> generation_{0};
};

// The worker's start signal (a manual-reset event, created non-signalled) with its paused flag.
// Shared by the worker and its creator, so releasing a worker that already ended and freed
// itself is safe and does nothing. Thread-safe.
class StartGate {
 public:
  // `signal`: the wake-up word shared with other gates; a gate of its own when empty.
  explicit StartGate(std::shared_ptr<ReleaseSignal> signal = nullptr);

  // Does nothing once the worker is terminated or when `value` equals the paused state;
  // otherwise stores it and resets (true) or sets (false) the event.
  void setPaused(bool value);
  // As setPaused, but leaves the wake-up to a later ReleaseSignal::notify() of the shared
  // signal. Returns true when the event became set.
  bool setPausedQuietly(bool value);
  bool paused() const;
  // Waits, without a time limit, until the event is set.
  void wait();
  // The worker ended its run (or failed): later setPaused calls do nothing.
  void markTerminated();

 private:
  std::shared_ptr<ReleaseSignal> signal_;
  std::atomic<bool> signalled_{false};
  mutable qxsync::Mutex mutex_;
  bool paused_ GUARDED_BY(mutex_) = true;
  bool terminated_ GUARDED_BY(mutex_) = false;
};

// When the worker's own run began and ended: one clock read each, written once each by the
// worker, read by its creator once the worker has ended (its thread handle orders the two).
// Outlives the worker, as its start gate does. Thread-safe.
class SpanMarks {
 public:
  void markReleased() noexcept;
  // After markReleased, the first call only; nothing for a worker never released.
  void markEnded() noexcept;
  WorkerSpan span(int client) const;

 private:
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> released_{0};
  std::atomic<Clock::rep> ended_{0};
};

// Milliseconds of a 32-bit tick counter (wraps after 49.7 days; differences stay right mod 2^32).
std::uint32_t tickCount();

class TSQLThread : public qxclient::ThreadWithDatabase {
 public:
  // Construct only through ThreadWithDatabase::createAndPrepare (or create): that starts the
  // thread and returns once doBeforeExecute() has finished there, re-raising its failure.
  // `releaseSignal` lets the creator release many workers with one wake-up (see StartGate).
  TSQLThread(std::string aSQLString, qxclient::ThreadPriority aThreadPriority,
             qxclient::SessionPool& aSessionPool, std::string aAlias, std::string aResultFieldName,
             std::string UID, ErrorCallback ExceptionHandler, std::int32_t Passes,
             std::shared_ptr<ReleaseSignal> releaseSignal = nullptr, std::string sessionLabel = {});
  ~TSQLThread() override;

  // Writes the paused state through the start gate (see StartGate::setPaused).
  void SetPaused(bool Value) { FEvent->setPaused(Value); }
  // The start gate, for releasing the worker after the object may be gone.
  std::shared_ptr<StartGate> startGate() const { return FEvent; }
  // Its own span (release to reply), readable after the object is gone.
  std::shared_ptr<SpanMarks> spanMarks() const { return FSpan; }

  // Bound by the creator before release; called at most once, only after a run without error.
  void setOnAfterExecute(ResultCallback callback) { FOnAfterExecute = std::move(callback); }

  bool Completed() const { return FCompleted; }
  qxclient::Query* GetQuery() const { return FQuery.get(); }
  std::uint32_t Runtime() const { return FRuntime; }
  long double ExecutionTime() const { return FExecutionTime; }

 protected:
  void doTerminate() override;
  void doBeforeExecute() override;
  void doAfterExecute() override;
  void innerExecute() override;
  // Logs the failure, hands its message to the error callback and marks the thread terminated.
  virtual void HandleException(const std::string& message);

 private:
  // Readies the query's request before the wait for the start signal; never throws.
  void prepareQuery() noexcept;

  bool FCompleted = false;
  ResultCallback FOnAfterExecute;
  std::uint32_t FRuntime = 0;
  std::exception_ptr FException;  // set only while HandleException runs
  long double FExecutionTime = 0;
  ErrorCallback FOnException;
  std::unique_ptr<qxclient::Query> FQuery;
  std::string FResultFieldName;
  std::string FUID;
  std::shared_ptr<StartGate> FEvent;
  std::shared_ptr<SpanMarks> FSpan = std::make_shared<SpanMarks>();
  std::int32_t FPasses;
  std::string FSQLString;
  std::string FSessionLabel;  // its server session's label (plan.h, workerLabel); may be empty
};

}  // namespace qxloadtest
