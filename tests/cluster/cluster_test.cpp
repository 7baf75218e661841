// The cluster the other cluster tests stand on: started once for the program, every node Synced
// in one Primary cluster, a killed node leaves the others in quorum and can join again, and
// stopping it leaves nothing running. The cases run in the order written, the stop last.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "tests/support/galera_cluster.h"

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
