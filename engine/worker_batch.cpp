// Creating a worker binds its callbacks and takes its gate and handle inside the construction
// hand-shake, before the worker may end and free itself.
#include "engine/worker_batch.h"

#include "engine/registry.h"

namespace qxengine {

void WorkerBatch::create(const std::string& sql, qxclient::SessionPool& pool,
                         const std::string& alias, const std::string& uid, int passes,
                         ClientRegistry& registry) {
  auto link = std::make_shared<WorkerLink>();
  ErrorCallback onError = [&registry](const std::string& message, const std::string& UID) {
    registry.OnThreadError(message, UID);
  };
  qxclient::ThreadWithDatabase::createAndPrepare<TSQLThread>(
      [&](TSQLThread& worker) {
        worker.setOnAfterExecute([&registry](long double result, const std::string& UID) {
          registry.OnGetThreadResult(result, UID);
        });
        link->gate = worker.startGate();
        link->handle = worker.handle();
      },
      sql, qxclient::ThreadPriority::kNormal, pool, alias, std::string("result"), uid,
      std::move(onError), passes, signal_);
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

std::vector<std::shared_ptr<WorkerLink>> WorkerBatch::take() {
  std::vector<std::shared_ptr<WorkerLink>> out;
  out.swap(links_);
  signal_ = std::make_shared<ReleaseSignal>();  // the next workers get a signal of their own
  return out;
}

}  // namespace qxengine
