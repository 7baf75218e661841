// The sampler's SQL is fixed text; the one value that varies, the workers' label pattern, is a
// bind parameter made from numbers.
#include "families/postgresql/pg_sampler.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "client/tcp_keepalive.h"
#include "loadtest/plan.h"
#include "sync/mutex.h"

namespace qxbreakdown {

TimeClass classifyPg(std::string_view state, std::string_view waitEventType) {
  if (state == "idle" || state.starts_with("idle in transaction")) return TimeClass::kClient;
  if (state != "active") return TimeClass::kOther;
  if (waitEventType.empty()) return TimeClass::kCpu;
  if (waitEventType == "IO") return TimeClass::kIo;
  if (waitEventType == "Lock") return TimeClass::kLock;
  if (waitEventType == "LWLock") return TimeClass::kLwLock;
  if (waitEventType == "IPC" || waitEventType == "Timeout") return TimeClass::kIpcTimeout;
  if (waitEventType == "Client") return TimeClass::kClient;
  return TimeClass::kOther;
}
namespace {

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using ResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

constexpr const char* kSampleSql =
    "SELECT state, coalesce(wait_event_type, ''), application_name FROM pg_stat_activity"
    " WHERE application_name LIKE $1 AND pid <> pg_backend_pid()";

// Each view's counters: the query and the names its columns are kept under.
struct CounterView {
  const char* view;
  const char* sql;
  std::vector<const char*> names;
};
const std::vector<CounterView>& counterViews() {
  static const std::vector<CounterView> views{
      {"pg_stat_database",
       "SELECT blks_read, blks_hit, xact_commit, tup_inserted, temp_bytes, deadlocks, conflicts"
       " FROM pg_stat_database WHERE datname = current_database()",
       {"blocks read", "blocks hit", "commits", "rows inserted", "temp bytes", "deadlocks",
        "conflicts"}},
      {"pg_stat_wal",
       "SELECT wal_bytes, wal_write, wal_sync FROM pg_stat_wal",
       {"WAL bytes", "WAL writes", "WAL syncs"}},
      {"pg_stat_wal",
       "SELECT wal_write_time, wal_sync_time FROM pg_stat_wal"
       " WHERE current_setting('track_wal_io_timing')::boolean",
       {"WAL write ms", "WAL sync ms"}},
      {"pg_stat_bgwriter",
       "SELECT checkpoints_timed + checkpoints_req FROM pg_stat_bgwriter",
       {"checkpoints"}},
  };
  return views;
}

std::string firstLine(const char* text) {
  std::string s = text ? text : "";
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace

struct PgSampler::State {
  using Clock = std::chrono::steady_clock;
  PgTarget target;
  std::chrono::milliseconds period;
  ConnPtr conn;
  std::string connectFailure;  // why there is no connection; empty when there is one
  std::optional<std::map<std::string, double>> baseline;  // the last reading
  std::vector<std::string> counterNotes;
  std::thread thread;

  qxsync::Mutex mu;
  std::condition_variable wake;
  bool stopping GUARDED_BY(mu) = false;
  // The connection's socket, for abandon() from another thread; -1 without a connection.
  int socket GUARDED_BY(mu) = -1;
  bool abandoned GUARDED_BY(mu) = false;  // the server stopped answering: never connect again

  // Forgets the connection (its socket first, so that abandon() never meets a closed one).
  void dropConnection() {
    {
      qxsync::MutexLock lock(mu);
      socket = -1;
    }
    conn.reset();
  }
  // Written by the sampling thread while it runs, read by end() after joining it.
  struct Sample {
    Clock::time_point at;  // halfway through the query that read it
    int client;            // from the label; 0 when it has none
    TimeClass c;
  };
  std::vector<Sample> taken;
  std::int64_t hidden = 0;  // rows of workers whose state the role may not see
  std::string sampleFailure;
  std::set<std::string> told;  // notes given in an earlier script: each is said once a run

  void noteOnce(ScriptBreakdown& b, std::string text) {
    if (told.insert(text).second) b.note(std::move(text));
  }

  bool connect() {
    {
      qxsync::MutexLock lock(mu);
      if (abandoned) {
        connectFailure = "the server stopped answering";
        return false;
      }
    }
    if (conn && PQstatus(conn.get()) == CONNECTION_OK) return true;
    const std::string port = std::to_string(target.port);
    // A vanished host ends the sampler's connection as soon as the workers'.
    const qxclient::TcpKeepalive k = qxclient::keepaliveWithin(qxclient::kDeadHostMs);
    const std::string idle = std::to_string(k.idleS);
    const std::string interval = std::to_string(k.intervalS);
    const std::string count = std::to_string(k.count);
    const std::string userTimeout = std::to_string(k.userTimeoutMs);
    // Keywords, never a conninfo string; the sampler names itself apart from the workers, and
    // connects with the workers' TLS settings. An empty CA file leaves libpq's default (an
    // empty sslrootcert would not).
    std::vector<const char*> keys{"host",
                                  "port",
                                  "user",
                                  "password",
                                  "dbname",
                                  "application_name",
                                  "connect_timeout",
                                  "passfile",
                                  "sslmode",
                                  "keepalives",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout"};
    std::vector<const char*> values{target.host.c_str(),
                                    port.c_str(),
                                    target.user.c_str(),
                                    target.password.c_str(),
                                    target.database.c_str(),
                                    "qxtest sampler",
                                    "10",
                                    "/dev/null/none",
                                    qxclient::tlsModeName(target.tls.mode),
                                    "1",
                                    idle.c_str(),
                                    interval.c_str(),
                                    count.c_str(),
                                    userTimeout.c_str()};
    if (!target.tls.caFile.empty()) {
      keys.push_back("sslrootcert");
      values.push_back(target.tls.caFile.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      connectFailure = "the sampler could not connect: " + firstLine(PQerrorMessage(conn.get()));
      conn.reset();
      return false;
    }
    {
      qxsync::MutexLock lock(mu);
      socket = PQsocket(conn.get());
    }
    // Every reading fresh: no statistics snapshot kept from an earlier query.
    PQclear(PQexec(conn.get(), "SET stats_fetch_consistency = none"));
    connectFailure.clear();
    return true;
  }

  // The counters as they stand; a view the role may not read is noted and left out.
  std::map<std::string, double> readCounters() {
    std::map<std::string, double> out;
    if (!conn) return out;
    for (const auto& v : counterViews()) {
      ResultPtr r(PQexec(conn.get(), v.sql));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        counterNotes.push_back(
            fmt::format("{} not available: {}", v.view, firstLine(PQresultErrorMessage(r.get()))));
        continue;
      }
      if (PQntuples(r.get()) != 1) continue;  // WAL times with track_wal_io_timing off
      for (std::size_t i = 0; i < v.names.size(); ++i) {
        if (PQgetisnull(r.get(), 0, static_cast<int>(i))) continue;
        out[v.names[i]] = std::strtod(PQgetvalue(r.get(), 0, static_cast<int>(i)), nullptr);
      }
    }
    return out;
  }

  void sample(const std::string& pattern) {
    const char* params[] = {pattern.c_str()};
    auto next = std::chrono::steady_clock::now();
    const std::size_t prefix = pattern.size() - 1;  // the label before its client number
    for (;;) {
      const Clock::time_point sent = Clock::now();
      ResultPtr r(PQexecParams(conn.get(), kSampleSql, 1, nullptr, params, nullptr, nullptr, 0));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        sampleFailure = "sampling stopped: " + firstLine(PQresultErrorMessage(r.get()));
        return;
      }
      const Clock::time_point at = sent + (Clock::now() - sent) / 2;
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        if (PQgetisnull(r.get(), i, 0)) {
          ++hidden;
          continue;
        }
        const std::string_view label = PQgetvalue(r.get(), i, 2);
        int client = 0;
        if (label.size() > prefix)
          std::from_chars(label.data() + prefix, label.data() + label.size(), client);
        taken.push_back(
            {at, client, classifyPg(PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1))});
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

PgSampler::PgSampler(PgTarget target, std::chrono::milliseconds period)
    : s_(std::make_unique<State>()) {
  s_->target = std::move(target);
  s_->period = std::clamp(period, kMinPeriod, kMaxPeriod);
}

PgSampler::~PgSampler() {
  s_->stopThread();
}

void PgSampler::begin(int level, int test) {
  s_->stopThread();
  s_->taken.clear();
  s_->hidden = 0;
  s_->sampleFailure.clear();
  if (!s_->connect()) {
    s_->baseline.reset();
    return;
  }
  if (!s_->baseline) s_->baseline = s_->readCounters();
  {
    qxsync::MutexLock lock(s_->mu);
    s_->stopping = false;
  }
  s_->thread = std::thread(
      [s = s_.get(), pattern = qxloadtest::labelPrefix(level, test) + "%"] { s->sample(pattern); });
}

void PgSampler::end(ScriptBreakdown& b, const std::vector<qxloadtest::WorkerSpan>& workers) {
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
  if (!s_->sampleFailure.empty()) s_->noteOnce(b, s_->sampleFailure);
  if (s_->hidden > 0 && s_->taken.empty())
    s_->noteOnce(
        b,
        "not available: the role may not see the workers' sessions in pg_stat_activity (their "
        "own role or pg_read_all_stats may)");
  if (s_->taken.empty() && s_->hidden == 0 && s_->sampleFailure.empty())
    s_->noteOnce(b, "not available: pg_stat_activity showed none of the workers' sessions");
  if (PQstatus(s_->conn.get()) != CONNECTION_OK) {
    s_->noteOnce(b,
                 "the sampler's connection was lost: " + firstLine(PQerrorMessage(s_->conn.get())));
    s_->dropConnection();  // the next script connects again
    s_->baseline.reset();
  }
}

void PgSampler::abandon() {
  qxsync::MutexLock lock(s_->mu);
  s_->abandoned = true;
  // A query waiting on the server (the sampling thread's, or a reading of the counters) ends
  // now with a lost connection; the socket itself stays open until its owner lets it go.
  if (s_->socket >= 0) ::shutdown(s_->socket, SHUT_RDWR);
}

void PgSampler::settle(ScriptBreakdown& b) {
  if (!s_->baseline || !s_->conn) return;
  auto after = s_->readCounters();
  for (const auto& [name, value] : after) {
    if (auto it = s_->baseline->find(name); it != s_->baseline->end())
      b.counters[name] = value - it->second;
  }
  for (auto& n : s_->counterNotes) s_->noteOnce(b, std::move(n));
  s_->counterNotes.clear();
  s_->baseline = std::move(after);
}

}  // namespace qxbreakdown
