// The sampler talks to the server through the family's own connection (mariadb_connection.h),
// with its waits, time-outs and error map. Its SQL is fixed text; the one thing that varies,
// the workers' connection ids, are numbers.
#include "families/mariadb/mariadb_sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "client/connection.h"
#include "client/database_error.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_errors.h"
#include "families/mariadb/mariadb_labels.h"
#include "loadtest/plan.h"
#include "sync/mutex.h"

namespace qxmariadb {
namespace {

using qxbreakdown::TimeClass;

// The status counters kept with each script, the names they are kept under, and the factor to
// the kept unit. A Galera node's are kept only while the server is connected to a cluster
// (wsrep_connected ON; a server without replication shows some of them at zero): a transaction
// that lost its certification, a local one aborted by a replicated write it stood in the way
// of, and the time replication paused for flow control.
struct Counter {
  const char* status;
  const char* kept;
  double factor;
  bool galera = false;
};
const std::vector<Counter>& counterNames() {
  static const std::vector<Counter> names{
      {"INNODB_DATA_FSYNCS", "fsyncs", 1},
      {"INNODB_OS_LOG_WRITTEN", "log bytes written", 1},
      {"INNODB_ROW_LOCK_WAITS", "row lock waits", 1},
      {"INNODB_ROW_LOCK_TIME", "row lock ms", 1},
      {"INNODB_DEADLOCKS", "deadlocks", 1},
      {"HANDLER_COMMIT", "commits", 1},
      {"WSREP_LOCAL_CERT_FAILURES", "certification failures", 1, true},
      {"WSREP_LOCAL_BF_ABORTS", "brute-force aborts", 1, true},
      {"WSREP_FLOW_CONTROL_PAUSED_NS", "flow control paused ms", 1e-6, true},
  };
  return names;
}

// How often the transactions' states are read: just over the 100 ms for which InnoDB serves
// its transaction table from a cache that any reading keeps from being refreshed.
constexpr std::chrono::milliseconds kTrxEvery{120};

constexpr const char* kCountersSql =
    "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
    "VARIABLE_NAME IN ('INNODB_DATA_FSYNCS', 'INNODB_OS_LOG_WRITTEN', 'INNODB_ROW_LOCK_WAITS', "
    "'INNODB_ROW_LOCK_TIME', 'INNODB_DEADLOCKS', 'HANDLER_COMMIT', 'WSREP_LOCAL_CERT_FAILURES', "
    "'WSREP_LOCAL_BF_ABORTS', 'WSREP_FLOW_CONTROL_PAUSED_NS', 'WSREP_CONNECTED')";

std::string text(const qxproto::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.storage())) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return std::to_string(*i);
  return {};
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

TimeClass classifyMariaDb(std::string_view command, std::string_view state,
                          std::string_view trxState) {
  if (command == "Sleep") return TimeClass::kClient;
  if (trxState == "LOCK WAIT" ||
      (startsWith(state, "Waiting for") && state.find("lock") != std::string_view::npos)) {
    return TimeClass::kLock;
  }
  if (state == "Waiting for certification") return TimeClass::kIpcTimeout;
  if (startsWith(state, "Commit")) return TimeClass::kIo;
  return TimeClass::kCpu;
}

struct MariaDbSampler::State {
  using Clock = std::chrono::steady_clock;
  MariaDbTarget target;
  std::chrono::milliseconds period;
  std::shared_ptr<qxclient::Connection> conn;
  std::uint32_t db = 0;
  std::string connectFailure;  // why there is no connection; empty when there is one
  std::map<std::string, double> before;
  std::thread thread;

  qxsync::Mutex mu;
  std::condition_variable wake;
  bool stopping GUARDED_BY(mu) = false;
  // The connection for abandon() from another thread; null without one.
  std::shared_ptr<qxclient::Connection> live GUARDED_BY(mu);
  bool abandoned GUARDED_BY(mu) = false;  // the server stopped answering: never connect again
  // Written by the sampling thread while it runs, read by end() after joining it.
  struct Sample {
    Clock::time_point at;  // halfway through the query that read it
    int client;
    TimeClass c;
  };
  std::vector<Sample> taken;
  std::string sampleFailure;
  bool noProcess = false;      // the user may not read other connections' rows
  std::set<std::string> told;  // notes given in an earlier script: each is said once a run

  // On a cluster each note names the node it is of.
  void noteOnce(qxbreakdown::ScriptBreakdown& b, std::string text) {
    if (!target.node.empty()) text = "node " + target.node + ": " + text;
    if (told.insert(text).second) b.note(std::move(text));
  }

  // Forgets the connection (for abandon() first, so that it never closes one in use elsewhere).
  void dropConnection() {
    {
      qxsync::MutexLock lock(mu);
      live.reset();
    }
    conn.reset();
  }

  bool serves(int client) const { return !target.serves || target.serves(client); }

  bool connect() {
    if (conn && conn->isOpen()) return true;
    dropConnection();
    try {
      qxclient::ConnectionSettings s;
      s.host = target.host;
      s.port = target.port;
      s.timeoutMs = 10000;
      s.heartbeatMs = 10000;
      s.lostConnectionMs = 10000;
      s.tls = target.tls;
      auto c = openMariaDbConnection(s);
      {
        // Known to abandon() before it connects: a login waiting on a silent server ends too.
        qxsync::MutexLock lock(mu);
        if (abandoned) {
          connectFailure = "the server stopped answering";
          return false;
        }
        live = c;
      }
      c->login(target.user, target.password, nullptr);
      db = c->openDatabase(target.database);
      conn = std::move(c);
      connectFailure.clear();
      return true;
    } catch (const std::exception& e) {
      dropConnection();
      connectFailure = std::string("the sampler could not connect: ") + e.what();
      return false;
    }
  }

  std::map<std::string, double> readCounters() {
    std::map<std::string, double> out;
    bool replicating = false;
    const auto rs = conn->execute(db, kCountersSql, 10000);
    for (const auto& row : rs.rows) {
      if (row.size() < 2) continue;
      const std::string name = text(row[0]);
      if (name == "WSREP_CONNECTED") replicating = text(row[1]) == "ON";
      for (const Counter& c : counterNames())
        if (name == c.status) out[c.kept] = c.factor * std::strtod(text(row[1]).c_str(), nullptr);
    }
    if (!replicating)
      for (const Counter& c : counterNames())
        if (c.galera) out.erase(c.kept);
    return out;
  }

  // Reads the process list every period. InnoDB refreshes its transaction table only when
  // nobody has read it for 100 ms, so the transactions' states (a lock wait) are read every
  // kTrxEvery and stand for the samples until the next reading.
  void sample(const std::string& prefix) {
    auto next = Clock::now();
    std::map<std::uint64_t, std::string> trxState;
    std::optional<Clock::time_point> trxRead;
    for (;;) {
      auto workers = labelledConnections(prefix);
      std::erase_if(workers, [this](const auto& worker) { return !serves(worker.first); });
      if (!workers.empty()) {
        std::map<std::uint64_t, int> clientOf;
        std::string ids;
        for (const auto& [client, id] : workers) {
          clientOf[id] = client;
          ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
        try {
          if (!trxRead || Clock::now() - *trxRead >= kTrxEvery) {
            trxRead = Clock::now();
            trxState.clear();
            const auto rs = conn->execute(
                db,
                "SELECT trx_mysql_thread_id, trx_state FROM information_schema.INNODB_TRX WHERE "
                "trx_mysql_thread_id IN (" +
                    ids + ")",
                10000);
            for (const auto& row : rs.rows)
              if (const auto* id = std::get_if<std::int64_t>(&row.at(0).storage()))
                trxState[static_cast<std::uint64_t>(*id)] = text(row.at(1));
          }
          const Clock::time_point sent = Clock::now();
          const auto rs = conn->execute(db,
                                        "SELECT ID, COMMAND, COALESCE(STATE, '') FROM "
                                        "information_schema.PROCESSLIST WHERE ID IN (" +
                                            ids + ")",
                                        10000);
          const Clock::time_point at = sent + (Clock::now() - sent) / 2;
          for (const auto& row : rs.rows) {
            const auto* id = std::get_if<std::int64_t>(&row.at(0).storage());
            if (!id) continue;
            auto it = clientOf.find(static_cast<std::uint64_t>(*id));
            if (it == clientOf.end()) continue;
            auto trx = trxState.find(it->first);
            taken.push_back({at, it->second,
                             classifyMariaDb(text(row.at(1)), text(row.at(2)),
                                             trx == trxState.end() ? "" : trx->second)});
          }
        } catch (const MariaDbError& e) {
          if (e.serverErrno() == 1227) {
            noProcess = true;
          } else {
            sampleFailure = std::string("sampling stopped: ") + e.what();
          }
          return;
        } catch (const std::exception& e) {
          sampleFailure = std::string("sampling stopped: ") + e.what();
          return;
        }
      }
      next += period;
      qxsync::UniqueLock lock(mu);
      if (wake.wait_until(lock.native(), next, [this]() REQUIRES(mu) { return stopping; })) return;
    }
  }

  void stopThread() {
    {
      qxsync::MutexLock lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

MariaDbSampler::MariaDbSampler(MariaDbTarget target, std::chrono::milliseconds period)
    : s_(std::make_unique<State>()) {
  s_->target = std::move(target);
  s_->period = std::clamp(period, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

MariaDbSampler::~MariaDbSampler() {
  s_->stopThread();
}

void MariaDbSampler::begin(int level, int test) {
  s_->stopThread();
  s_->taken.clear();
  s_->sampleFailure.clear();
  s_->before.clear();
  if (!s_->connect()) return;
  try {
    s_->before = s_->readCounters();
  } catch (const std::exception& e) {
    s_->sampleFailure = std::string("the status counters could not be read: ") + e.what();
    return;
  }
  if (s_->noProcess) return;  // said once; the counters still come
  {
    qxsync::MutexLock lock(s_->mu);
    s_->stopping = false;
  }
  s_->thread = std::thread(
      [s = s_.get(), prefix = qxloadtest::labelPrefix(level, test)] { s->sample(prefix); });
}

void MariaDbSampler::end(qxbreakdown::ScriptBreakdown& b,
                         const std::vector<qxloadtest::WorkerSpan>& workers) {
  s_->stopThread();
  if (!s_->connectFailure.empty()) {
    s_->noteOnce(b, "not available: " + s_->connectFailure);
    return;
  }
  std::map<int, const qxloadtest::WorkerSpan*> spans;
  for (const auto& w : workers) spans[w.client] = &w;
  std::int64_t samples = 0;
  for (const auto& sample : s_->taken) {
    if (!workers.empty()) {
      auto it = spans.find(sample.client);
      if (it == spans.end() || !it->second->ran() || sample.at < it->second->released ||
          sample.at > it->second->ended)
        continue;
    }
    b.amount[static_cast<std::size_t>(sample.c)] += 1;
    ++samples;
  }
  b.samples += samples;
  if (s_->noProcess) {
    s_->noteOnce(b,
                 "not available: the user lacks the PROCESS privilege, without which the server "
                 "shows no other connection's state (GRANT PROCESS ON *.* TO the user)");
  }
  if (!s_->sampleFailure.empty()) s_->noteOnce(b, s_->sampleFailure);
  // A node that serves none of the script's workers has nothing to show.
  const bool expected =
      workers.empty() || std::any_of(workers.begin(), workers.end(),
                                     [this](const auto& w) { return s_->serves(w.client); });
  if (s_->taken.empty() && expected && !s_->noProcess && s_->sampleFailure.empty())
    s_->noteOnce(b, "not available: the process list showed none of the workers' connections");
  if (s_->conn && s_->conn->isOpen() && !s_->before.empty()) {
    try {
      for (const auto& [name, value] : s_->readCounters()) {
        if (auto it = s_->before.find(name); it != s_->before.end())
          b.counters[name] += value - it->second;
      }
    } catch (const std::exception& e) {
      s_->noteOnce(b, std::string("the status counters could not be read: ") + e.what());
    }
  }
  if (s_->conn && !s_->conn->isOpen()) {
    s_->noteOnce(b, "the sampler's connection was lost");
    s_->dropConnection();  // the next script connects again
  }
}

void MariaDbSampler::abandon() {
  std::shared_ptr<qxclient::Connection> live;
  {
    qxsync::MutexLock lock(s_->mu);
    s_->abandoned = true;
    live = s_->live;
  }
  // A query waiting on the server (the sampling thread's, or a reading of the counters) ends
  // now with a lost connection; closing does not wait for the server.
  if (live) live->close();
}

}  // namespace qxmariadb
