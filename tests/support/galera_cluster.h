// Test support: a private three-node MariaDB Galera cluster on loopback for integration tests —
// the settings of dev/cluster.sh, in a fresh temporary directory, every port below 32768, the
// servers as the `mysql` system user when the test runs as root. Started once per test program
// (about 25 s) and shared by its cases; one GaleraCluster is driven by one test thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qxtestsupport {

struct GaleraClusterOptions {
  int nodes = 3;
  // The tool's login over TCP: may do anything in `database`, and has PROCESS (the breakdown).
  std::string user = "tester";
  std::string password = "Test-Galera-Pw-1";
  std::string database = "bench";
};

// One node's cluster state, as its status variables say it (empty texts when it does not answer).
struct GaleraNodeState {
  bool running = false;    // the server process is alive
  bool answers = false;    // it answered the query over its socket
  std::string wsrepOn;     // wsrep_on: "ON" or "OFF"
  std::string status;      // wsrep_cluster_status: "Primary", "non-Primary", "Disconnected"
  std::string localState;  // wsrep_local_state_comment: "Synced", "Donor/Desynced", ...
  int clusterSize = 0;     // wsrep_cluster_size
  bool ready = false;      // wsrep_ready
  std::string stateUuid;   // wsrep_cluster_state_uuid: the same on every node of one cluster
};

class GaleraCluster {
 public:
  // Installs the first node's data, founds the cluster on it and joins the others one after the
  // other (their data comes by state transfer); returns when every node is Synced. Throws
  // std::runtime_error when a step fails (the message carries the node's log), leaving nothing
  // running.
  explicit GaleraCluster(GaleraClusterOptions opts = {});
  // stop(), then removes the directory.
  ~GaleraCluster();
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  std::string host() const { return "127.0.0.1"; }
  // Node i's client port (0-based i).
  std::uint16_t port(int i) const;
  // "127.0.0.1:P1,127.0.0.1:P2,..." for the nodes from `first` on, `count` of them (all: -1).
  std::string nodeList(int first = 0, int count = -1) const;
  const std::string& user() const { return opts_.user; }
  const std::string& password() const { return opts_.password; }
  const std::string& database() const { return opts_.database; }
  const std::filesystem::path& dir() const { return dir_; }

  bool running(int i) const;
  GaleraNodeState state(int i) const;
  // Runs SQL as the database's root over node i's socket with the `mariadb` client; returns its
  // batch output without column names. Throws std::runtime_error when a statement fails.
  std::string sql(int i, const std::string& sql) const;

  // SIGKILL to node i: its clients and the other nodes see it gone without a goodbye.
  void kill9(int i);
  // SIGSTOP / SIGCONT to node i: a node that hangs while the kernel still answers TCP for it.
  void pause(int i);
  void resume(int i);
  // Starts node i again after kill9() and waits until it is Synced (it rejoins the others).
  void restart(int i);
  // Waits (bounded) until every running node reports the given cluster size; false at the bound.
  bool waitClusterSize(int size, int boundMs = 30000) const;
  // Stops every node: the joiners first, the first node last, each by SIGTERM and a bounded
  // wait (SIGKILL after it), then whatever process still names the directory. Idempotent.
  void stop();
  // The processes whose command line names the cluster's directory (servers, state-transfer
  // helpers): none after stop().
  std::vector<pid_t> processesLeft() const;

 private:
  struct Node {
    std::uint16_t port = 0;
    std::uint16_t groupPort = 0;  // and the two after it: incremental and full state transfer
    pid_t pid = -1;
    int pidfd = -1;
  };

  void pickPorts();
  void install();
  void writeConfig(int i) const;
  void startNode(int i, bool found);
  void waitSynced(int i);
  void stopNode(int i, int graceMs);
  void reap(int i, int boundMs);
  std::filesystem::path socket(int i) const;
  std::string logTail(int i) const;

  GaleraClusterOptions opts_;
  std::filesystem::path dir_;
  std::vector<Node> nodes_;
  bool asRoot_ = false;
};

}  // namespace qxtestsupport
