// A private Galera cluster for integration tests, with the settings dev/cluster.sh gives a user
// (see there for why each matters: the servers as `mysql`, every port below 32768, a temporary
// folder of the cluster's own, the joiners stopped before the first node). The servers are
// spawned here through setpriv with a parent-death signal, so that a test program that dies
// takes its cluster with it; mariadb-install-db and the `mariadb` client run through runProcess
// with a bound. The database root logs in over a node's socket only (unix_socket, as the user
// running the test); the tool's login is made over that socket from a file, so its password is
// never on a command line.
#include "tests/support/galera_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

extern char** environ;

namespace qxtestsupport {
namespace {

constexpr int kInstallBoundMs = 120000;  // mariadb-install-db on a loaded 2-core machine
constexpr int kSyncedBoundMs = 120000;   // a joiner copies the first node's data first
constexpr int kStopBoundMs = 60000;      // SIGTERM grace before SIGKILL
constexpr int kClientBoundMs = 30000;
constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr const char* kInstall = "/usr/bin/mariadb-install-db";
constexpr const char* kClient = "/usr/bin/mariadb";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kProvider = "/usr/lib/galera/libgalera_smm.so";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("GaleraCluster: " + what);
}

std::string readFile(const std::filesystem::path& p) {
  try {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

bool portFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The user the servers run as, and the database user root's socket login is for.
std::string osUserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) fail("the user running the test has no name");
  return pw->pw_name;
}

void chownToServerUser(const std::filesystem::path& p) {
  const passwd* pw = ::getpwnam("mysql");
  if (!pw) fail("no `mysql` system user to run the servers as");
  if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("chown failed");
}

// An SQL string literal of any text.
std::string sqlString(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace

GaleraCluster::GaleraCluster(GaleraClusterOptions opts) : opts_(std::move(opts)) {
  if (opts_.nodes < 1) fail("a cluster needs a node");
  asRoot_ = ::geteuid() == 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "galera-test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  dir_ = tmpl;
  nodes_.resize(static_cast<std::size_t>(opts_.nodes));
  try {
    // The server user's: each node writes its socket, pid file and log beside its data.
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::create_directories(dir_ / "tmp");
    if (asRoot_) {
      chownToServerUser(dir_);
      chownToServerUser(dir_ / "tmp");
    }
    pickPorts();
    install();
    startNode(0, true);
    waitSynced(0);
    // The tool's login, before any joiner: each copies the first node's data whole.
    const auto file = dir_ / "login.sql";
    {
      std::ofstream out(file);
      out << "CREATE DATABASE `" << opts_.database << "`;\n"
          << "CREATE USER " << sqlString(opts_.user) << "@'127.0.0.1' IDENTIFIED BY "
          << sqlString(opts_.password) << ";\n"
          << "GRANT ALL ON `" << opts_.database << "`.* TO " << sqlString(opts_.user)
          << "@'127.0.0.1';\n"
          << "GRANT PROCESS ON *.* TO " << sqlString(opts_.user) << "@'127.0.0.1';\n";
    }
    ::chmod(file.c_str(), 0600);
    try {
      sql(0, "source " + file.string());
    } catch (...) {
      std::filesystem::remove(file);
      throw;
    }
    std::filesystem::remove(file);
    for (int i = 1; i < size(); ++i) {
      startNode(i, false);
      waitSynced(i);
    }
  } catch (...) {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

GaleraCluster::~GaleraCluster() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::uint16_t GaleraCluster::port(int i) const {
  return nodes_.at(static_cast<std::size_t>(i)).port;
}

std::string GaleraCluster::nodeList(int first, int count) const {
  const int last = count < 0 ? size() : std::min(size(), first + count);
  std::string out;
  for (int i = first; i < last; ++i) {
    if (!out.empty()) out += ',';
    out += host() + ":" + std::to_string(port(i));
  }
  return out;
}

std::filesystem::path GaleraCluster::socket(int i) const {
  return dir_ / ("node" + std::to_string(i + 1) + ".sock");
}

std::string GaleraCluster::logTail(int i) const {
  const std::string text = readFile(dir_ / ("node" + std::to_string(i + 1) + ".err"));
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Every port below the ephemeral range (a client's own end of a connection lands there, and a
// joiner whose port was taken that way aborts): a client port and three group ports per node,
// each free a moment ago and none twice.
void GaleraCluster::pickPorts() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32700);
  std::vector<std::uint16_t> taken;
  const auto take = [&](int width) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const auto first = static_cast<std::uint16_t>(pick(rng));
      bool ok = true;
      for (int k = 0; k < width && ok; ++k) {
        const auto p = static_cast<std::uint16_t>(first + k);
        ok = std::find(taken.begin(), taken.end(), p) == taken.end() && portFree(p);
      }
      if (!ok) continue;
      for (int k = 0; k < width; ++k) taken.push_back(static_cast<std::uint16_t>(first + k));
      return first;
    }
    fail("no free loopback ports below 32768");
  };
  for (auto& n : nodes_) {
    n.port = take(1);
    n.groupPort = take(3);
  }
}

void GaleraCluster::install() {
  const auto data = dir_ / "node1";
  std::vector<std::string> argv{kInstall,
                                "--no-defaults",
                                "--datadir=" + data.string(),
                                "--tmpdir=" + (dir_ / "tmp").string(),
                                "--auth-root-authentication-method=socket",
                                "--auth-root-socket-user=" + osUserName(),
                                "--skip-test-db",
                                "--innodb-buffer-pool-size=16M",
                                "--innodb-log-file-size=8M"};
  if (asRoot_) argv.push_back("--user=mysql");
  const auto r = runProcess(argv, {}, kInstallBoundMs);
  if (r.exitStatus != 0) fail("mariadb-install-db failed: " + r.err + r.out);
}

void GaleraCluster::writeConfig(int i) const {
  std::string addresses;
  for (const auto& n : nodes_) {
    if (!addresses.empty()) addresses += ',';
    addresses += "127.0.0.1:" + std::to_string(n.groupPort);
  }
  const auto& node = nodes_[static_cast<std::size_t>(i)];
  const std::string name = "node" + std::to_string(i + 1);
  const std::string gp = std::to_string(node.groupPort);
  std::ofstream out(dir_ / (name + ".cnf"));
  out << "[mariadbd]\n"
      << "datadir=" << (dir_ / name).string() << "\n"
      << "socket=" << socket(i).string() << "\n"
      << "pid-file=" << (dir_ / (name + ".pid")).string() << "\n"
      << "log-error=" << (dir_ / (name + ".err")).string() << "\n"
      << "tmpdir=" << (dir_ / "tmp").string() << "\n"
      << "port=" << node.port << "\n"
      << "bind-address=127.0.0.1\n"
      << "skip-name-resolve\n"
      << "binlog_format=ROW\n"
      << "default_storage_engine=InnoDB\n"
      << "innodb_autoinc_lock_mode=2\n"
      << "innodb_buffer_pool_size=16M\n"
      << "innodb_log_file_size=8M\n"
      << "innodb_flush_log_at_trx_commit=2\n"
      << "wsrep_on=ON\n"
      << "wsrep_provider=" << kProvider << "\n"
      << "wsrep_cluster_name=qxtest\n"
      << "wsrep_cluster_address=gcomm://" << addresses << "\n"
      << "wsrep_node_address=127.0.0.1:" << gp << "\n"
      << "wsrep_node_name=" << name << "\n"
      << "wsrep_provider_options=\"gmcast.listen_addr=tcp://127.0.0.1:" << gp
      << ";ist.recv_addr=127.0.0.1:" << node.groupPort + 1 << ";gcache.size=16M\"\n"
      << "wsrep_sst_method=rsync\n"
      << "wsrep_sst_receive_address=127.0.0.1:" << node.groupPort + 2 << "\n";
}

void GaleraCluster::startNode(int i, bool found) {
  auto& node = nodes_[static_cast<std::size_t>(i)];
  if (node.pid > 0) return;
  const auto data = dir_ / ("node" + std::to_string(i + 1));
  std::filesystem::create_directories(data);
  if (asRoot_) chownToServerUser(data);
  writeConfig(i);
  // The server dies with the thread that started it (the parent-death signal), as root after
  // setpriv made it `mysql`.
  std::vector<std::string> args;
  if (asRoot_) {
    args = {kSetpriv, "--reuid=mysql", "--regid=mysql", "--clear-groups", "--pdeathsig", "KILL",
            "--"};
  } else if (::access(kSetpriv, X_OK) == 0) {
    args = {kSetpriv, "--pdeathsig", "KILL", "--"};
  }
  args.push_back(kServer);
  args.push_back("--defaults-file=" + (dir_ / ("node" + std::to_string(i + 1) + ".cnf")).string());
  if (found) {
    args.push_back("--wsrep-new-cluster");
    // After a clean stop the first node's state may say it is not safe to found the cluster.
    const auto grastate = data / "grastate.dat";
    std::string text = readFile(grastate);
    if (const auto at = text.find("safe_to_bootstrap: 0"); at != std::string::npos) {
      text.replace(at, 20, "safe_to_bootstrap: 1");
      std::ofstream(grastate) << text;
    }
  }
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
  node.pid = pid;
  node.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (node.pidfd < 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    node.pid = -1;
    fail("pidfd_open failed");
  }
}

void GaleraCluster::waitSynced(int i) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncedBoundMs);
  for (;;) {
    if (!running(i)) {
      reap(i, 0);
      fail("node " + std::to_string(i + 1) + " stopped while starting: " + logTail(i));
    }
    const auto s = state(i);
    if (s.status == "Primary" && s.localState == "Synced") return;
    if (std::chrono::steady_clock::now() > until) {
      fail("node " + std::to_string(i + 1) + " not Synced in time (" + s.status + " " +
           s.localState + "): " + logTail(i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a poll of a slow start
  }
}

bool GaleraCluster::running(int i) const {
  const auto& node = nodes_.at(static_cast<std::size_t>(i));
  if (node.pid <= 0) return false;
  pollfd p{node.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

GaleraNodeState GaleraCluster::state(int i) const {
  GaleraNodeState s;
  s.running = running(i);
  if (!s.running) return s;
  std::string out;
  try {
    out = sql(i,
              "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
              "WHERE VARIABLE_NAME IN ('wsrep_cluster_status', 'wsrep_local_state_comment', "
              "'wsrep_cluster_size', 'wsrep_ready', 'wsrep_cluster_state_uuid') "
              "UNION ALL SELECT 'WSREP_ON', @@GLOBAL.wsrep_on");
  } catch (const std::runtime_error&) {
    return s;  // not answering (yet)
  }
  s.answers = true;
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
  }
  s.wsrepOn = values["WSREP_ON"] == "1" ? "ON" : "OFF";
  s.status = values["WSREP_CLUSTER_STATUS"];
  s.localState = values["WSREP_LOCAL_STATE_COMMENT"];
  s.clusterSize = std::atoi(values["WSREP_CLUSTER_SIZE"].c_str());
  s.ready = values["WSREP_READY"] == "ON";
  s.stateUuid = values["WSREP_CLUSTER_STATE_UUID"];
  return s;
}

std::string GaleraCluster::sql(int i, const std::string& text) const {
  const auto r =
      runProcess({kClient, "--no-defaults", "--socket=" + socket(i).string(),
                  "--user=" + osUserName(), "--batch", "--skip-column-names", "-e", text},
                 {{"MYSQL_PWD", std::nullopt}}, kClientBoundMs);
  if (r.exitStatus != 0) fail("mariadb failed on node " + std::to_string(i + 1) + ": " + r.err);
  return r.out;
}

void GaleraCluster::reap(int i, int boundMs) {
  auto& node = nodes_[static_cast<std::size_t>(i)];
  if (node.pid <= 0) return;
  pollfd p{node.pidfd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, boundMs);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    ::kill(node.pid, SIGKILL);
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  while (::waitpid(node.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(node.pidfd);
  node.pidfd = -1;
  node.pid = -1;
}

void GaleraCluster::stopNode(int i, int graceMs) {
  auto& node = nodes_[static_cast<std::size_t>(i)];
  if (node.pid <= 0) return;
  ::kill(node.pid, SIGTERM);
  reap(i, graceMs);
}

void GaleraCluster::kill9(int i) {
  auto& node = nodes_.at(static_cast<std::size_t>(i));
  if (node.pid <= 0) return;
  ::kill(node.pid, SIGKILL);
  reap(i, kStopBoundMs);
}

void GaleraCluster::pause(int i) {
  const pid_t pid = nodes_.at(static_cast<std::size_t>(i)).pid;
  if (pid > 0) stopProcesses({pid});
}

void GaleraCluster::resume(int i) {
  const pid_t pid = nodes_.at(static_cast<std::size_t>(i)).pid;
  if (pid > 0) continueProcesses({pid});
}

void GaleraCluster::restart(int i) {
  startNode(i, false);
  waitSynced(i);
}

bool GaleraCluster::waitClusterSize(int want, int boundMs) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    bool all = true;
    for (int i = 0; i < size() && all; ++i)
      if (running(i)) all = state(i).clusterSize == want;
    if (all) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a poll of a view change
  }
}

void GaleraCluster::stop() {
  // Joiners first, the first node last: the last one to stop may found the cluster again.
  for (int i = size() - 1; i >= 0; --i) stopNode(i, kStopBoundMs);
  // A state transfer's helpers outlive a server killed during one: they name its folder.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopBoundMs);
  for (auto left = processesLeft(); !left.empty(); left = processesLeft()) {
    for (const pid_t p : left) ::kill(p, SIGKILL);
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the kernel reaping them
  }
}

std::vector<pid_t> GaleraCluster::processesLeft() const {
  std::vector<pid_t> out;
  const std::string mark = dir_.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // A zombie has an empty command line: it runs nothing.
    if (cmdline.find(mark) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace qxtestsupport
