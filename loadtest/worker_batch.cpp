// Creating a worker binds its callbacks and takes its gate, handle and connection inside the
// construction hand-shake, before the worker may end and free itself.
#include "loadtest/worker_batch.h"

#include "client/connection.h"
#include "client/session.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "sync/mutex.h"

namespace qxloadtest {

// Creates SQL worker threads that wait at a gate, releases them together, waits for them and can
// end their statements early. create() gives each worker a link and a ReportSink, which stands
// between its callbacks and the registry; releaseAll(), waitAll() and spans() follow in that order
// on copies of the links. mu_ guards the lists and the signal and is dropped before a worker, sink
// or connection is called, so abandon() can run in another thread. take() and the destructor cut
// the sinks without waiting for the workers to end.
void WorkerBatch::create(const PlannedWorker& worker, qxclient::SessionPool& pool,
                         const std::string& alias, ClientRegistry& registry) {
  auto link = std::make_shared<WorkerLink>();
  link->client = worker.client;
  link->sink = std::make_shared<ReportSink>(registry);
  // The callback shares ownership of the sink, so a worker that outlives the batch still has a
  // valid object to report to.
  ErrorCallback onError = [sink = link->sink](const std::string& message, const std::string& UID) {
    sink->error(message, UID);
  };
  std::shared_ptr<ReleaseSignal> signal;
  {
    qxsync::MutexLock lock(mu_);
    signal = signal_;
  }
  qxclient::ThreadWithDatabase::createAndPrepare<TSQLThread>(
      [&](TSQLThread& thread) {
        thread.setOnAfterExecute([sink = link->sink](long double result, const std::string& UID) {
          sink->result(result, UID);
        });
        link->gate = thread.startGate();
        link->handle = thread.handle();
        link->span = thread.spanMarks();
        link->connection = thread.session().sharedConnection();
      },
      worker.sql, qxclient::ThreadPriority::kNormal, pool, alias, std::string(kResultColumn),
      worker.uid, std::move(onError), worker.passes, signal, workerLabel(worker));
  std::vector<Abandoned> abandons;
  {
    qxsync::MutexLock lock(mu_);
    // Adding the link and copying abandoned_ under one lock leaves no gap: an abandon() that took
    // the lock earlier is in the copy, and a later one finds the link in links_.
    links_.push_back(link);
    abandons = abandoned_;
  }
  std::string abandoned;
  for (const Abandoned& a : abandons) {
    // An empty `only` matches every client. When several calls match, the reason of the last one
    // is used.
    if (!a.only || a.only(link->client)) abandoned = a.reason;
  }
  if (abandoned.empty()) return;
  // Created while abandon() ran: it may not have seen this worker.
  link->sink->abandoned(abandoned);
  if (link->connection) link->connection->close();
}

std::vector<std::shared_ptr<WorkerLink>> WorkerBatch::links() const {
  qxsync::MutexLock lock(mu_);
  return links_;
}

bool WorkerBatch::empty() const {
  qxsync::MutexLock lock(mu_);
  return links_.empty();
}

std::size_t WorkerBatch::size() const {
  qxsync::MutexLock lock(mu_);
  return links_.size();
}

void WorkerBatch::releaseAll() {
  std::shared_ptr<ReleaseSignal> signal;
  {
    qxsync::MutexLock lock(mu_);
    signal = signal_;
  }
  // Only opens the gates; the workers are woken by the one notify() below, on the signal they were
  // created with.
  for (const auto& link : links()) link->gate->setPausedQuietly(false);
  signal->notify();
}

bool WorkerBatch::waitAll() const {
  std::vector<qxclient::ThreadHandle> handles;
  for (const auto& link : links()) handles.push_back(link->handle);
  return qxclient::ThreadHandle::waitForAll(handles);
}

std::vector<WorkerSpan> WorkerBatch::spans() const {
  std::vector<WorkerSpan> out;
  for (const auto& link : links()) out.push_back(link->span->span(link->client));
  return out;
}

void WorkerBatch::abandon(const std::string& reason, std::function<bool(int client)> only) {
  std::vector<std::shared_ptr<WorkerLink>> all;
  {
    qxsync::MutexLock lock(mu_);
    abandoned_.push_back(Abandoned{reason, only});
    all = links_;
  }
  // An empty `only` must not be called, so the filter is skipped and all links stay.
  if (only) std::erase_if(all, [&](const auto& link) { return !only(link->client); });
  // Every error first, then the closes: a worker whose wait ends reports the reason.
  for (const auto& link : all) link->sink->abandoned(reason);
  for (const auto& link : all) {
    if (link->connection) link->connection->close();
  }
}

void ReportSink::error(const std::string& message, const std::string& UID) {
  qxsync::MutexLock lock(mutex_);
  // The registry is called with mutex_ held, which is why cut() cannot return in the middle of a
  // report. An abandoned worker's own message is replaced by reason_; a result is still passed on
  // unchanged.
  if (registry_ != nullptr) registry_->OnThreadError(reason_.empty() ? message : reason_, UID);
}

void ReportSink::result(long double result, const std::string& UID) {
  qxsync::MutexLock lock(mutex_);
  if (registry_ != nullptr) registry_->OnGetThreadResult(result, UID);
}

void ReportSink::cut() {
  qxsync::MutexLock lock(mutex_);
  registry_ = nullptr;
}

void ReportSink::abandoned(std::string reason) {
  qxsync::MutexLock lock(mutex_);
  reason_ = std::move(reason);
}

WorkerBatch::~WorkerBatch() {
  for (const auto& link : links()) link->sink->cut();
}

std::vector<std::shared_ptr<WorkerLink>> WorkerBatch::take() {
  std::vector<std::shared_ptr<WorkerLink>> out;
  {
    qxsync::MutexLock lock(mu_);
    out.swap(links_);
    // Workers already handed over keep the old signal, so a later releaseAll() does not notify
    // them.
    signal_ = std::make_shared<ReleaseSignal>();  // the next workers get a signal of their own
  }
  for (const auto& link : out) link->sink->cut();
  return out;
}

}  // namespace qxloadtest
