// Which node lists a run may use: one server, or ready nodes of one cluster; every other mix is
// refused with the node it is about.
#include "client/cluster_node.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace qxclient {
namespace {

// Belongs to cluster u1 unless another id is given, so two such nodes can be made to differ in
// their cluster alone.
ClusterNode synced(const char* address, const char* id = "u1") {
  return {address, "MariaDB 10.11", {true, id, 3, true, "Primary Synced"}};
}
ClusterNode alone(const char* address) {
  return {address, "MariaDB 10.11", {false, "", 0, false, "Disconnected"}};
}
// Shares the id u1 with synced(), so a list mixing both can be refused only for the state of this
// node.
ClusterNode desynced(const char* address) {
  return {address, "MariaDB 10.11", {true, "u1", 3, false, "Primary Donor/Desynced"}};
}

struct CheckCase {
  const char* name;
  std::vector<ClusterNode> nodes;
  // A part of the expected message is enough, as it is searched for inside the whole text.
  const char* problem;  // empty: the run may go on
};
using qxtestsupport::PrintTo;

// The rows also pin down which nodes are named: with a:1 and b:1 in u1 and c:1 in u2, the message
// names a:1 and c:1. A node outside a cluster is named first, wherever it stands in the list.
const CheckCase kChecks[] = {
    {"OneServerOnItsOwn", {alone("a:1")}, ""},
    {"OneReadyNodeOfACluster", {synced("a:1")}, ""},
    {"ThreeReadyNodesOfOneCluster", {synced("a:1"), synced("b:1"), synced("c:1")}, ""},
    {"OneNodeNotReady",
     {desynced("a:1")},
     "node a:1 is not ready for work: its state is "
     "'Primary Donor/Desynced' (a node must be Primary and "
     "Synced)"},
    {"ANodeNotReadyAmongReady",
     {synced("a:1"), desynced("b:1"), synced("c:1")},
     "node b:1 is not ready for work"},
    {"TwoClusters",
     {synced("a:1"), synced("b:1"), synced("c:1", "u2")},
     "nodes a:1 and c:1 are in two different clusters"},
    {"ALonerAmongMembers",
     {synced("a:1"), alone("b:1")},
     "node b:1 is not in a cluster, but node a:1 is: give the nodes of one cluster"},
    {"ALonerFirst", {alone("a:1"), synced("b:1")}, "node a:1 is not in a cluster, but node b:1 is"},
    {"SeveralServersNoneInACluster",
     {alone("a:1"), alone("b:1")},
     "node a:1 is not in a cluster: a node list needs the nodes of one cluster"},
};

class ClusterCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ClusterCheck, RefusesWhatARunCannotUse) {
  const CheckCase& c = GetParam();
  const std::string problem = clusterProblem(c.nodes);
  // The empty case needs its own exact comparison: an empty text is found at position 0 of every
  // string, so the search below would accept any problem.
  if (*c.problem == '\0') {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterCheck, ::testing::ValuesIn(kChecks),
                         qxtestsupport::CaseName());

}  // namespace
}  // namespace qxclient
