// Test support: a bound on one test case that ends the program loudly on a hang, and a poll for
// a state to come about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qxtestsupport {

// Ends the program when the case has not finished within `bound`: a hung run must not hang the
// suite. Before it aborts it prints the case's name, every thread's stack (through gdb, where the
// machine has it: the stacks are what tells a hang on a CI machine apart) and kills this
// process's own child processes, so that no server it started stays behind holding its output.
class HangBound {
 public:
  HangBound(std::string name, std::chrono::seconds bound);
  ~HangBound();
  HangBound(const HangBound&) = delete;
  HangBound& operator=(const HangBound&) = delete;

 private:
  void watch();
  std::string name_;
  std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Polls `ready` every few milliseconds until it holds (true) or `bound` passes (false).
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound);

// Kills (SIGKILL) every process whose parent is this one.
void killOwnChildren();

}  // namespace qxtestsupport
