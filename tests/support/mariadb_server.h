// Test support: a private MariaDB server for integration tests — a data directory from
// mariadb-install-db (made once per build tree, copied) in a fresh temporary directory (owned by
// the `mysql` system user when the test runs as root), then mariadbd on 127.0.0.1 at a free port
// below 32768 and on a Unix socket inside that directory. One MariaDbServer per test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qxtestsupport {

struct MariaDbServerOptions {
  // An account with every privilege, reached over TCP with this password.
  std::string adminUser = "qxtest_admin";
  std::string adminPassword = "Test-Maria-Pw-1";
  std::vector<std::string> settings;  // extra server options, "--name=value"
};

class MariaDbServer {
 public:
  // Returns once the server accepts connections; throws std::runtime_error when the install or
  // the start fails (the message carries the server's log).
  explicit MariaDbServer(MariaDbServerOptions opts = {});
  // Stops the server (SIGTERM, SIGKILL when that fails in time) and removes the directory.
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return opts_.adminUser; }
  const std::string& password() const { return opts_.adminPassword; }
  bool running() const { return pid_ > 0; }

  // Runs SQL as root over the socket with the `mariadb` client in `database` (none when empty);
  // returns its batch output without column names (tab-separated, a line per row). Throws
  // std::runtime_error with the client's error output when a statement fails.
  std::string sql(const std::string& sql, const std::string& database = "") const;
  void createDatabase(const std::string& name) const;

  // SIGTERM and a wait for the server's exit (bounded; SIGKILL after it).
  void stop();
  // SIGKILL: connections see the server gone without a goodbye.
  void kill9();
  // Starts the server again on the same directory and port after stop()/kill9().
  void start();
  // SIGSTOP / SIGCONT: a server that hangs while the kernel still answers TCP for it.
  void pause();
  void resume();

 private:
  std::vector<std::string> serverArgs() const;
  void waitExit(int boundMs);

  MariaDbServerOptions opts_;
  std::filesystem::path dir_;
  std::filesystem::path dataDir_;
  std::filesystem::path socket_;
  bool asRoot_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace qxtestsupport
