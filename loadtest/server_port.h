// The server port: the little the test run driver needs of the server, beside the window port.
// Implemented by the tool's component chain (serverlink/), by a fake in the driver's order
// tests. Every call comes from the thread that runs the driver, but for the two of the stall
// watch, which say so; the workers take their sessions from workerSessions() in their own
// threads (the pool is thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scripts/catalogue.h"

namespace qxclient {
class Connection;
class SessionPool;
}  // namespace qxclient

namespace qxloadtest {

class ServerPort {
 public:
  virtual ~ServerPort() = default;

  // The connected server's catalogue (its family's texts): what the workers run.
  virtual const std::vector<qxscripts::Script>& scripts() const = 0;

  // Where a worker takes its session, and the alias its database opens (the prepared alias).
  virtual qxclient::SessionPool& workerSessions() = 0;
  // Where client `client` (1-based) of a level takes its session: on a cluster, the pool of the
  // node that serves it; by default the one pool.
  virtual qxclient::SessionPool& workerSessionsFor(int /*client*/) { return workerSessions(); }
  virtual const std::string& alias() const = 0;

  // Drops one of a level's scratch tables; a table that does not exist is no error, every other
  // failure raises.
  virtual void dropTable(const std::string& name) = 0;

  // Drops the shared table SpeedTest and creates it again, empty. Raises on failure.
  virtual void recreateSharedTable() = 0;

  // A connection of its own, logged in as the workers are, for the run's stall watch: its
  // connect, its login and any later silence while it awaits a reply are each bounded by
  // `timeoutMs`. Called from the stall watch's thread. Raises when the server refuses it.
  virtual std::shared_ptr<qxclient::Connection> openWatchConnection(std::uint32_t timeoutMs) = 0;

  // Closes the connection of the port's own session, so that a request of the driver's waiting
  // on a server that stopped answering ends at once with a lost connection; later requests fail
  // the same way. Also every worker's session still connecting or logging in (its creation then
  // fails), and idle ones. Safe from any thread.
  virtual void abandonOwnRequests() = 0;

  // A cluster's nodes, each watched by a stall watch of its own: how many the workers are spread
  // over (1 for one server), and the node (0-based, the first being the tool's own) that serves
  // client `client`.
  virtual std::size_t nodeCount() const { return 1; }
  virtual std::size_t workerNode(int /*client*/) const { return 0; }
  // As openWatchConnection, to node `node`. Called from that node's watch's thread.
  virtual std::shared_ptr<qxclient::Connection> openWatchConnectionTo(std::size_t /*node*/,
                                                                      std::uint32_t timeoutMs) {
    return openWatchConnection(timeoutMs);
  }
  // As abandonOwnRequests, for node `node` alone: the sessions of its workers still connecting and
  // its idle ones; the first node's also the port's own session. Safe from any thread.
  virtual void abandonNodeRequests(std::size_t /*node*/) { abandonOwnRequests(); }
};

}  // namespace qxloadtest
