// The node's state in one statement over information_schema, which every user may open and read
// (GLOBAL_VARIABLES for wsrep_on, GLOBAL_STATUS for the rest), so that the check needs no
// privilege beyond the login and works on a server without Galera, where the rows are absent.
#include "families/mariadb/mariadb_cluster.h"

#include <cstdlib>
#include <map>
#include <string>
#include <variant>

namespace qxmariadb {
namespace {

constexpr const char* kStateSql =
    "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES "
    "WHERE VARIABLE_NAME = 'WSREP_ON' "
    "UNION ALL SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_STATUS', 'WSREP_LOCAL_STATE_COMMENT', "
    "'WSREP_CLUSTER_SIZE', 'WSREP_READY', 'WSREP_CLUSTER_STATE_UUID')";

std::string text(const qxproto::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.storage())) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&v.storage())) return std::to_string(*n);
  return {};
}

}  // namespace

qxclient::ClusterNodeState readGaleraNode(qxclient::Connection& connection,
                                          std::uint32_t timeoutMs) {
  const std::uint32_t db = connection.openDatabase("information_schema");
  qxproto::ResultSet rows;
  try {
    rows = connection.execute(db, kStateSql, timeoutMs);
  } catch (...) {
    connection.closeDatabase(db);
    throw;
  }
  connection.closeDatabase(db);
  std::map<std::string, std::string> values;
  for (const auto& row : rows.rows)
    if (row.size() >= 2) values[text(row[0])] = text(row[1]);

  qxclient::ClusterNodeState s;
  const std::string& status = values["WSREP_CLUSTER_STATUS"];
  const std::string& local = values["WSREP_LOCAL_STATE_COMMENT"];
  s.inCluster = values["WSREP_ON"] == "ON" && !status.empty() && status != "Disconnected";
  s.clusterId = values["WSREP_CLUSTER_STATE_UUID"];
  s.clusterSize = std::atoi(values["WSREP_CLUSTER_SIZE"].c_str());
  s.ready =
      s.inCluster && status == "Primary" && local == "Synced" && values["WSREP_READY"] == "ON";
  s.state = values["WSREP_ON"] == "ON" ? status + " " + local : "wsrep_on OFF";
  return s;
}

}  // namespace qxmariadb
