// What MariaDB's workers spend their time on, with no plugin and performance_schema off: during
// each script of each level a thread with a connection of its own reads the server's process
// list every period, and InnoDB's transactions (a lock wait) every 120 ms (InnoDB refreshes that
// table only when unread for 100 ms), for the workers' connections (found by the
// ids they reported under their labels, mariadb_labels.h) and counts each worker's sample in its
// class, if taken within the worker's own span; before and after the script it reads the
// server's status counters and keeps the differences (they are current at once: nothing to wait
// for; a Galera node's certification failures, brute-force aborts and flow-control pause come
// with them). On a cluster one sampler reads each node, for the workers that node serves, and
// the counters' differences add up over the nodes. The process list of other connections needs
// the PROCESS privilege: without it, as with anything else it meets (a lost connection, a
// server gone), the breakdown gets a note, once, and the run goes on. Owned by the runner's
// thread: begin() and end() from that thread, alternately; abandon() from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "breakdown/classes.h"
#include "client/tls.h"
#include "loadtest/script_observer.h"

namespace qxmariadb {

struct MariaDbTarget {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;  // used to connect, never logged or kept elsewhere
  std::string database;
  qxclient::TlsSettings tls;  // as the workers connect
  // On a cluster, the node sampled ("host:port", named in its notes) and which clients' workers
  // it serves; empty: one server, every client.
  std::string node;
  std::function<bool(int client)> serves;
};

// A process-list row of a worker: COMMAND "Sleep" is Client; an InnoDB lock wait (trx_state
// "LOCK WAIT") or a state "Waiting for ... lock" is Lock; "Commit" is I/O (the log's write and
// flush); a cluster's "Waiting for certification" is IPC/Timeout (waiting on the other nodes);
// any other is CPU.
qxbreakdown::TimeClass classifyMariaDb(std::string_view command, std::string_view state,
                                       std::string_view trxState);

class MariaDbSampler {
 public:
  // period is held within 10..1000 ms. Connects at the first begin().
  explicit MariaDbSampler(MariaDbTarget target,
                          std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~MariaDbSampler();  // stops a sampling still running
  MariaDbSampler(const MariaDbSampler&) = delete;
  MariaDbSampler& operator=(const MariaDbSampler&) = delete;

  // Reads the counters, then samples the workers of `test` at `level` until end().
  void begin(int level, int test);
  // Stops sampling, reads the counters again and fills b's classes, samples, counters and
  // notes. Counts a worker's samples only within its span in `workers` (none of a worker not
  // there); with no spans, every sample.
  void end(qxbreakdown::ScriptBreakdown& b, const std::vector<qxloadtest::WorkerSpan>& workers);
  // The server stopped answering: a query waiting on it ends now, and the sampler connects no
  // more (what is missing becomes a note). From any thread, at any time; does not block.
  void abandon();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qxmariadb
