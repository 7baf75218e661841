// StallWatch: tells a server that has stopped answering from one that is only slow. A connection
// of its own asks the server a trivial question (its alias list, which every kind of server
// answers from its catalogue) several times a second; while the watch is armed, no answer for the
// stall time-out is a stall, and the armed action runs once, on the watch's thread, with how long
// the server has been silent. A slow statement on a server that still answers is no stall; nor is
// a server that refuses the watch at once (gone, not silent).
// Owned by the driver for one run; start(), arm(), disarm() and stall() from the driver's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sync/mutex.h"

namespace qxclient {
class Connection;
}

namespace qxloadtest {

// The default stall time-out, and its bounds (the window's setting and qxbench's option).
inline constexpr std::chrono::seconds kDefaultStallTimeout{15};
inline constexpr std::chrono::seconds kMinStallTimeout{1};
inline constexpr std::chrono::seconds kMaxStallTimeout{3600};

// A stall as it was declared.
struct Stall {
  std::chrono::system_clock::time_point at;  // when it was declared
  std::chrono::milliseconds silence{0};      // how long the server had not answered by then
};

class StallWatch {
 public:
  // Opens a logged-in connection whose every wait is bounded by the given milliseconds (the
  // server port's openWatchConnection). Called on the watch's thread.
  using Opener = std::function<std::shared_ptr<qxclient::Connection>(std::uint32_t timeoutMs)>;
  using Action = std::function<void(std::chrono::milliseconds silence)>;

  // Starts the watch's threads; the connection is opened on its own thread.
  StallWatch(Opener open, std::chrono::milliseconds timeout);
  // Stops both threads: closes its connection, and waits at most the time-out for an opening
  // in progress.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Waits until the watch's connection has answered once or could not be made, at most the
  // time-out. Empty when the watch is on; otherwise why it is off (it then never declares a
  // stall, and the run goes on without it).
  std::string started();

  // From now on a stall runs `action` (once per arm), on the watch's thread. A stall declared
  // while disarmed is remembered and runs the action as soon as the watch is armed again, if
  // the server still has not answered.
  void arm(Action action);
  // Returns once no action is running; none runs afterwards.
  void disarm();

  // The first stall of the run, if one was declared.
  std::optional<Stall> stall() const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  using Clock = std::chrono::steady_clock;
  void ask();    // the questioning thread
  void watch();  // the thread that compares the silence with the time-out

  const Opener open_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds period_;

  mutable qxsync::Mutex mu_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool startDone_ GUARDED_BY(mu_) = false;
  std::string offReason_ GUARDED_BY(mu_);  // set when the first connection failed
  std::shared_ptr<qxclient::Connection> conn_ GUARDED_BY(mu_);
  Clock::time_point lastAnswer_ GUARDED_BY(mu_);
  Action action_ GUARDED_BY(mu_);        // empty while disarmed
  bool fired_ GUARDED_BY(mu_) = false;   // the action of the current arm has run
  bool acting_ GUARDED_BY(mu_) = false;  // an action runs now, outside the lock
  std::optional<Stall> stall_ GUARDED_BY(mu_);

  std::thread asker_;
  std::thread watcher_;
};

}  // namespace qxloadtest
