// Creating a worker binds its callbacks and takes its gate and handle inside the construction
// hand-shake, before the worker may end and free itself.
#include "loadtest/worker_batch.h"

#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "sync/mutex.h"

namespace qxloadtest {

void WorkerBatch::create(const PlannedWorker& worker, qxclient::SessionPool& pool,
                         const std::string& alias, ClientRegistry& registry) {
  auto link = std::make_shared<WorkerLink>();
  link->client = worker.client;
  link->sink = std::make_shared<ReportSink>(registry);
  ErrorCallback onError = [sink = link->sink](const std::string& message, const std::string& UID) {
    sink->error(message, UID);
  };
  qxclient::ThreadWithDatabase::createAndPrepare<TSQLThread>(
      [&](TSQLThread& thread) {
        thread.setOnAfterExecute([sink = link->sink](long double result, const std::string& UID) {
          sink->result(result, UID);
        });
        link->gate = thread.startGate();
        link->handle = thread.handle();
        link->span = thread.spanMarks();
      },
      worker.sql, qxclient::ThreadPriority::kNormal, pool, alias, std::string(kResultColumn),
      worker.uid, std::move(onError), worker.passes, signal_, workerLabel(worker));
  links_.push_back(std::move(link));
}

void WorkerBatch::releaseAll() {
  for (const auto& link : links_) link->gate->setPausedQuietly(false);
  signal_->notify();
}

bool WorkerBatch::waitAll() const {
  std::vector<qxclient::ThreadHandle> handles;
  handles.reserve(links_.size());
  for (const auto& link : links_) handles.push_back(link->handle);
  return qxclient::ThreadHandle::waitForAll(handles);
}

std::vector<WorkerSpan> WorkerBatch::spans() const {
  std::vector<WorkerSpan> out;
  out.reserve(links_.size());
  for (const auto& link : links_) out.push_back(link->span->span(link->client));
  return out;
}

void ReportSink::error(const std::string& message, const std::string& UID) {
  qxsync::MutexLock lock(mutex_);
  if (registry_ != nullptr) registry_->OnThreadError(message, UID);
}

void ReportSink::result(long double result, const std::string& UID) {
  qxsync::MutexLock lock(mutex_);
  if (registry_ != nullptr) registry_->OnGetThreadResult(result, UID);
}

void ReportSink::cut() {
  qxsync::MutexLock lock(mutex_);
  registry_ = nullptr;
}

WorkerBatch::~WorkerBatch() {
  for (const auto& link : links_) link->sink->cut();
}

std::vector<std::shared_ptr<WorkerLink>> WorkerBatch::take() {
  for (const auto& link : links_) link->sink->cut();
  std::vector<std::shared_ptr<WorkerLink>> out;
  out.swap(links_);
  signal_ = std::make_shared<ReleaseSignal>();  // the next workers get a signal of their own
  return out;
}

}  // namespace qxloadtest
