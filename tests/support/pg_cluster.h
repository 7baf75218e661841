// Test support: a private PostgreSQL cluster for integration tests — initdb in a fresh temporary
// directory (as the `postgres` system user when the test runs as root), password authentication
// (scram-sha-256) for every connection, listening on 127.0.0.1 at a free port and on a Unix
// socket inside that directory only, with TLS when asked. One PgCluster is driven by one test
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qxtestsupport {

struct PgClusterOptions {
  std::string superuser = "qxtest_admin";
  std::string password = "Test-Pg-Pw-1";  // the superuser's password, handed to initdb in a file
  std::vector<std::string> settings;      // extra "name=value" server settings
  // When both are set, the server offers TLS (ssl=on) with this certificate and key (copied
  // into the cluster's directory, the key readable by the server's user only); it still takes
  // connections without TLS.
  std::filesystem::path tlsCert;
  std::filesystem::path tlsKey;
  bool tlsOnly = false;  // with TLS: connections over TCP without it are refused (hostssl)
};

class PgCluster {
 public:
  // Returns once the server accepts connections; throws std::runtime_error when initdb or the
  // start fails (the message carries the server's log). PGBIN (environment) names the
  // directory of initdb and pg_ctl; default /usr/lib/postgresql/15/bin.
  explicit PgCluster(PgClusterOptions opts = {});
  // Stops the server (fast shutdown; SIGKILL when that fails) and removes the directory.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return opts_.superuser; }
  const std::string& password() const { return opts_.password; }
  const std::filesystem::path& socketDir() const { return socketDir_; }
  bool running() const;
  bool tls() const { return !opts_.tlsCert.empty() && !opts_.tlsKey.empty(); }

  // Runs SQL as the superuser with psql in `database`; returns psql's unaligned, tuples-only
  // output. Throws std::runtime_error with psql's error output when a statement fails.
  std::string psql(const std::string& sql, const std::string& database = "postgres") const;
  void createDatabase(const std::string& name) const;

  // Fast shutdown, waiting for it (bounded).
  void stop();
  // SIGKILL to the postmaster and every server process at once: connections see the server
  // gone without a goodbye.
  void kill9();
  // Starts the server again on the same directory and port after stop()/kill9().
  void start();
  // SIGSTOP / SIGCONT to every server process: a server that hangs while its host still
  // answers TCP (so keep-alives see nothing wrong).
  void pause();
  void resume();

 private:
  std::vector<std::string> asServerUser(std::vector<std::string> argv) const;
  std::string bin(const char* program) const;
  int postmasterPid() const;

  PgClusterOptions opts_;
  std::filesystem::path dir_;
  std::filesystem::path dataDir_;
  std::filesystem::path socketDir_;
  std::string pgbin_;
  bool asRoot_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace qxtestsupport
