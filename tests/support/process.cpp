// posix_spawn with two pipes read by one poll() loop, so a chatty program can fill neither.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

// Runs a child program to completion with captured output, and freezes or thaws sets of processes
// by signal. A run builds the environment and argument arrays, spawns the child, drains its pipes
// until both reach end of file or the deadline passes, then reaps it. Freezing sends its signals
// first and then polls /proc for the state of each thread. The calls share no state of their own,
// but each run reads the process environment.
extern char** environ;

namespace qxtestsupport {

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                         int boundMs) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    // Comparing with the "=" included keeps an override of PATH from also dropping a variable such
    // as PATHX.
    for (const auto& [name, value] : env)
      overridden |= entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!overridden) envStrings.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) envStrings.push_back(name + "=" + *value);

  // The spawn call takes mutable char pointers, so they point into these copies, which must not
  // change or go away before it returns.
  std::vector<std::string> args = argv;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, and out of programs that other
  // threads start meanwhile; a stray write end would hold back end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent's write ends must be closed before reading, or the pipes would never report end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  ProcessResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout goes back to the deadline check, which alone decides that time is up.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up can arrive without POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so the other pipe can be drained alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The kill must come before waitpid(), which has no time limit.
  if (timedOut) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Thrown only after the child is reaped, so a timeout leaves no zombie.
  if (timedOut)
    throw std::runtime_error(argv[0] + " did not end within " + std::to_string(boundMs) + " ms");
  // Death by SIGKILL (9), for example, gives 137.
  result.exitStatus = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

namespace {

// True once every thread of `pid` is stopped (or the process is gone).
bool allThreadsStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // With an error code, a missing task directory gives an empty loop, and so true, instead of an
  // exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself contain ")", so the last one counts: in
    // "42 (a) b) T 1" the state is the T two places after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;  // thread gone
    const char state = line[close + 2];
    if (state != 'T' && state != 't') return false;
  }
  return true;
}

}  // namespace

void stopProcesses(const std::vector<pid_t>& pids) {
  for (const pid_t p : pids) ::kill(p, SIGSTOP);
  // One deadline covers the whole list, not five seconds for each process.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const pid_t p : pids) {
    while (!allThreadsStopped(p) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void continueProcesses(const std::vector<pid_t>& pids) {
  for (const pid_t p : pids) ::kill(p, SIGCONT);
}

}  // namespace qxtestsupport
