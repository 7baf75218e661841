// The fixed component chain and the three steps over it. The order of the connect steps matters
// to the client library: credentials are given to the session and the pool before each is
// switched on, and the session logs in (and lists the aliases) before the pool is touched.
#include "serverlink/components.h"

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/net_idle.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/table.h"
#include "client/transport.h"
#include "scripts/prepare.h"

namespace qxserverlink {

struct Components::Chain {
  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  qxclient::SessionPool pool;
  qxclient::Database database;
  qxclient::Query query1;
  qxclient::Query query2;
  qxclient::Table table1;
};

// A cluster's other node: its own transport (the first node's settings, another address), engine
// and pool of worker sessions.
struct Components::NodeLink {
  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::SessionPool pool;
};

Components::Components() : chain_(std::make_unique<Chain>()) {
  Chain& c = *chain_;
  c.transport.setTimeout(kTransportTimeoutMs);
  c.transport.setHeartbeatInterval(kTransportTimeoutMs);
  c.transport.setLostConnectionTimeout(kTransportTimeoutMs);
  c.engine.setTransport(&c.transport);
  c.session.setServerEngine(&c.engine);
  c.pool.setServerEngine(&c.engine);
  c.database.setSession(&c.session);
  c.query1.setDatabase(&c.database);
  c.query2.setDatabase(&c.database);
  c.table1.setDatabase(&c.database);
  c.table1.setTableName(kLockingTableName);
  useFamily(*family_);
}

void Components::useFamily(const qxfamilies::ServerFamily& family) {
  Chain& c = *chain_;
  family_ = &family;
  c.transport.setConnectionFactory(
      [f = &family](const qxclient::ConnectionSettings& s) { return f->openConnection(s); });
  const qxscripts::FixedTableSql sql = family.fixedTables();
  c.query1.setSql(sql.query1);
  c.query2.setSql(sql.query2);
}

Components::~Components() = default;

void Components::connect(const ConnectSettings& settings,
                         const std::function<void(const std::vector<std::string>&)>& aliasesReady) {
  Chain& c = *chain_;
  // The other nodes' links go with their settings: no worker holds a session of them between
  // runs.
  otherNodes_.clear();
  clusterNodes_.clear();
  nodes_ = {qxclient::Node{settings.serverIp, settings.port}};
  route_ = settings.route;
  try {
    // A change of family finds the transport inactive: before and after a failure.
    if (settings.family != family_) useFamily(*settings.family);
    c.transport.setTls(settings.tls);
    c.transport.setServerName(settings.serverName + "@" + settings.serverIp);
    c.transport.setPort(settings.port);
    c.session.setUserName(settings.userName);
    c.session.setPassword(settings.password);
    c.session.setActive(true);
    std::vector<std::string> aliases;
    c.session.getAliasNames(aliases);
    if (aliasesReady) aliasesReady(aliases);
    c.pool.setUserName(settings.userName);
    c.pool.setPassword(settings.password);
    c.pool.setActive(true);
    for (const qxclient::Node& node : settings.otherNodes) {
      auto link = std::make_unique<NodeLink>();
      link->transport.setTimeout(c.transport.timeout());
      link->transport.setHeartbeatInterval(c.transport.heartbeatInterval());
      link->transport.setLostConnectionTimeout(c.transport.lostConnectionTimeout());
      link->transport.setOverlappedClient(c.transport.overlappedClient());
      link->transport.setConnectionFactory(
          [f = family_](const qxclient::ConnectionSettings& s) { return f->openConnection(s); });
      link->transport.setTls(settings.tls);
      link->transport.setServerName(settings.serverName + "@" + node.host);
      link->transport.setPort(node.port);
      link->engine.setTransport(&link->transport);
      link->pool.setServerEngine(&link->engine);
      link->pool.setUserName(settings.userName);
      link->pool.setPassword(settings.password);
      link->pool.setActive(true);
      otherNodes_.push_back(std::move(link));
      nodes_.push_back(node);
    }
    if (!otherNodes_.empty()) readNodes();
    qxsync::MutexLock lock(watchMu_);
    watchUser_ = settings.userName;
    watchPassword_ = settings.password;
    own_ = c.session.sharedConnection();
  } catch (...) {
    // Back to "started": the next attempt may change every setting. The pool stays as it is.
    try {
      c.transport.setActive(false);
      c.session.setActive(false);
      c.engine.setActive(false);
    } catch (...) {
      // Switching off cannot make the connect failure any clearer; the original one is raised.
    }
    throw;
  }
}

void Components::prepareAlias(const std::string& alias) {
  Chain& c = *chain_;
  alias_.clear();  // never holds an alias whose preparation failed
  c.database.setAliasName(alias);
  c.query2.execSql();
  dropLeftWorkerTables();
  c.query1.execSql();
  c.table1.open();
  alias_ = c.database.aliasName();
}

void Components::dropLeftWorkerTables() {
  Chain& c = *chain_;
  qxclient::Query list;
  list.setDatabase(&c.database);
  list.setSql(family_->fixedTables().listTables);
  list.open();
  std::vector<std::string> left;
  for (const auto& row : list.resultSet().rows) {
    if (row.empty()) continue;
    const auto* name = std::get_if<std::string>(&row.front().storage());
    if (name != nullptr && qxscripts::isWorkerTableName(*name)) left.push_back(*name);
  }
  list.close();
  for (const std::string& name : left) c.database.deleteTable(name);
}

void Components::closeDown() noexcept {
  Chain& c = *chain_;
  try {
    if (c.session.active()) {
      c.table1.close();
      c.query1.setSql(family_->fixedTables().closeDown);
      c.query1.execSql();
    }
  } catch (...) {
    // Closing goes on whatever happens: a table whose drop failed stays on the server.
  }
  try {
    qxclient::setNetIdle({}, qxclient::kEndlessSlice, qxclient::kWakeOnSentMessage);
  } catch (...) {
    // Removing the hook of this thread has nothing left to undo when it fails.
  }
}

std::string Components::serverVersion() {
  if (!chain_->session.connected()) return {};
  return family_->serverVersion(chain_->session.connection());
}

qxclient::TlsTally::Summary Components::tlsSummary() const {
  qxclient::TlsTally::Summary all = chain_->transport.tlsSummary();
  for (const auto& node : otherNodes_) {
    const qxclient::TlsTally::Summary s = node->transport.tlsSummary();
    all.connections += s.connections;
    all.encrypted += s.encrypted;
    all.protocols.insert(s.protocols.begin(), s.protocols.end());
    all.ciphers.insert(s.ciphers.begin(), s.ciphers.end());
  }
  return all;
}

qxclient::SessionPool& Components::workerSessions() {
  return chain_->pool;
}

void Components::readNodes() {
  Chain& c = *chain_;
  // A kind of server without clusters reads as one outside a cluster: its nodes are refused.
  clusterNodes_.push_back({qxclient::nodeAddress(nodes_.front()),
                           c.session.connection().serverVersion(),
                           family_->clusterNode(c.session.connection())});
  for (std::size_t i = 0; i < otherNodes_.size(); ++i) {
    const std::string address = qxclient::nodeAddress(nodes_[i + 1]);
    qxclient::PooledSession* p = nullptr;
    try {
      p = otherNodes_[i]->pool.acquireSession();  // kept idle in the pool for a worker
    } catch (const qxclient::DatabaseError& e) {
      throw qxclient::DatabaseError(e.errorCode(), "node " + address + ": " + e.what());
    }
    try {
      clusterNodes_.push_back({address, p->session().connection().serverVersion(),
                               family_->clusterNode(p->session().connection())});
    } catch (const qxclient::DatabaseError& e) {
      p->release();
      throw qxclient::DatabaseError(e.errorCode(), "node " + address + ": " + e.what());
    }
    p->release();
  }
  const std::string problem = qxclient::clusterProblem(clusterNodes_);
  if (!problem.empty()) throw qxclient::DatabaseError(qxclient::err::kClusterNotReady, problem);
}

qxclient::SessionPool& Components::workerSessionsFor(int client) {
  const std::size_t node = nodeOfClient(client);
  return node == 0 ? chain_->pool : otherNodes_[node - 1]->pool;
}

std::vector<qxclient::Node> Components::nodes() const {
  return nodes_;
}

std::size_t Components::nodeOfClient(int client) const {
  return qxclient::nodeFor(route_, 1 + otherNodes_.size(), client);
}

void Components::dropTable(const std::string& name) {
  chain_->database.deleteTable(name);
}

void Components::recreateSharedTable() {
  chain_->query1.execSql();
}

std::shared_ptr<qxclient::Connection> Components::openWatchConnection(std::uint32_t timeoutMs) {
  return openWatchConnectionTo(0, timeoutMs);
}

std::shared_ptr<qxclient::Connection> Components::openWatchConnectionTo(std::size_t node,
                                                                        std::uint32_t timeoutMs) {
  std::string user;
  std::string password;
  {
    qxsync::MutexLock lock(watchMu_);
    user = watchUser_;
    password = watchPassword_;
  }
  qxclient::Transport& transport =
      node == 0 ? chain_->transport : otherNodes_.at(node - 1)->transport;
  std::shared_ptr<qxclient::Connection> c = transport.openConnection(timeoutMs);
  c->login(user, password, nullptr);
  return c;
}

bool Components::nodeReady(std::size_t i, std::uint32_t timeoutMs) {
  std::string user;
  std::string password;
  {
    qxsync::MutexLock lock(watchMu_);
    user = watchUser_;
    password = watchPassword_;
  }
  qxclient::Transport& transport = i == 0 ? chain_->transport : otherNodes_.at(i - 1)->transport;
  try {
    std::shared_ptr<qxclient::Connection> c = transport.openConnection(timeoutMs);
    c->login(user, password, nullptr);
    const bool ready = family_->clusterNode(*c).ready;
    c->close();
    return ready;
  } catch (const std::exception&) {
    return true;  // not this probe's to judge: the port probe finds a node gone
  }
}

void Components::abandonOwnRequests() {
  for (std::size_t node = 0; node < nodeCount(); ++node) abandonNodeRequests(node);
}

void Components::abandonNodeRequests(std::size_t node) {
  // A worker's session still connecting or logging in, and the pool's idle sessions; the stall
  // watch's own connection has a time-out of its own and stays.
  if (node > 0) {
    otherNodes_.at(node - 1)->transport.abandonConnections();
    return;
  }
  std::shared_ptr<qxclient::Connection> own;
  {
    qxsync::MutexLock lock(watchMu_);
    own = own_;
  }
  if (own) own->close();
  chain_->transport.abandonConnections();
}

qxclient::Transport& Components::nxWinsockTransport1() {
  return chain_->transport;
}
qxclient::RemoteServerEngine& Components::nxRemoteServerEngine1() {
  return chain_->engine;
}
qxclient::Session& Components::nxSession1() {
  return chain_->session;
}
qxclient::SessionPool& Components::nxSessionPool1() {
  return chain_->pool;
}
qxclient::Database& Components::nxDatabase1() {
  return chain_->database;
}
qxclient::Query& Components::nxQuery1() {
  return chain_->query1;
}
qxclient::Query& Components::nxQuery2() {
  return chain_->query2;
}
qxclient::Table& Components::nxTable1() {
  return chain_->table1;
}

}  // namespace qxserverlink
