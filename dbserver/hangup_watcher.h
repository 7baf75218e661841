// Watches the sockets of sessions whose request is running in the engine and reports a peer that
// hangs up, so that the session can cancel its engine work instead of finishing it for nobody.
// Owned by the qxdb server; watch()/unwatch() are thread-safe, callbacks run on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "sync/mutex.h"

namespace qxdb {

class HangupWatcher {
 public:
  HangupWatcher();   // starts the watcher thread; throws std::system_error
  ~HangupWatcher();  // stops and joins it
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Calls onHangup once, on the watcher thread, if the peer of fd hangs up (or the socket fails)
  // before unwatch(token). The fd must stay open until unwatch() returns.
  std::uint64_t watch(int fd, std::function<void()> onHangup);
  // Stops watching; when it returns, the callback of the token is neither running nor will run.
  void unwatch(std::uint64_t token);

 private:
  struct Entry {
    int fd;
    std::function<void()> onHangup;
  };
  void run();
  void wake();

  int wakeFd_ = -1;  // eventfd: tells the thread that the watched set changed

  qxsync::Mutex mu_;
  std::condition_variable callbackDone_;
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t nextToken_ GUARDED_BY(mu_) = 1;
  std::uint64_t runningToken_ GUARDED_BY(mu_) = 0;  // token whose callback runs now, 0 when none
  bool stop_ GUARDED_BY(mu_) = false;

  std::thread thread_;
};

}  // namespace qxdb
