// A private MariaDB server for integration tests. mariadb-install-db and the `mariadb` client run
// through runProcess with a bound; mariadbd is spawned here and awaited through a pidfd. As root,
// the server runs as `mysql` (setpriv changes the user before mariadbd starts, so the server
// still dies with the test thread that started it). The admin password goes to the server in a
// statement over the socket, never on a command line.
//
// The server is sized for tests: a 16 MB buffer pool, an 8 MB redo log, and
// innodb_flush_log_at_trx_commit=2 (a commit survives the server's crash, not a power cut), as
// the PostgreSQL harness turns fsync off: the default's fsync per commit makes a script that
// commits 165,000 times take minutes on a slow disk.
#include "tests/support/mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace qxtestsupport {
namespace {

constexpr int kInstallBoundMs = 120000;  // mariadb-install-db on a loaded 2-core machine
constexpr int kStartBoundMs = 60000;     // until the socket accepts
constexpr int kStopBoundMs = 30000;      // SIGTERM grace before SIGKILL
constexpr int kClientBoundMs = 60000;
constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr const char* kInstall = "/usr/bin/mariadb-install-db";
constexpr const char* kClient = "/usr/bin/mariadb";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("MariaDbServer: " + what);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last lines of the server's log, for a failure's message.
std::string logTail(const std::filesystem::path& p) {
  const std::string text = readFile(p);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// A 127.0.0.1 port below the ephemeral range that was free a moment ago: a client retrying a
// port in the ephemeral range can connect to itself.
std::uint16_t freeLowPort() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rng));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  fail("no free loopback port below 32768");
}

bool socketAccepts(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void chownToServerUser(const std::filesystem::path& p) {
  const passwd* pw = ::getpwnam("mysql");
  if (!pw) fail("no `mysql` system user to run the server as");
  if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("chown failed");
}

// What the template was made by: the server program's size and time.
std::string serverStamp() {
  struct stat st {};
  if (::stat(kServer, &st) != 0) fail(std::string("no ") + kServer);
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec);
}

// A freshly installed data directory, made once per build tree and server program and copied
// for each server: mariadb-install-db takes seconds, a copy a fraction of one, and ctest runs
// every case of a test program as a process of its own. Test programs that start at once take
// turns (a lock file) to make it.
void copyTemplate(const std::filesystem::path& dataDir) {
  const std::filesystem::path tmpl = QX_MARIADB_TEMPLATE_DIR;
  std::filesystem::create_directories(tmpl.parent_path());
  const int lock = ::open((tmpl.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) fail("cannot open the template's lock file");
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing lets go of the lock
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) fail("cannot lock the template");
  const std::string stamp = serverStamp();
  if (readFile(tmpl / "made-by") != stamp) {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    // Installed where the server user may reach it (the build tree may be closed to it), then
    // copied into the build tree with its owners.
    std::string work = (std::filesystem::temp_directory_path() / "mariadb-install.XXXXXX").string();
    if (::mkdtemp(work.data()) == nullptr) fail("mkdtemp failed");
    struct Remove {
      std::filesystem::path p;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } removeWork{work}, removeStaging{tmpl.string() + ".new"};
    if (::geteuid() == 0) chownToServerUser(work);
    std::vector<std::string> install{kInstall,
                                     "--no-defaults",
                                     "--datadir=" + work + "/data",
                                     "--auth-root-authentication-method=normal",
                                     "--skip-test-db",
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-log-file-size=8M"};
    if (::geteuid() == 0) install.push_back("--user=mysql");
    auto r = runProcess(install, {}, kInstallBoundMs);
    if (r.exitStatus != 0) fail("mariadb-install-db failed: " + r.err + r.out);
    const std::filesystem::path staging = removeStaging.p;
    std::filesystem::remove_all(staging, ec);
    std::filesystem::create_directories(staging);
    r = runProcess({"/bin/cp", "-a", work + "/data", staging.string()}, {}, kInstallBoundMs);
    if (r.exitStatus != 0) fail("cannot copy the installed data: " + r.err);
    {
      std::ofstream out(staging / "made-by");
      out << stamp;
    }
    std::filesystem::rename(staging, tmpl);
  }
  auto r = runProcess({"/bin/cp", "-a", (tmpl / "data").string(), dataDir.string()}, {},
                      kInstallBoundMs);
  if (r.exitStatus != 0) fail("cannot copy the template: " + r.err);
}

}  // namespace

MariaDbServer::MariaDbServer(MariaDbServerOptions opts) : opts_(std::move(opts)) {
  asRoot_ = ::geteuid() == 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "mariadb-test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  dir_ = tmpl;
  dataDir_ = dir_ / "data";
  socket_ = dir_ / "sock";
  try {
    if (asRoot_) chownToServerUser(dir_);
    ::chmod(dir_.c_str(), 0700);
    copyTemplate(dataDir_);
    if (asRoot_) chownToServerUser(dataDir_);
    std::filesystem::create_directory(dir_ / "tmp");
    if (asRoot_) chownToServerUser(dir_ / "tmp");

    // A port picked here can be taken by someone else before the server binds it: try a few.
    for (int attempt = 0;; ++attempt) {
      port_ = freeLowPort();
      try {
        start();
        break;
      } catch (const std::runtime_error&) {
        if (attempt == 4) throw;
      }
    }
    // root may log in over the socket only (as the install left it: no password, so the
    // TCP accounts go); the admin account is the one tests use over TCP.
    sql("DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost'; "
        "DELETE FROM mysql.global_priv WHERE User = ''; FLUSH PRIVILEGES; "
        "CREATE USER '" +
        opts_.adminUser + "'@'%' IDENTIFIED BY '" + opts_.adminPassword +
        "'; GRANT ALL PRIVILEGES ON *.* TO '" + opts_.adminUser + "'@'%' WITH GRANT OPTION");
  } catch (...) {
    if (pid_ > 0) kill9();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

MariaDbServer::~MariaDbServer() {
  resume();
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> MariaDbServer::serverArgs() const {
  std::vector<std::string> argv;
  if (asRoot_) {
    argv = {kSetpriv, "--reuid=mysql", "--regid=mysql", "--clear-groups", "--pdeathsig", "KILL",
            "--"};
  } else if (::access(kSetpriv, X_OK) == 0) {
    argv = {kSetpriv, "--pdeathsig", "KILL", "--"};
  }
  argv.insert(argv.end(),
              {kServer, "--no-defaults", "--datadir=" + dataDir_.string(),
               "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
               "--socket=" + socket_.string(), "--pid-file=" + (dir_ / "mariadbd.pid").string(),
               "--log-error=" + (dir_ / "server.log").string(), "--skip-name-resolve",
               // Its scratch files (a cursor's rows, a sort) in its own folder: a program
               // clearing /tmp must not take them from under it.
               "--tmpdir=" + (dir_ / "tmp").string(), "--innodb-buffer-pool-size=16M",
               "--innodb-log-file-size=8M", "--innodb-flush-log-at-trx-commit=2"});
  for (const auto& s : opts_.settings) argv.push_back(s);
  return argv;
}

void MariaDbServer::start() {
  if (pid_ > 0) return;
  std::vector<std::string> args = serverArgs();
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(std::string("cannot start mariadbd: ") + std::strerror(rc));
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    kill9();
    fail("pidfd_open failed");
  }
  // Ready when the socket accepts (the server opens it last); an early exit fails at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  while (!socketAccepts(socket_)) {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      waitExit(0);
      fail("mariadbd exited at start: " + logTail(dir_ / "server.log"));
    }
    if (std::chrono::steady_clock::now() > until) {
      kill9();
      fail("mariadbd did not accept connections in time: " + logTail(dir_ / "server.log"));
    }
  }
}

void MariaDbServer::waitExit(int boundMs) {
  if (pid_ <= 0) return;
  pollfd p{pidfd_, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, boundMs);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    ::kill(pid_, SIGKILL);
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void MariaDbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitExit(kStopBoundMs);
}

void MariaDbServer::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitExit(kStopBoundMs);
}

void MariaDbServer::pause() {
  if (pid_ > 0) stopProcesses({pid_});
}

void MariaDbServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string MariaDbServer::sql(const std::string& sql, const std::string& database) const {
  std::vector<std::string> argv{kClient,
                                "--no-defaults",
                                "--socket=" + socket_.string(),
                                "--user=root",
                                "--batch",
                                "--skip-column-names",
                                "-e",
                                sql};
  if (!database.empty()) argv.push_back(database);
  auto r = runProcess(argv, {{"MYSQL_PWD", std::nullopt}}, kClientBoundMs);
  if (r.exitStatus != 0) fail("mariadb failed on `" + sql + "`: " + r.err);
  return r.out;
}

void MariaDbServer::createDatabase(const std::string& name) const {
  sql("CREATE DATABASE `" + name + "`");
}

}  // namespace qxtestsupport
