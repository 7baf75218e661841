// The sampler reaches the server as the workers do: through the family's connection
// (pg_connection.h), with the run's login, TLS settings and database. Its SQL is fixed text; the
// one value that varies, the workers' label pattern, is made from two numbers only.
#include "families/postgresql/pg_sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "client/database_error.h"
#include "families/postgresql/pg_connection.h"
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

// The workers of one script: their labels begin with `prefix` (loadtest/plan.h labelPrefix,
// "qxtest L<level> S<script> C", letters, digits and blanks only).
std::string sampleSql(const std::string& prefix) {
  return fmt::format(
      "SELECT state, coalesce(wait_event_type, ''), application_name FROM pg_stat_activity"
      " WHERE application_name LIKE '{}%' AND pid <> pg_backend_pid()",
      prefix);
}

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

// A counter's value as the connection typed it (bigint, numeric or double precision); none for
// NULL.
std::optional<double> numberOf(const qxproto::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.storage())) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v.storage())) return *d;
  if (const auto* t = std::get_if<std::string>(&v.storage()))
    return std::strtod(t->c_str(), nullptr);
  return std::nullopt;
}

const std::string& textOf(const qxproto::Value& v) {
  static const std::string none;
  const auto* t = std::get_if<std::string>(&v.storage());
  return t ? *t : none;
}

}  // namespace

struct PgSampler::State {
  using Clock = std::chrono::steady_clock;
  PgTarget target;
  std::chrono::milliseconds period;
  std::shared_ptr<qxclient::Connection> conn;  // the family's, logged in, `db` open on it
  std::uint32_t db = 0;
  std::string connectFailure;  // why there is no connection; empty when there is one
  std::string lostBecause;     // what the last failed request said
  std::optional<std::map<std::string, double>> baseline;  // the last reading
  std::vector<std::string> counterNotes;
  std::thread thread;

  qxsync::Mutex mu;
  std::condition_variable wake;
  bool stopping GUARDED_BY(mu) = false;
  // The connection, for abandon() from another thread; none without one.
  std::shared_ptr<qxclient::Connection> live GUARDED_BY(mu);
  bool abandoned GUARDED_BY(mu) = false;  // the server stopped answering: never connect again

  // Forgets the connection.
  void dropConnection() {
    {
      qxsync::MutexLock lock(mu);
      live.reset();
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
    if (conn && conn->isOpen()) return true;
    dropConnection();
    // The workers' path: the family's connection with the run's TLS settings and the keep-alives
    // every connection carries (a vanished host ends it as soon as the workers'), named apart
    // from the workers; connecting and logging in bounded at ten seconds.
    qxclient::ConnectionSettings settings;
    settings.host = target.host;
    settings.port = target.port;
    settings.timeoutMs = 10000;
    settings.tls = target.tls;
    std::shared_ptr<qxclient::Connection> c = qxclient::openPgConnection(settings);
    try {
      c->setLabel("qxtest sampler");
      c->login(target.user, target.password, nullptr);
      db = c->openDatabase(target.database);
    } catch (const std::exception& e) {
      connectFailure = "the sampler could not connect: " + firstLine(e.what());
      return false;
    }
    {
      qxsync::MutexLock lock(mu);
      if (abandoned) {
        connectFailure = "the server stopped answering";
        return false;
      }
      live = c;
    }
    conn = std::move(c);
    lostBecause.clear();
    // Every reading fresh: no statistics snapshot kept from an earlier query.
    try {
      conn->execute(db, "SET stats_fetch_consistency = none", 0);
    } catch (const qxclient::DatabaseError&) {
      // A server before 15 has no such setting and keeps no snapshot across queries anyway.
    }
    connectFailure.clear();
    return true;
  }

  // The counters as they stand; a view the role may not read is noted and left out.
  std::map<std::string, double> readCounters() {
    std::map<std::string, double> out;
    if (!conn) return out;
    for (const auto& v : counterViews()) {
      qxproto::ResultSet r;
      try {
        r = conn->execute(db, v.sql, 0);
      } catch (const qxclient::DatabaseError& e) {
        lostBecause = firstLine(e.what());
        counterNotes.push_back(fmt::format("{} not available: {}", v.view, lostBecause));
        continue;
      }
      if (r.rows.size() != 1) continue;  // WAL times with track_wal_io_timing off
      for (std::size_t i = 0; i < v.names.size() && i < r.rows.front().size(); ++i) {
        if (const auto n = numberOf(r.rows.front()[i])) out[v.names[i]] = *n;
      }
    }
    return out;
  }

  void sample(const std::string& prefix) {
    const std::string sql = sampleSql(prefix);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      const Clock::time_point sent = Clock::now();
      qxproto::ResultSet r;
      try {
        r = conn->execute(db, sql, 0);
      } catch (const qxclient::DatabaseError& e) {
        lostBecause = firstLine(e.what());
        sampleFailure = "sampling stopped: " + lostBecause;
        return;
      }
      const Clock::time_point at = sent + (Clock::now() - sent) / 2;
      for (const auto& row : r.rows) {
        if (row.size() < 3 || row[0].isNull()) {
          ++hidden;
          continue;
        }
        const std::string& label = textOf(row[2]);
        int client = 0;
        if (label.size() > prefix.size())
          std::from_chars(label.data() + prefix.size(), label.data() + label.size(), client);
        taken.push_back({at, client, classifyPg(textOf(row[0]), textOf(row[1]))});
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
      [s = s_.get(), prefix = qxloadtest::labelPrefix(level, test)] { s->sample(prefix); });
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
  if (s_->conn && !s_->conn->isOpen()) {
    s_->noteOnce(b, "the sampler's connection was lost" +
                        (s_->lostBecause.empty() ? std::string() : ": " + s_->lostBecause));
    s_->dropConnection();  // the next script connects again
    s_->baseline.reset();
  }
}

void PgSampler::abandon() {
  std::shared_ptr<qxclient::Connection> live;
  {
    qxsync::MutexLock lock(s_->mu);
    s_->abandoned = true;
    live = s_->live;
  }
  // A query waiting on the server (the sampling thread's, or a reading of the counters) ends
  // now with a lost connection (the connection's close is safe from any thread).
  if (live) live->close();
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
