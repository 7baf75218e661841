// ServerFamily: everything the tool needs to know about one kind of database server, answered
// in one place: its names, default port, connections, scripts and fixed tables, error codes,
// version and time-breakdown source. Each family implements it once in its folder under
// families/ and is listed in families/registry.h. Families are immutable: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "breakdown/source.h"
#include "client/cluster_node.h"
#include "client/connection.h"
#include "client/node_list.h"
#include "client/tls.h"
#include "scripts/catalogue.h"
#include "scripts/fixed_tables.h"

namespace qxclient {
class SessionPool;
}

namespace qxfamilies {

// What a family's time-breakdown source may use to reach the server: the run's login and
// alias, and the workers' pool. A source may open a connection of its own with these, or read
// through a session lent by the pool.
struct BreakdownTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;                   // to connect only: never logged, shown or kept
  std::string alias;                      // the database the workers use
  qxclient::SessionPool* pool = nullptr;  // the workers' pool; lives as long as the source
  std::chrono::milliseconds period = qxbreakdown::kDefaultPeriod;  // a sampling source's
  qxclient::TlsSettings tls;  // as the run's connections: a source's own connection uses it
  // On a cluster, every node the workers are spread over (host and port above are the first's),
  // and the route that gives each client its node (client/node_list.h); empty: one server.
  std::vector<qxclient::Node> nodes;
  qxclient::Route route = qxclient::Route::kRoundRobin;
};

class ServerFamily {
 public:
  virtual ~ServerFamily() = default;

  // The name the window's "Server Type" box shows ("qxdb", "PostgreSQL").
  virtual std::string_view displayName() const = 0;
  // The name `qxbench --server-type` takes, matched in any case ("qxdb", "postgresql").
  virtual std::string_view commandLineName() const = 0;
  // The server type a kept run stores (runstore/run.h). Never changes once runs are kept with
  // it: the run store finds a run's family by it.
  virtual std::string_view storedName() const = 0;
  // The port the server listens on unless told otherwise.
  virtual std::uint16_t defaultPort() const = 0;

  // A new connection to the server of `settings`, not logged in (Connection::login does that;
  // a family may connect there). Throws qxclient::DatabaseError with the tool's codes.
  virtual std::shared_ptr<qxclient::Connection> openConnection(
      const qxclient::ConnectionSettings& settings) const = 0;

  // The four benchmark scripts in this server's SQL: same names, order, work, transactions and
  // "result" column as every family's; "%s" where the worker's table name goes
  // (scripts/prepare.h).
  virtual const std::vector<qxscripts::Script>& scripts() const = 0;
  // The fixed-table statements in this server's SQL.
  virtual qxscripts::FixedTableSql fixedTables() const = 0;

  // The tool's error code (protocol/error_codes.h, client/client_errors.h) of a server error
  // given by the server's own code as text (an SQLSTATE, an error number). The connection raises
  // its errors with these codes; the load test counts the conflicts by them.
  virtual int errorCode(std::string_view serverCode) const = 0;

  // Whether the server may be a node of a multi-primary cluster, so that a run may spread its
  // workers over a list of its nodes (the default: no).
  virtual bool clusters() const { return false; }
  // Such a server's place in its cluster on a logged-in connection: read at Connect from each
  // node of a node list, which must be ready nodes of one cluster (client/cluster_node.h).
  // Throws DatabaseError when the connection fails.
  virtual qxclient::ClusterNodeState clusterNode(qxclient::Connection& /*connection*/) const {
    return {};
  }

  // The server's name and version ("PostgreSQL 15.18") on a logged-in connection: kept with
  // each run. Empty when the server does not say.
  virtual std::string serverVersion(qxclient::Connection& connection) const {
    return connection.serverVersion();
  }

  // Where a level's time went: the source the breakdown's recorder asks at each script.
  virtual std::unique_ptr<qxbreakdown::Source> breakdownSource(
      const BreakdownTarget& target) const = 0;
};

}  // namespace qxfamilies
