// What PostgreSQL's workers spend their time on, with no extension and no superuser: during each
// script of each level a thread with a connection of its own (the run's role) reads
// pg_stat_activity for the sessions labelled "qxtest L<level> S<script> C<client>" every period
// and counts each worker's sample in its class, if taken within the worker's own span (from its
// release to its reply: a worker that ended is no longer the script's); before and after the script
// it reads pg_stat_database, pg_stat_wal and pg_stat_bgwriter and keeps the differences. A backend
// reports its statistics at most once a second, an idle one up to ten seconds late, and at once
// when it ends; so the reading after a script is taken later, by settle(): just before the next
// script's release, when the script's workers' connections have ended (a new label needs a new
// connection), or at the run's end. What a backend still holds back then counts in the next
// reading. Nothing it meets (a refused view, a lost connection, a server gone) reaches the run: it
// becomes a note of the breakdown, once. Owned by the runner's thread: begin() and end() from that
// thread, alternately; abandon() from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "breakdown/classes.h"
#include "breakdown/source.h"
#include "client/tls.h"
#include "loadtest/script_observer.h"

namespace qxbreakdown {

// A pg_stat_activity row of a worker: active with no wait event is CPU; the wait event types
// IO, Lock, LWLock, IPC and Timeout, Client are their classes; a worker between statements
// (idle, idle in transaction) is Client; anything else is Other.
TimeClass classifyPg(std::string_view state, std::string_view waitEventType);

struct PgTarget {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::string password;  // used to connect, never logged or kept elsewhere
  std::string database;
  qxclient::TlsSettings tls;  // as the workers connect
};

// How long after a script's end its counters are read at the earliest.
inline constexpr std::chrono::milliseconds kStatsSettle{1100};

class PgSampler {
 public:
  // period is held within kMinPeriod..kMaxPeriod. Connects at the first begin().
  PgSampler(PgTarget target, std::chrono::milliseconds period = kDefaultPeriod);
  ~PgSampler();  // stops a sampling still running
  PgSampler(const PgSampler&) = delete;
  PgSampler& operator=(const PgSampler&) = delete;

  // Reads the counters (unless settle() just did), then samples the workers of `test` at `level`
  // until end().
  void begin(int level, int test);
  // Stops sampling and fills b's classes, samples and notes. Counts a worker's samples only
  // within its span in `workers` (none of a worker not there); with no spans, every sample.
  void end(ScriptBreakdown& b, const std::vector<qxloadtest::WorkerSpan>& workers = {});
  // Reads the counters again and puts their differences since the last reading into b's
  // counters (the script that ended last; call it at least kStatsSettle after its end).
  void settle(ScriptBreakdown& b);
  // The server stopped answering: a query of the sampler waiting on it ends now, and the sampler
  // asks it nothing more (what is left to say becomes a note). Safe from any thread.
  void abandon();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qxbreakdown
