// A cluster's workers spread over its nodes: two real qxdb servers stand for two nodes, each
// with an alias of its own, so a session's alias list says which node it reached. The tool's own
// session stays on the first node; a session given back to a node's pool serves that node's
// next client only.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/session.h"
#include "families/registry.h"
#include "families/tests/forwarding_family.h"
#include "serverlink/components.h"
#include "tests/support/case_name.h"
#include "tests/support/qxdb_server.h"

namespace qxserverlink {
namespace {

using qxclient::Route;

// qxdb's family, whose servers say they are ready nodes of one cluster: the two servers pass
// Connect's check as a cluster's nodes would.
class QxdbNodes final : public qxfamilies::ForwardingFamily {
 public:
  bool clusters() const override { return true; }
  qxclient::ClusterNodeState clusterNode(qxclient::Connection&) const override {
    return {true, "one", 2, true, "Primary Synced"};
  }
};
const QxdbNodes kQxdbNodes;

struct RouteCase {
  const char* name;
  Route route;
  int client;
  const char* node;  // the alias only that node has
};
using qxtestsupport::PrintTo;

const RouteCase kRoutes[] = {
    {"RoundRobinClient1OnTheFirst", Route::kRoundRobin, 1, "OnNode1"},
    {"RoundRobinClient2OnTheSecond", Route::kRoundRobin, 2, "OnNode2"},
    {"RoundRobinClient3BackOnTheFirst", Route::kRoundRobin, 3, "OnNode1"},
    {"FirstClient2OnTheFirst", Route::kFirst, 2, "OnNode1"},
};

class NodeRoute : public ::testing::TestWithParam<RouteCase> {
 protected:
  static void SetUpTestSuite() {
    qxtestsupport::QxdbOptions one, two;
    one.aliases = {"Bench", "OnNode1"};
    two.aliases = {"Bench", "OnNode2"};
    node1_ = new qxtestsupport::QxdbServer(one);
    node2_ = new qxtestsupport::QxdbServer(two);
  }
  static void TearDownTestSuite() {
    delete node1_;
    delete node2_;
  }
  static bool onNode(qxclient::SessionPool& pool, const std::string& alias) {
    qxclient::PooledSession* p = pool.acquireSession();
    std::vector<std::string> names;
    p->session().getAliasNames(names);
    p->release();
    return std::find(names.begin(), names.end(), alias) != names.end();
  }
  static ConnectSettings settings(Route route) {
    ConnectSettings s;
    s.family = &kQxdbNodes;
    s.port = node1_->port();
    s.password = node1_->adminPassword();
    s.otherNodes = {{"127.0.0.1", node2_->port()}};
    s.route = route;
    return s;
  }
  static qxtestsupport::QxdbServer* node1_;
  static qxtestsupport::QxdbServer* node2_;
};
qxtestsupport::QxdbServer* NodeRoute::node1_ = nullptr;
qxtestsupport::QxdbServer* NodeRoute::node2_ = nullptr;

TEST_P(NodeRoute, WorkerSessionComesFromItsNode) {
  const RouteCase& c = GetParam();
  Components server;
  std::vector<std::string> toolAliases;
  server.connect(settings(c.route), [&](const auto& names) { toolAliases = names; });
  EXPECT_NE(std::find(toolAliases.begin(), toolAliases.end(), "OnNode1"), toolAliases.end());
  EXPECT_EQ(server.nodes().size(), 2u);
  // Twice: the second time the pool lends the session the first one gave back.
  EXPECT_TRUE(onNode(server.workerSessionsFor(c.client), c.node));
  EXPECT_TRUE(onNode(server.workerSessionsFor(c.client), c.node));
  server.closeDown();
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeRoute, ::testing::ValuesIn(kRoutes), qxtestsupport::CaseName());

TEST_F(NodeRoute, ConnectNotesEveryNodeAndFailsOnOneThatCannotServe) {
  {
    Components server;
    server.connect(settings(Route::kRoundRobin));
    ASSERT_EQ(server.clusterNodes().size(), 2u);
    EXPECT_EQ(server.clusterNodes()[1].address, "127.0.0.1:" + std::to_string(node2_->port()));
    EXPECT_EQ(server.clusterNodes()[1].version.rfind("qxdb ", 0), 0u);
    server.closeDown();
  }
  Components server;
  ConnectSettings s = settings(Route::kRoundRobin);
  const std::uint16_t closed = qxtestsupport::freeLoopbackPort();
  s.otherNodes.push_back({"127.0.0.1", closed});
  try {
    server.connect(s);
    FAIL() << "connected with a node that takes no connection";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("node 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u)
        << e.what();
  }
}

TEST_F(NodeRoute, ServersOutsideAClusterAreRefusedAsNodes) {
  Components server;
  ConnectSettings s = settings(Route::kRoundRobin);
  s.family = &qxfamilies::defaultFamily();
  try {
    server.connect(s);
    FAIL() << "two servers outside a cluster taken as its nodes";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(" is not in a cluster"), std::string::npos) << e.what();
  }
}

TEST_F(NodeRoute, OneNodeServesEveryClient) {
  Components server;
  ConnectSettings single = settings(Route::kRoundRobin);
  single.otherNodes.clear();
  server.connect(single);
  EXPECT_EQ(server.nodes().size(), 1u);
  EXPECT_TRUE(server.clusterNodes().empty());
  EXPECT_TRUE(onNode(server.workerSessionsFor(2), "OnNode1"));
  server.closeDown();
}

}  // namespace
}  // namespace qxserverlink
