// posix_spawn with two output pipes read by one thread, and a pidfd for bounded waits on the end.
#include "tests/window/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Starts a child process with its stdout and stderr on pipes, collects both in memory and ends the
// child within bounded waits. The constructor spawns the child, opens a pidfd on it and hands the
// pipes' read ends to a reader thread. That thread appends to out_ and err_ under mutex_ and
// signals changed_, which waitForOutput sleeps on. The exit status travels separately: waitExit
// polls the pidfd, reaps the child once and caches the result, on which stop and report rely.
extern char** environ;

namespace qxwindowtest {
namespace {

std::vector<std::string> environmentWith(const Environment& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool changed = false;
    // Comparing through the "=" keeps longer names apart: a change to PATH matches "PATH=/bin" but
    // not "PATHEXT=x", whose fifth character is "E".
    for (const auto& [name, value] : changes)
      changed |= entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!changed) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// The result points into the strings of v, so v must outlive it and stay unmodified. The closing
// null ends the array, as exec expects.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives 3, an end by SIGKILL (9) gives 137.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

BackgroundProcess::BackgroundProcess(std::string name, std::vector<std::string> argv,
                                     const Environment& env)
    : name_(std::move(name)) {
  // setpriv gives the program a death signal for when this thread ends, then becomes it.
  static const char* const kSetpriv = "/usr/bin/setpriv";
  // The exec keeps the process id, so pid_ and the signals sent to it reach the program itself.
  if (::access(kSetpriv, X_OK) == 0) argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "KILL"});
  std::vector<std::string> envStrings = environmentWith(env);
  auto args = cstrings(argv);
  auto envp = cstrings(envStrings);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error(name_ + ": pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error(name_ + ": pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  // Both write ends are closed here next, since the reader would never see end of file while this
  // process held one.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    // A constructor that throws gets no destructor call, so the descriptors are closed by hand.
    for (int fd : {outPipe[0], errPipe[0], wakeFds_[0], wakeFds_[1]}) ::close(fd);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // A pidfd turns readable when the process ends, which gives waitExit a poll with a time limit
  // that waitpid lacks.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    const int error = errno;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    for (int fd : {outPipe[0], errPipe[0], wakeFds_[0], wakeFds_[1]}) ::close(fd);
    throw std::runtime_error(name_ + ": pidfd_open: " + std::strerror(error));
  }
  // Started last, once the mutex and buffers it uses exist; readOutput now owns both read ends and
  // closes them.
  reader_ = std::thread([this, out = outPipe[0], err = errPipe[0]] { readOutput(out, err); });
}

BackgroundProcess::~BackgroundProcess() {
  // The child ends first, then the byte wakes the reader. The wake pipe is closed only after the
  // join because the reader polls it.
  stop();
  (void)!::write(wakeFds_[1], "x", 1);
  reader_.join();
  for (int fd : {pidfd_, wakeFds_[0], wakeFds_[1]})
    if (fd >= 0) ::close(fd);
}

void BackgroundProcess::readOutput(int outFd, int errFd) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;  // stopping: a grandchild may still hold the pipes
    for (int i = 0; i < 2; ++i) {
      // A closed pipe has fd -1, which poll ignores. A hang-up also counts as an event, so what is
      // left gets read until read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
      changed_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  // Reached from each way out of the loop, so a waiter does not sleep out its bound once no more
  // output can come.
  std::lock_guard<std::mutex> lock(mutex_);
  outputClosed_ = true;
  changed_.notify_all();
}

std::string BackgroundProcess::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

bool BackgroundProcess::waitForOutput(
    const std::function<bool(const std::string&, const std::string&)>& done,
    std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool result = false;
  // The predicate is tested before the first sleep, so earlier output counts. It runs with mutex_
  // held: `done` must use its arguments and not call out() or err().
  changed_.wait_for(lock, bound, [&] {
    result = done(out_, err_);
    return result || outputClosed_;
  });
  return result;
}

std::optional<int> BackgroundProcess::waitExit(std::chrono::milliseconds bound) {
  // A child can be reaped only once, so later calls answer from the cache.
  if (exitStatus_) return exitStatus_;
  pollfd p{pidfd_, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, static_cast<int>(bound.count()));
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return std::nullopt;
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  exitStatus_ = statusOf(wstatus);
  return exitStatus_;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  // After reaping, the process id may belong to another process, so no signal is sent.
  if (exitStatus_) return *exitStatus_;
  ::kill(pid_, SIGTERM);
  if (auto status = waitExit(grace)) return *status;
  ::kill(pid_, SIGKILL);
  return waitExit(std::chrono::seconds(30)).value_or(-1);
}

std::string BackgroundProcess::report() const {
  // Says "running" until waitExit or stop has collected the status, even if the program has
  // already ended.
  std::string state =
      exitStatus_ ? "exited with status " + std::to_string(*exitStatus_) : "running";
  return "--- " + name_ + " (pid " + std::to_string(pid_) + ", " + state + ") stdout:\n" + out() +
         "--- " + name_ + " stderr:\n" + err();
}

}  // namespace qxwindowtest
