// The tool's link to the server, over the client library: the fixed component chain
// (transport, remote server engine, session, session pool, database, nxQuery1, nxQuery2,
// nxTable1) with its fixed settings and statements, and the connect / alias-prepare / close-down
// steps that the window and qxbench share; it is also the test run driver's server port. Owned by
// the window (or qxbench); used from the main thread only, except that workers acquire sessions
// from the pool concurrently (the pool is thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/cluster_node.h"
#include "client/node_list.h"
#include "client/tls.h"
#include "families/registry.h"
#include "families/server_family.h"
#include "loadtest/server_port.h"
#include "scripts/catalogue.h"
#include "sync/mutex.h"

namespace qxclient {
class Connection;
class Transport;
class RemoteServerEngine;
class Session;
class SessionPool;
class Database;
class Query;
class Table;
}  // namespace qxclient

namespace qxserverlink {

// Transport time-outs (connect, heartbeat, lost connection), in milliseconds.
inline constexpr std::uint32_t kTransportTimeoutMs = 9999999;

// nxTable1's table, opened shared.
inline constexpr const char* kLockingTableName = "SpeedTestLocking";

// The connection settings, as the window's boxes give them.
struct ConnectSettings {
  // The kind of server: its connections, and the SQL of the fixed tables and of the scripts.
  // Never null.
  const qxfamilies::ServerFamily* family = &qxfamilies::defaultFamily();
  std::string serverIp = "127.0.0.1";
  std::uint16_t port = qxfamilies::defaultFamily().defaultPort();
  std::string serverName = "TellmarkQX";
  std::string userName = "Administrator";
  std::string password;  // a setting (QX_PASSWORD), never a constant
  // A cluster's nodes after the first (serverIp and port): the workers are spread over all of
  // them by `route`; the tool's own session (aliases, fixed tables, drops) stays on the first.
  std::vector<qxclient::Node> otherNodes;
  qxclient::Route route = qxclient::Route::kRoundRobin;
  qxclient::TlsSettings tls;  // every connection: the tool's session, the workers, the sampler
};

class Components : public qxloadtest::ServerPort {
 public:
  // Builds and wires the chain: engine on the transport, session and pool on the engine, the
  // database on the session, the queries and the table on the database; sets the transport
  // time-outs, the default family's statements of nxQuery1/nxQuery2 and nxTable1's name. Overlapped
  // client mode is the window's to switch on (its creation step, with the net-idle hook it serves);
  // without a hook a wait is a plain blocking wait either way.
  Components();
  ~Components() override;
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  // Connect: the family's connections on the transport with the TLS settings, the fixed
  // statements in that server's SQL; transport server name "<serverName>@<serverIp>" and port,
  // session credentials,
  // session active (logs in), alias names read and handed to `aliasesReady` (the window fills
  // and enables its alias box there), pool credentials, pool active; then, for each of a
  // cluster's other nodes, a transport with the same settings, an engine and a pool of its own
  // (nothing is opened there until a worker takes a session). On any failure it switches the
  // transport, the session and the remote server engine off, in that order, and rethrows (the
  // window shows its fixed message; the exception's text is not for the operator).
  void connect(const ConnectSettings& settings,
               const std::function<void(const std::vector<std::string>&)>& aliasesReady = {});

  // Alias step: binds the database to `alias` (surrounding blanks trimmed), runs nxQuery2, drops
  // the worker tables a run that could not clean up left behind (a killed tool; only names of
  // the tool's own form, qxscripts::isWorkerTableName), runs nxQuery1 and opens nxTable1 shared. On
  // success alias() is the trimmed alias; on failure it stays empty and the exception goes to the
  // caller (which shows its fixed message).
  void prepareAlias(const std::string& alias);

  // Close-down: when the session is active, closes nxTable1 and runs the closing statement on
  // nxQuery1, swallowing every failure; then removes the calling thread's net-idle hook.
  void closeDown() noexcept;

  // The prepared alias (the workers' alias); empty until prepareAlias() succeeded.
  const std::string& alias() const override { return alias_; }

  // The family connect() was last given (the default family before).
  const qxfamilies::ServerFamily& family() const { return *family_; }
  // That family's scripts: the catalogue the workers run.
  const std::vector<qxscripts::Script>& scripts() const override { return family_->scripts(); }
  // The server's own name and version, as the family reads it on the connected session; empty
  // when not connected or when it said none. Kept with a run.
  std::string serverVersion();
  // The TLS states of every server connection opened since connect() (the tool's session and
  // the workers', on every node); kept with a run.
  qxclient::TlsTally::Summary tlsSummary() const;

  // The driver's server port: workers' sessions from nxSessionPool1, a scratch table dropped
  // through nxDatabase1, SpeedTest dropped and re-created by nxQuery1.
  qxclient::SessionPool& workerSessions() override;
  // On a cluster, the pool of the node that serves client `client` (its route); else the one.
  qxclient::SessionPool& workerSessionsFor(int client) override;
  // Every node connect() was given, the first first, and the one that serves client `client`.
  std::vector<qxclient::Node> nodes() const;
  std::size_t nodeOfClient(int client) const;
  // A cluster's nodes as connect() found them, the first first: address and server version
  // (each other node is logged in to once there, so that a node that cannot serve fails
  // Connect, not the run). Empty for one server.
  const std::vector<qxclient::ClusterNode>& clusterNodes() const { return clusterNodes_; }
  void dropTable(const std::string& name) override;
  void recreateSharedTable() override;
  // The stall watch's connection, through the transport with the connect's login; and the
  // window's own session's connection closed, with every connection of the transports but the
  // watch's (loadtest/server_port.h). Both safe from any thread.
  std::shared_ptr<qxclient::Connection> openWatchConnection(std::uint32_t timeoutMs) override;
  void abandonOwnRequests() override;
  // The same for each node of a cluster: a watch of its own on each (the run's nodes do not
  // change while it runs).
  std::size_t nodeCount() const override { return 1 + otherNodes_.size(); }
  std::size_t workerNode(int client) const override { return nodeOfClient(client); }
  std::shared_ptr<qxclient::Connection> openWatchConnectionTo(std::size_t node,
                                                              std::uint32_t timeoutMs) override;
  void abandonNodeRequests(std::size_t node) override;
  // Whether node i (nodes() order) is still ready for work in its cluster, as the family reads it
  // over a connection of its own with the connect's login, each step bounded by `timeoutMs`; a
  // node that cannot be reached or read counts as ready here (a port probe finds one gone). Safe
  // from any thread, as openWatchConnection; the run's node watch asks it (node_watch.h).
  bool nodeReady(std::size_t i, std::uint32_t timeoutMs);

  qxclient::Transport& nxWinsockTransport1();
  qxclient::RemoteServerEngine& nxRemoteServerEngine1();
  qxclient::Session& nxSession1();
  qxclient::SessionPool& nxSessionPool1();
  qxclient::Database& nxDatabase1();
  qxclient::Query& nxQuery1();
  qxclient::Query& nxQuery2();
  qxclient::Table& nxTable1();

 private:
  // Logs in to each other node once and notes every node's address and version.
  void readNodes();
  // Lists the alias's tables through the server's catalogue and drops those of the workers' form.
  void dropLeftWorkerTables();
  // The family's connections on the transport (inactive) and its fixed statements.
  void useFamily(const qxfamilies::ServerFamily& family);

  struct Chain;
  struct NodeLink;
  std::unique_ptr<Chain> chain_;
  std::vector<std::unique_ptr<NodeLink>> otherNodes_;
  std::vector<qxclient::Node> nodes_;
  std::vector<qxclient::ClusterNode> clusterNodes_;
  qxclient::Route route_ = qxclient::Route::kRoundRobin;
  const qxfamilies::ServerFamily* family_ = &qxfamilies::defaultFamily();
  std::string alias_;

  // What the stall watch's thread reads: the login of the last connect() and the session's
  // connection it made.
  mutable qxsync::Mutex watchMu_;
  std::string watchUser_ GUARDED_BY(watchMu_);
  std::string watchPassword_ GUARDED_BY(watchMu_);  // in memory only, as the session's own
  std::shared_ptr<qxclient::Connection> own_ GUARDED_BY(watchMu_);
};

}  // namespace qxserverlink
