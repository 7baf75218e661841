// ThreadWithDatabase: base of a worker thread that owns a pooled session and a database on an
// alias (stands for the platform's thread-with-database class and its bases), and ThreadHandle,
// what its creator waits on. A worker object is touched by its creator only until it is
// released; everything else runs in its own thread, which frees the object when it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sync/mutex.h"

namespace qxclient {

class Database;
class PooledSession;
class Session;
class SessionPool;

enum class ThreadPriority { kIdle, kLowest, kLower, kNormal, kHigher, kHighest };

namespace detail {
// Shared between a worker's thread, its object and every handle; outlives the object.
struct ThreadState {
  qxsync::Mutex mu;
  std::condition_variable cv;
  bool initDone GUARDED_BY(mu) = false;         // doBeforeExecute has finished (or failed)
  std::exception_ptr initError GUARDED_BY(mu);  // its failure, re-raised by the creator
  bool exitAllowed GUARDED_BY(mu) = false;      // the creator's exit permission
  bool ended GUARDED_BY(mu) = false;            // the thread has finished and the object is gone
};
}  // namespace detail

// What a creator waits on. Copyable; stays valid after the worker freed itself.
class ThreadHandle {
 public:
  ThreadHandle() = default;  // an empty handle: waiting on it fails
  bool valid() const { return state_ != nullptr; }
  // true once the thread has finished: after doTerminate and after the object was freed.
  bool ended() const;
  void wait() const;  // no time limit; returns at once for an empty handle

  // Waits until every thread of `handles` has ended, any number of them, ended or not.
  // Returns false only if the wait itself failed (an empty handle); the valid ones are still
  // waited for.
  static bool waitForAll(const std::vector<ThreadHandle>& handles);

 private:
  friend class ThreadWithDatabase;
  explicit ThreadHandle(std::shared_ptr<detail::ThreadState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ThreadState> state_;
};

class ThreadWithDatabase {
 public:
  // Constructs T, starts its thread and returns once T's doBeforeExecute() has finished in the
  // new thread. If that step raised, its exception is raised here: the thread has then returned
  // its pooled session, runs no further step, and the object is destroyed. Otherwise the
  // creator's exit permission is granted and the object belongs to its thread, which frees it
  // when it ends: a worker whose next step fails at once may be gone by the time create()
  // returns, so bind callbacks and take the handle in createAndPrepare() instead.
  template <class T, class... Args>
  static T* create(Args&&... args) {
    static_assert(std::is_base_of_v<ThreadWithDatabase, T>);
    T* t = new T(std::forward<Args>(args)...);
    t->startAndWaitForInit({});  // deletes t and rethrows on failure
    return t;
  }

  // As create(), but runs `prepare(*t)` in the creator after the hand-shake and before the
  // exit permission is granted, so the object cannot free itself while `prepare` binds
  // callbacks or takes its handle. (After create() returns, a worker whose later steps fail
  // at once may already be gone.) An exception of `prepare` propagates; the thread runs on.
  template <class T, class Prepare, class... Args>
  static T* createAndPrepare(Prepare&& prepare, Args&&... args) {
    static_assert(std::is_base_of_v<ThreadWithDatabase, T>);
    T* t = new T(std::forward<Args>(args)...);
    t->startAndWaitForInit([&] { prepare(*t); });
    return t;
  }

  virtual ~ThreadWithDatabase();
  ThreadWithDatabase(const ThreadWithDatabase&) = delete;
  ThreadWithDatabase& operator=(const ThreadWithDatabase&) = delete;

  ThreadHandle handle() const { return ThreadHandle(state_); }
  bool terminated() const { return terminated_.load(); }
  void terminate() { terminated_.store(true); }  // only marks; the thread checks it
  ThreadPriority priority() const { return priority_; }

  // The thread's database (on the alias, opened by the first statement or setActive) and the
  // session of its pooled session. Valid from doBeforeExecute until doAfterExecute.
  Database& database();
  Session& session();

 protected:
  ThreadWithDatabase(ThreadPriority priority, SessionPool& pool, std::string alias);

  // Base: acquire a pooled session, create the database on the alias in it (not yet active).
  virtual void doBeforeExecute();
  virtual void innerExecute() = 0;
  // Base: forget the database (closing it on the server), wait for the exit permission, return
  // the pooled session. Exceptions escaping this step are swallowed by the thread.
  virtual void doAfterExecute();
  // Termination notification, runs in the thread after doAfterExecute; base: nothing.
  virtual void doTerminate();

 private:
  void startAndWaitForInit(const std::function<void()>& prepare);
  static void grantExit(detail::ThreadState& state);
  void run();  // the thread's body
  void waitForExitPermission();
  void releaseResources() noexcept;  // forget database, return pooled session

  ThreadPriority priority_;
  SessionPool& pool_;
  std::string alias_;
  std::atomic<bool> terminated_{false};
  PooledSession* pooled_ = nullptr;
  std::unique_ptr<Database> database_;
  std::shared_ptr<detail::ThreadState> state_;
};

}  // namespace qxclient
