#include "tests/support/hang_bound.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qxtestsupport {

namespace {

// Every thread's stack, printed by gdb attached to this process; nothing where there is no gdb.
void printStacks() {
  const pid_t self = ::getpid();
  // Where the kernel lets only a process's ancestors trace it, let the debugger in.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(self);
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex",
             "set print frame-arguments presence", "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // gdb ends on its own once it has printed; a gdb that hangs must not keep the program alive.
  for (int i = 0; i < 1200; ++i) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    ::usleep(50000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

void killOwnChildren() {
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) ::kill(std::stoi(name), SIGKILL);
  }
}

HangBound::HangBound(std::string name, std::chrono::seconds bound)
    : name_(std::move(name)), bound_(bound), thread_([this] { watch(); }) {}

HangBound::~HangBound() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HangBound::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, bound_, [this] { return done_; })) return;
  std::fprintf(stderr, "%s: case '%s' hung (no end within %lld s); every thread's stack:\n",
               program_invocation_short_name, name_.c_str(),
               static_cast<long long>(bound_.count()));
  std::fflush(stderr);
  printStacks();
  killOwnChildren();
  std::abort();
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qxtestsupport
