// WorkerBatch: the workers of one script at one load level, as the driver plans, releases and
// waits for them. Keeps for each worker only what stays valid after it freed itself (its start
// gate and its thread handle). Used by the thread that runs the driver; abandon() from any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/thread_with_database.h"
#include "loadtest/query_thread.h"
#include "sync/mutex.h"

namespace qxclient {
class Connection;
class SessionPool;
}  // namespace qxclient

namespace qxloadtest {

class ClientRegistry;
struct PlannedWorker;

// Where one worker's error and result go. Cut when the driver lets go of the worker, so that a
// worker left paused (it may still be connecting) never reports into a registry that has been
// cleared for another run or no longer exists. Safe from any thread.
class ReportSink {
 public:
  explicit ReportSink(ClientRegistry& registry) : registry_(&registry) {}
  void error(const std::string& message, const std::string& UID);
  void result(long double result, const std::string& UID);
  // From now on reports are dropped; returns once no report is being delivered.
  void cut();
  // The worker's statement is being abandoned because the server stopped answering: its error
  // from now on is `reason`, not what its closed connection says.
  void abandoned(std::string reason);

 private:
  qxsync::Mutex mutex_;
  ClientRegistry* registry_ GUARDED_BY(mutex_);  // null once cut
  std::string reason_ GUARDED_BY(mutex_);        // set once abandoned
};

// What the driver keeps of one worker.
class WorkerLink {
 public:
  std::shared_ptr<StartGate> gate;
  qxclient::ThreadHandle handle;
  std::shared_ptr<ReportSink> sink;
  std::shared_ptr<SpanMarks> span;
  // Its session's connection, closed to abandon its statement (thread-safe close).
  std::shared_ptr<qxclient::Connection> connection;
  int client = 0;
};

class WorkerBatch {
 public:
  // Creates the planned worker, paused, with normal priority and the result column "result", its
  // error callback and result callback bound to `registry`; its session comes from `pool`, its
  // database opens `alias`. Returns once the worker holds its session, database and query.
  // Throws what the worker's preparation threw.
  void create(const PlannedWorker& worker, qxclient::SessionPool& pool, const std::string& alias,
              ClientRegistry& registry);

  // Releases every worker in creation order (one that already ended is left alone), then wakes
  // them all with one broadcast.
  void releaseAll();
  // Waits without a time limit until every worker has ended; false if the wait itself failed.
  bool waitAll() const;
  // Each worker's own span, in creation order; read after waitAll().
  std::vector<WorkerSpan> spans() const;

  bool empty() const;
  std::size_t size() const;
  // Hands over the links (workers left paused) and empties the batch. The workers' reports are
  // cut: a worker still running after this reports nothing.
  std::vector<std::shared_ptr<WorkerLink>> take();
  // Abandons every worker's statement: its error becomes `reason` and its connection is closed
  // (a connection that can cancel the statement on the server does so as it closes), so that
  // its wait on a server that stopped answering ends now; a worker created afterwards in this
  // batch is abandoned as it is added. Safe from any thread, also while the driver creates
  // workers or waits for them.
  // `only`: the workers abandoned, by client number (all when empty).
  void abandon(const std::string& reason, std::function<bool(int client)> only = {});

  WorkerBatch() = default;
  ~WorkerBatch();  // cuts the reports of workers that are still running
  WorkerBatch(const WorkerBatch&) = delete;
  WorkerBatch& operator=(const WorkerBatch&) = delete;

 private:
  // The links, copied under the lock before anything is called on them.
  std::vector<std::shared_ptr<WorkerLink>> links() const;

  // Written by the driver's thread; read by it and by abandon() from the stall watch's.
  mutable qxsync::Mutex mu_;
  std::vector<std::shared_ptr<WorkerLink>> links_ GUARDED_BY(mu_);
  std::shared_ptr<ReleaseSignal> signal_ GUARDED_BY(mu_) = std::make_shared<ReleaseSignal>();
  struct Abandoned {
    std::string reason;
    std::function<bool(int client)> only;
  };
  std::vector<Abandoned> abandoned_ GUARDED_BY(mu_);  // each abandon() call
};

}  // namespace qxloadtest
