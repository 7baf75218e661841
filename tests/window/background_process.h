// A program that runs beside a test (an X server, a log viewer, the tool itself): its stdout and
// stderr are collected as they come, every wait on it has a bound, and it is stopped when the
// object goes, whatever the test did. Driven by one test thread; the output accessors may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qxwindowtest {

// Changes to the test's environment: a value sets the variable, nullopt removes it.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class BackgroundProcess {
 public:
  // Starts argv (argv[0] an absolute path) with stdin on /dev/null. Throws std::runtime_error
  // when it cannot start. The program is killed when the starting thread dies, so a test killed
  // by its time-out leaves nothing behind.
  BackgroundProcess(std::string name, std::vector<std::string> argv, const Environment& env = {});
  // stop() with the default grace.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  std::string out() const;
  std::string err() const;

  // Waits until `done` holds for the output so far, the program has closed its output, or
  // `bound` has passed; returns the last answer of `done`.
  bool waitForOutput(
      const std::function<bool(const std::string& out, const std::string& err)>& done,
      std::chrono::milliseconds bound);
  // Waits up to `bound` for the program to end: its exit status (128 + signal number when a
  // signal ended it), or nullopt while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds bound);
  // SIGTERM, SIGKILL when it has not ended within `grace`; returns the exit status. Does
  // nothing but return the status when the program has already ended.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Name, pid, state and everything it printed: for failure messages.
  std::string report() const;

 private:
  void readOutput(int outFd, int errFd);

  std::string name_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int wakeFds_[2] = {-1, -1};  // written by stop() to end the reader thread
  std::optional<int> exitStatus_;
  std::thread reader_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outputClosed_ = false;
};

}  // namespace qxwindowtest
