// Tests on a real three-node Galera cluster, started once for the program: the cluster itself
// (every node Synced in one Primary cluster; a killed node leaves the others in quorum and can
// join again; stopping it leaves nothing running), and what the tool reads of it at Connect. The
// cases run in the order written, the stop last.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "client/cluster_node.h"
#include "families/mariadb/mariadb_cluster.h"
#include "families/mariadb/mariadb_connection.h"
#include "tests/support/galera_cluster.h"
#include "tests/support/qxbench_process.h"

namespace {

using qxtestsupport::GaleraCluster;

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cluster_) cluster_ = std::make_unique<GaleraCluster>();
  }
  static std::unique_ptr<GaleraCluster> cluster_;
};
std::unique_ptr<GaleraCluster> Cluster::cluster_;

TEST_F(Cluster, EveryNodeIsSyncedInOnePrimaryCluster) {
  ASSERT_EQ(cluster_->size(), 3);
  std::set<std::string> uuids;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < cluster_->size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    const auto s = cluster_->state(i);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.wsrepOn, "ON");
    EXPECT_EQ(s.status, "Primary");
    EXPECT_EQ(s.localState, "Synced");
    EXPECT_EQ(s.clusterSize, 3);
    EXPECT_TRUE(s.ready);
    uuids.insert(s.stateUuid);
    ports.insert(cluster_->port(i));
    EXPECT_LT(cluster_->port(i), 32768);
  }
  EXPECT_EQ(uuids.size(), 1u);
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(Cluster, WriteOnOneNodeIsReadOnTheOthers) {
  cluster_->sql(0,
                "CREATE TABLE bench.harness_probe (id INT PRIMARY KEY); "
                "INSERT INTO bench.harness_probe VALUES (7)");
  for (int i = 1; i < cluster_->size(); ++i)
    EXPECT_EQ(cluster_->sql(i, "SELECT id FROM bench.harness_probe"), "7\n") << "node " << i + 1;
  cluster_->sql(2, "DROP TABLE bench.harness_probe");
}

// Node i as the tool finds it at Connect: its address, version and state, read over the
// family's connection with the tool's login.
qxclient::ClusterNode readNode(const GaleraCluster& cluster, int i) {
  qxclient::ConnectionSettings settings;
  settings.host = cluster.host();
  settings.port = cluster.port(i);
  settings.timeoutMs = 20000;
  settings.heartbeatMs = 2000;
  settings.lostConnectionMs = 10000;
  auto connection = qxmariadb::openMariaDbConnection(settings);
  connection->login(cluster.user(), cluster.password(), nullptr);
  qxclient::ClusterNode node{cluster.host() + ":" + std::to_string(cluster.port(i)),
                             connection->serverVersion(),
                             qxmariadb::readGaleraNode(*connection, 10000)};
  connection->close();
  return node;
}

std::vector<qxclient::ClusterNode> readNodes(const GaleraCluster& cluster) {
  std::vector<qxclient::ClusterNode> nodes;
  for (int i = 0; i < cluster.size(); ++i) nodes.push_back(readNode(cluster, i));
  return nodes;
}

TEST_F(Cluster, ConnectReadsEveryNodeReadyInOneCluster) {
  const auto nodes = readNodes(*cluster_);
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.address);
    EXPECT_TRUE(n.state.inCluster);
    EXPECT_TRUE(n.state.ready);
    EXPECT_EQ(n.state.clusterSize, 3);
    EXPECT_EQ(n.state.state, "Primary Synced");
    EXPECT_EQ(n.state.clusterId, nodes.front().state.clusterId);
    EXPECT_EQ(n.version.rfind("MariaDB ", 0), 0u) << n.version;
  }
  EXPECT_EQ(qxclient::clusterProblem(nodes), "");
}

// A node that may not carry work, made so by the database root on the second node and undone.
// A table walked by one case, not a parameterised suite: those run after every plain case, and
// the last plain case stops the cluster.
struct NotReadyCase {
  const char* name;
  const char* make;
  const char* undo;
  const char* problem;  // after "node <address of the second node> "
};

const NotReadyCase kNotReady[] = {
    {"Desynced", "SET GLOBAL wsrep_desync = ON", "SET GLOBAL wsrep_desync = OFF",
     "is not ready for work: its state is 'Primary Donor/Desynced'"},
    {"ReplicationOff", "SET GLOBAL wsrep_on = OFF", "SET GLOBAL wsrep_on = ON",
     "is not in a cluster, but node "},
};

TEST_F(Cluster, NodeNotReadyIsRefusedAtConnect) {
  for (const NotReadyCase& c : kNotReady) {
    SCOPED_TRACE(c.name);
    cluster_->sql(1, c.make);
    const auto nodes = readNodes(*cluster_);
    cluster_->sql(1, c.undo);
    const std::string problem = qxclient::clusterProblem(nodes);
    EXPECT_NE(problem.find("node " + nodes[1].address + " " + c.problem), std::string::npos)
        << problem;
    // Undone: ready again once the node has caught up (a desynced node passes through
    // Joined before it is Synced again).
    std::string again = qxclient::clusterProblem(readNodes(*cluster_));
    for (int i = 0; i < 100 && !again.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      again = qxclient::clusterProblem(readNodes(*cluster_));
    }
    EXPECT_EQ(again, "");
  }
}

// qxbench over nodes of the cluster: a short plan (the loops a thousandth as long, the workers
// released 20 ms after their creation), its report in a file of the test's own.
struct BenchRun {
  int status = -1;
  std::string output;
  std::string report;
};

std::vector<std::string> benchArgs(const std::string& nodes, int clients, int divisor,
                                   const std::string& reportFile) {
  return {"--server-type",
          "mariadb",
          "-h",
          nodes,
          "-U",
          "tester",
          "-c",
          std::to_string(clients),
          "--work-divisor",
          std::to_string(divisor),
          "--start-delay-ms",
          "20",
          "--report",
          reportFile,
          "bench"};
}

std::string reportFile(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("qx-cluster-") + name + "-" + std::to_string(::getpid()) + ".json"))
      .string();
}

std::string readAndRemove(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  return text.str();
}

TEST_F(Cluster, NodeKilledMidLevelEndsItsWorkerAndIsKeptLost) {
  const std::string file = reportFile("killed");
  qxbenchtest::Bench bench(benchArgs(cluster_->nodeList(), 2, 20, file),
                           cluster_->password().c_str());
  // Client 2 of level 2's Disk Write is on the second node: killed as it is created.
  ASSERT_TRUE(bench.waitFor("Total Clients=2, Test=2, This Client=2 - Application"))
      << bench.output();
  const auto killedAt = std::chrono::steady_clock::now();
  cluster_->kill9(1);
  EXPECT_EQ(bench.finish(), 3) << bench.output();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(60));
  const std::string report = readAndRemove(file);
  EXPECT_NE(bench.output().find("[Errors] Total Clients=2, Test=2, This Client=2"),
            std::string::npos)
      << bench.output();
  EXPECT_EQ(bench.output().find("[Errors] Total Clients=2, Test=2, This Client=1"),
            std::string::npos)
      << bench.output();
  const std::string lostNode =
      "Node " + cluster_->host() + ":" + std::to_string(cluster_->port(1)) + ": ";
  const auto line = bench.output().find(lostNode);
  ASSERT_NE(line, std::string::npos) << bench.output();
  EXPECT_NE(bench.output().substr(line, bench.output().find('\n', line) - line).find("lost at "),
            std::string::npos)
      << bench.output();
  std::size_t lost = 0;
  for (std::size_t at = 0; (at = report.find("\"lost_utc\": \"", at)) != std::string::npos; ++at)
    ++lost;
  EXPECT_EQ(lost, 1u) << report;
  cluster_->restart(1);
  ASSERT_TRUE(cluster_->waitClusterSize(3));
}

TEST_F(Cluster, KilledNodeLeavesTheOthersInQuorumAndJoinsAgain) {
  cluster_->kill9(2);
  EXPECT_FALSE(cluster_->running(2));
  EXPECT_FALSE(cluster_->state(2).answers);
  ASSERT_TRUE(cluster_->waitClusterSize(2));
  for (int i = 0; i < 2; ++i) {
    const auto s = cluster_->state(i);
    EXPECT_EQ(s.status, "Primary") << "node " << i + 1;
    EXPECT_EQ(s.localState, "Synced") << "node " << i + 1;
  }
  cluster_->restart(2);
  ASSERT_TRUE(cluster_->waitClusterSize(3));
  EXPECT_EQ(cluster_->state(2).localState, "Synced");
}

TEST_F(Cluster, StoppedWithNothingLeftRunning) {
  ASSERT_FALSE(cluster_->processesLeft().empty());  // the servers name the folder
  cluster_->stop();
  for (int i = 0; i < cluster_->size(); ++i) EXPECT_FALSE(cluster_->running(i));
  EXPECT_TRUE(cluster_->processesLeft().empty());
  cluster_.reset();
}

}  // namespace
