// A node of a multi-primary cluster as it describes itself, and the check that a list of nodes
// is something a run may spread its workers over: one server on its own, or ready nodes of one
// cluster. Plain values and pure functions: any thread.
#pragma once

#include <string>
#include <vector>

namespace qxclient {

// What a server says of its place in a cluster (a family reads it: families/).
struct ClusterNodeState {
  bool inCluster = false;  // replication is on and the server is a member of a cluster
  std::string clusterId;   // the same on every node of one cluster
  int clusterSize = 0;     // the members the node sees
  bool ready = false;      // it takes work: in the primary component, synced, ready
  std::string state;  // the node's own words for its state, for the operator ("Primary Synced")
};

// A node as the tool found it at Connect.
struct ClusterNode {
  std::string address;  // "host:port", as the operator gave it
  std::string version;  // the server's name and version
  ClusterNodeState state;
};

// Empty when a run may use the nodes; otherwise why not, naming the node(s): a node list whose
// nodes are not all in a cluster ("not in a cluster" beside nodes that are, or several servers
// none of which is), a node not ready for work (its state), nodes of two different clusters. One
// server on its own is fine, in a cluster or not (then it must be ready).
std::string clusterProblem(const std::vector<ClusterNode>& nodes);

}  // namespace qxclient
