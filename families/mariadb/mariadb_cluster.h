// What a MariaDB server says of its place in a Galera cluster, read through a logged-in
// connection of the family (its wsrep_on setting and wsrep status). Used by the tool at Connect
// to check a node list before any work. Same thread rule as the connection it reads through.
#pragma once

#include <cstdint>

#include "client/cluster_node.h"
#include "client/connection.h"

namespace qxmariadb {

// In a cluster: wsrep_on is ON and the node sees a cluster (wsrep_cluster_status not
// "Disconnected"); ready: "Primary", "Synced" and wsrep_ready ON; the cluster's id is
// wsrep_cluster_state_uuid; the state reads "<wsrep_cluster_status> <wsrep_local_state_comment>".
// A server built without Galera reads as not in a cluster. Throws DatabaseError when the
// connection fails; any user may read these (no privilege needed).
qxclient::ClusterNodeState readGaleraNode(qxclient::Connection& connection,
                                          std::uint32_t timeoutMs);

}  // namespace qxmariadb
