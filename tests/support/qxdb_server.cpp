// Starting and stopping a real qxdb for integration tests. Processes are spawned with
// posix_spawn (safe in multi-threaded test programs) and awaited through a pidfd, so every wait
// has a bound without sleeping.
#include "tests/support/qxdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace qxtestsupport {
namespace {

constexpr int kStartupBoundMs = 20000;  // init + serve on a loaded 2-core machine
constexpr int kStopGraceMs = 15000;     // SIGTERM grace before SIGKILL

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("QxdbServer: " + what);
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + value);
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with env; when stdoutFd >= 0 the child's stdout goes there. The child gets
// SIGKILL when the spawning thread dies (a test killed by a signal or a sanitizer), so no
// orphaned server keeps the test's output open and makes the test runner wait for its time-out.
// setpriv sets that death signal and then becomes the program, keeping the pid.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdoutFd) {
  static const char* const kSetpriv = "/usr/bin/setpriv";
  if (::access(kSetpriv, X_OK) == 0) argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "KILL"});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  auto args = cstrings(argv);
  auto envp = cstrings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int openPidfd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) fail(std::string("pidfd_open: ") + std::strerror(errno));
  return fd;
}

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Waits up to boundMs for the process behind pidfd to end; returns its status or nullopt.
std::optional<int> reap(pid_t pid, int pidfd, int boundMs) {
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, boundMs);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) return -1;
  return statusOf(wstatus);
}

}  // namespace

std::string qxdbBinary() {
  return QX_QXDB_BINARY;
}
std::string qxsqlBinary() {
  return QX_QXSQL_BINARY;
}

BusyLoopbackPort::BusyLoopbackPort(int socketType) {
  fd_ = ::socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (socketType == SOCK_STREAM && ::listen(fd_, 1) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fail("cannot hold a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

BusyLoopbackPort::~BusyLoopbackPort() {
  ::close(fd_);
}

std::uint16_t freeLoopbackPort() {
  return BusyLoopbackPort(SOCK_STREAM).port();
}

QxdbServer::QxdbServer(QxdbOptions opts) : opts_(std::move(opts)) {
  const std::filesystem::path parent =
      opts_.dataParent.empty() ? std::filesystem::temp_directory_path() : opts_.dataParent;
  std::string tmpl = (parent / "qxdb-test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  dataDir_ = tmpl;

  try {
    std::vector<std::string> argv{qxdbBinary(), "init", "--data", dataDir_.string()};
    for (const auto& a : opts_.aliases) {
      argv.push_back("--alias");
      argv.push_back(a);
    }
    const pid_t init = spawn(argv, environmentWith("QXDB_ADMIN_PASSWORD", opts_.adminPassword), -1);
    const int fd = openPidfd(init);
    const auto status = reap(init, fd, kStartupBoundMs);
    ::close(fd);
    if (!status) {
      ::kill(init, SIGKILL);
      ::waitpid(init, nullptr, 0);
      fail("qxdb init did not finish in time");
    }
    if (*status != 0) fail("qxdb init exited with status " + std::to_string(*status));

    // A port picked here can be taken by someone else before qxdb binds it: try a few.
    for (int attempt = 0;; ++attempt) {
      port_ = freeLoopbackPort();
      try {
        spawnServe();
        break;
      } catch (const std::runtime_error&) {
        if (attempt == 4) throw;
      }
    }
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
    throw;
  }
}

QxdbServer::~QxdbServer() {
  if (pid_ > 0) terminate();
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
}

void QxdbServer::start() {
  if (pid_ > 0) fail("start() while the server runs");
  spawnServe();
}

void QxdbServer::spawnServe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe failed");
  std::vector<std::string> argv{qxdbBinary(), "serve",
                                "--data",     dataDir_.string(),
                                "--listen",   "127.0.0.1:" + std::to_string(port_)};
  if (opts_.maxSessions > 0) {
    argv.push_back("--max-sessions");
    argv.push_back(std::to_string(opts_.maxSessions));
  }
  argv.insert(argv.end(), opts_.extraServeArgs.begin(), opts_.extraServeArgs.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  pid_t pid;
  try {
    pid = spawn(argv, env, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  pid_ = pid;
  pidfd_ = openPidfd(pid);
  stdoutFd_ = fds[0];

  // Wait (bounded) for the one line that says where the server listens.
  const std::string expected = "qxdb listening on 127.0.0.1:" + std::to_string(port_);
  std::string out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupBoundMs);
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{stdoutFd_, POLLIN, 0};
    const int rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    char buf[256];
    const ssize_t n = rc > 0 ? ::read(stdoutFd_, buf, sizeof buf) : -1;
    if (n <= 0) {
      // Timed out, or the server ended before it listened.
      ::kill(pid_, SIGKILL);
      const int status = waitExit(kStopGraceMs);
      fail(rc == 0 ? "qxdb serve did not report listening in time"
                   : "qxdb serve ended with status " + std::to_string(status));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.substr(0, out.find('\n')) != expected) {
    kill9();
    fail("unexpected first line from qxdb serve: " + out.substr(0, out.find('\n')));
  }
}

int QxdbServer::waitExit(int graceMs) {
  auto status = reap(pid_, pidfd_, graceMs);
  if (!status) {
    ::kill(pid_, SIGKILL);
    status = reap(pid_, pidfd_, -1);
  }
  ::close(pidfd_);
  ::close(stdoutFd_);
  pidfd_ = stdoutFd_ = -1;
  pid_ = -1;
  return status.value_or(-1);
}

int QxdbServer::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return waitExit(kStopGraceMs);
}

void QxdbServer::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitExit(kStopGraceMs);
}

}  // namespace qxtestsupport
