// A private PostgreSQL cluster for integration tests. Every program runs through runProcess with
// a bound; initdb and the server run as `postgres` when we are root (PostgreSQL refuses root).
// The password reaches initdb in a file readable by the server user only, removed right after,
// and psql in its environment: it is never on a command line.
#include "tests/support/pg_cluster.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace qxtestsupport {
namespace {

constexpr int kInitBoundMs = 120000;  // initdb on a loaded 2-core machine
constexpr int kCtlBoundMs = 60000;    // pg_ctl start/stop (-w waits itself, -t 50)
constexpr int kPsqlBoundMs = 60000;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("PgCluster: " + what);
}

// The file's text; empty when it cannot be read, as when a /proc entry's process exits between
// the open and the read (the read then fails with ESRCH, which the stream turns into a throw).
std::string readFile(const std::filesystem::path& p) {
  try {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The postmaster and its children (each child is a session leader of its own, so the
// postmaster's process group does not hold them): read from /proc.
std::vector<pid_t> serverProcesses(pid_t postmaster) {
  std::vector<pid_t> out{postmaster};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == postmaster)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

PgCluster::PgCluster(PgClusterOptions opts) : opts_(std::move(opts)) {
  const char* env = std::getenv("PGBIN");
  pgbin_ = env && *env ? env : "/usr/lib/postgresql/15/bin";
  asRoot_ = ::geteuid() == 0;

  std::string tmpl = (std::filesystem::temp_directory_path() / "pg-test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  dir_ = tmpl;
  dataDir_ = dir_ / "data";
  socketDir_ = dir_ / "sock";
  try {
    std::filesystem::create_directory(socketDir_);
    const auto pwfile = dir_ / "pwfile";
    {
      std::ofstream out(pwfile);
      out << opts_.password << "\n";
    }
    ::chmod(pwfile.c_str(), 0600);
    std::vector<std::filesystem::path> serverFiles{dir_, socketDir_, pwfile};
    if (tls()) {
      // The server refuses a key that others may read: the copy is the server user's, 0600.
      std::filesystem::copy_file(opts_.tlsCert, dir_ / "server.crt");
      std::filesystem::copy_file(opts_.tlsKey, dir_ / "server.key");
      ::chmod((dir_ / "server.key").c_str(), 0600);
      serverFiles.insert(serverFiles.end(), {dir_ / "server.crt", dir_ / "server.key"});
    }
    if (asRoot_) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) fail("no `postgres` system user to run the server as");
      for (const auto& p : serverFiles)
        if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("chown failed");
    }
    ::chmod(dir_.c_str(), 0700);

    auto r = runProcess(asServerUser({bin("initdb"), "-D", dataDir_.string(), "-U", opts_.superuser,
                                      "--pwfile", pwfile.string(), "--auth", "scram-sha-256",
                                      "--encoding", "UTF8", "--locale", "C", "--no-sync"}),
                        {}, kInitBoundMs);
    std::filesystem::remove(pwfile);
    if (r.exitStatus != 0) fail("initdb failed: " + r.err + r.out);
    if (tls() && opts_.tlsOnly) {
      // Every TCP line of initdb's pg_hba.conf asks for TLS; the file keeps its owner.
      const auto hba = dataDir_ / "pg_hba.conf";
      std::string text = readFile(hba);
      for (std::size_t at = 0; (at = text.find("\nhost ", at)) != std::string::npos; ++at)
        text.replace(at, 6, "\nhostssl ");
      std::ofstream(hba, std::ios::trunc) << text;
    }

    // A port picked here can be taken by someone else before the server binds it: try a few.
    for (int attempt = 0;; ++attempt) {
      port_ = freeLoopbackPort();
      try {
        start();
        break;
      } catch (const std::runtime_error&) {
        if (attempt == 4) throw;
      }
    }
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

PgCluster::~PgCluster() {
  try {
    stop();
  } catch (const std::exception&) {
    kill9();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> PgCluster::asServerUser(std::vector<std::string> argv) const {
  if (asRoot_) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

std::string PgCluster::bin(const char* program) const {
  return pgbin_ + "/" + program;
}

int PgCluster::postmasterPid() const {
  std::ifstream in(dataDir_ / "postmaster.pid");
  int pid = 0;
  if (!(in >> pid)) return 0;
  return pid;
}

bool PgCluster::running() const {
  const int pid = postmasterPid();
  return pid > 0 && ::kill(pid, 0) == 0;
}

void PgCluster::start() {
  const std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                              " -c unix_socket_directories=" + socketDir_.string() +
                              " -c fsync=off -c full_page_writes=off";
  std::string extra;
  if (tls()) {
    extra += " -c ssl=on -c ssl_cert_file=" + (dir_ / "server.crt").string() +
             " -c ssl_key_file=" + (dir_ / "server.key").string();
  }
  for (const auto& s : opts_.settings) extra += " -c " + s;
  const auto log = dir_ / "server.log";
  auto r = runProcess(asServerUser({bin("pg_ctl"), "-D", dataDir_.string(), "-l", log.string(),
                                    "-w", "-t", "50", "-o", options + extra, "start"}),
                      {}, kCtlBoundMs);
  if (r.exitStatus != 0) fail("pg_ctl start failed: " + r.err + r.out + readFile(log));
}

void PgCluster::stop() {
  if (!running()) return;
  auto r = runProcess(asServerUser({bin("pg_ctl"), "-D", dataDir_.string(), "-m", "fast", "-w",
                                    "-t", "50", "stop"}),
                      {}, kCtlBoundMs);
  if (r.exitStatus != 0) fail("pg_ctl stop failed: " + r.err + r.out);
}

void PgCluster::kill9() {
  const int pid = postmasterPid();
  if (pid <= 0 || ::kill(pid, 0) != 0) return;
  for (const pid_t p : serverProcesses(pid)) ::kill(p, SIGKILL);
  // The postmaster is not our child (pg_ctl's): its pidfd becomes readable when it is gone.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // The dead postmaster may linger as a zombie nobody reaps (its parent was pg_ctl), and a new
  // one refuses to start while the pid in a lock file still exists: the lock files (and the
  // stale socket) go with it.
  std::error_code ec;
  std::filesystem::remove(dataDir_ / "postmaster.pid", ec);
  for (const auto& entry : std::filesystem::directory_iterator(socketDir_, ec))
    std::filesystem::remove(entry.path(), ec);
}

void PgCluster::pause() {
  if (const int pid = postmasterPid(); pid > 0) stopProcesses(serverProcesses(pid));
}

void PgCluster::resume() {
  if (const int pid = postmasterPid(); pid > 0) continueProcesses(serverProcesses(pid));
}

std::string PgCluster::psql(const std::string& sql, const std::string& database) const {
  auto r = runProcess(
      {bin("psql"), "-h", socketDir_.string(), "-p", std::to_string(port_), "-U", opts_.superuser,
       "-d", database, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql},
      {{"PGPASSWORD", opts_.password}, {"PGOPTIONS", std::nullopt}}, kPsqlBoundMs);
  if (r.exitStatus != 0) fail("psql failed on `" + sql + "`: " + r.err);
  return r.out;
}

void PgCluster::createDatabase(const std::string& name) const {
  psql("CREATE DATABASE \"" + name + "\"");
}

}  // namespace qxtestsupport
