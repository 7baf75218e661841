// Test support: runs a real qxdb for an integration test — `qxdb init` in a fresh temporary data
// directory, then `qxdb serve` on a free 127.0.0.1 port. Owned by the server-core tests; one
// QxdbServer is driven by one test thread (its methods are not synchronised).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qxtestsupport {

struct QxdbOptions {
  std::vector<std::string> aliases{"Bench"};
  std::string adminPassword = "Test-Admin-Pw-1";  // handed to `qxdb init` via QXDB_ADMIN_PASSWORD
  int maxSessions = 0;                            // 0: server default
  std::vector<std::string> extraServeArgs;
  std::filesystem::path dataParent;  // where the data directory is made; empty: the temp folder
};

// A qxdb process serving a temporary data directory on loopback.
class QxdbServer {
 public:
  // Returns once the server listens; throws std::runtime_error when init or serve fails.
  explicit QxdbServer(QxdbOptions opts = {});
  // SIGTERM with a bounded wait (then SIGKILL); removes the data directory.
  ~QxdbServer();
  QxdbServer(const QxdbServer&) = delete;
  QxdbServer& operator=(const QxdbServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& adminPassword() const { return opts_.adminPassword; }  // user "Administrator"
  const std::filesystem::path& dataDir() const { return dataDir_; }
  pid_t pid() const { return pid_; }

  // SIGTERM and wait (bounded; SIGKILL after it). Returns the exit status, or 128 + signal
  // number when the process died of a signal.
  int terminate();
  // SIGKILL and wait.
  void kill9();
  // (Re)starts `serve` on the same data directory and port after terminate()/kill9().
  void start();

 private:
  int waitExit(int graceMs);
  void spawnServe();

  QxdbOptions opts_;
  std::filesystem::path dataDir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdoutFd_ = -1;  // read end of the server's stdout, kept open so it never sees EPIPE
};

std::string qxdbBinary();   // absolute path of the built qxdb
std::string qxsqlBinary();  // absolute path of the built qxsql

// A port on 127.0.0.1 that was free a moment ago (the kernel picked it).
std::uint16_t freeLoopbackPort();

// A 127.0.0.1 port the kernel picked, held busy for the lifetime of the object: by a listening
// TCP socket (SOCK_STREAM) or a bound UDP one (SOCK_DGRAM).
class BusyLoopbackPort {
 public:
  explicit BusyLoopbackPort(int socketType);
  ~BusyLoopbackPort();
  BusyLoopbackPort(const BusyLoopbackPort&) = delete;
  BusyLoopbackPort& operator=(const BusyLoopbackPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qxtestsupport
