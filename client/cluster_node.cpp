/*
 * Checks a node list for cluster membership, then readiness, then one shared cluster id, and
 * returns the text of the first problem found.
 */
#include "client/cluster_node.h"

namespace qxclient {

std::string clusterProblem(const std::vector<ClusterNode>& nodes) {
  const ClusterNode* member = nullptr;
  const ClusterNode* loner = nullptr;
  for (const ClusterNode& n : nodes) {
    if (n.state.inCluster && !member) member = &n;
    if (!n.state.inCluster && !loner) loner = &n;
  }
  if (loner && member) {
    return "node " + loner->address + " is not in a cluster, but node " + member->address +
           " is: give the nodes of one cluster";
  }
  // No node is in a cluster here, so a single server passes without the readiness check below, and
  // two or more are refused.
  if (loner) {
    return nodes.size() == 1 ? std::string()
                             : "node " + loner->address +
                                   " is not in a cluster: a node list needs the nodes of one "
                                   "cluster (or give one server)";
  }
  for (const ClusterNode& n : nodes) {
    if (!n.state.ready) {
      return "node " + n.address + " is not ready for work: its state is '" + n.state.state +
             "' (a node must be Primary and Synced)";
    }
  }
  // Comparing with the first node is enough to prove all ids equal; an empty list skips every loop
  // and passes.
  for (const ClusterNode& n : nodes) {
    if (n.state.clusterId != nodes.front().state.clusterId) {
      return "nodes " + nodes.front().address + " and " + n.address +
             " are in two different clusters";
    }
  }
  return {};
}

}  // namespace qxclient
