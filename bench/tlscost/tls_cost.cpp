// What TLS costs the tool on PostgreSQL: the same private cluster (TLS on, its certificate made
// for the bench by openssl), reached through the client library as the workers reach it, once
// with TLS disabled and once under verify-full, side by side: taking turns each round, medians
// of the rounds. Printed, one line each:
//   connect disable=MS verify-full=MS ratio=R     a session's login and its database opened
//   round-trip disable=US verify-full=US ratio=R  one "SELECT 1", the mean of 200
//   libpq-round-trip ...                          the same on libpq's blocking PQexec alone
//   script <name> disable=S verify-full=S ratio=R one run of a script as client 1 of level 1
//                                                 runs it (the tool's pass loop), wall clock
// Usage: tls_cost [ROUNDS] [SCRIPT]   (defaults 5 and 2, "Disk Write"; 1 to 3). Needs root
// (PostgreSQL runs as the `postgres` system user).
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "families/postgresql/family.h"
#include "loadtest/passes.h"
#include "loadtest/plan.h"
#include "scripts/prepare.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using Clock = std::chrono::steady_clock;
using qxclient::TlsMode;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  std::vector<double> connectMs, roundTripUs, libpqRoundTripUs, scriptS;
};

constexpr int kTrips = 200;

// The floor of a round trip: libpq's blocking PQexec on a connection of its own, the same TLS.
double libpqRoundTripUs(const qxtestsupport::PgCluster& pg, const qxclient::TlsSettings& tls) {
  const std::string port = std::to_string(pg.port());
  const std::string host = pg.host();
  const char* keys[] = {"host",   "port",    "user",        "password",
                        "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {host.c_str(),
                          port.c_str(),
                          pg.user().c_str(),
                          pg.password().c_str(),
                          "bench",
                          qxclient::tlsModeName(tls.mode),
                          tls.caFile.empty() ? nullptr : tls.caFile.c_str(),
                          nullptr};
  if (tls.caFile.empty()) keys[6] = nullptr;
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "tls-cost: libpq: %s", PQerrorMessage(c));
    std::exit(1);
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < kTrips; ++i) PQclear(PQexec(c, "SELECT 1"));
  const double us = msSince(t0) * 1000 / kTrips;
  PQfinish(c);
  return us;
}

// One round in one mode: a fresh transport and session, as a worker of a new run gets them.
void measure(const qxtestsupport::PgCluster& pg, const qxclient::TlsSettings& tls,
             const std::string& script, Figures& out) {
  qxclient::Transport transport;
  transport.setConnectionFactory([](const qxclient::ConnectionSettings& s) {
    return qxfamilies::postgresql::family().openConnection(s);
  });
  transport.setTls(tls);
  transport.setServerName("bench@" + pg.host());
  transport.setPort(pg.port());
  transport.setTimeout(30000);
  qxclient::RemoteServerEngine engine;
  engine.setTransport(&transport);
  qxclient::Session session;
  session.setServerEngine(&engine);
  session.setUserName(pg.user());
  session.setPassword(pg.password());
  qxclient::Database db;
  db.setSession(&session);
  db.setAliasName("bench");

  auto t0 = Clock::now();
  session.setActive(true);
  db.setActive(true);
  out.connectMs.push_back(msSince(t0));

  out.libpqRoundTripUs.push_back(libpqRoundTripUs(pg, tls));
  qxclient::Query q;
  q.setDatabase(&db);
  q.setSql("SELECT 1");
  t0 = Clock::now();
  for (int i = 0; i < kTrips; ++i) q.open();
  out.roundTripUs.push_back(msSince(t0) * 1000 / kTrips);

  // The script as a worker runs it: once, through the tool's pass loop.
  q.setSql(script);
  t0 = Clock::now();
  qxloadtest::runOnce(q, qxloadtest::kResultColumn);
  out.scriptS.push_back(msSince(t0) / 1000);
  q.setSql("DROP TABLE IF EXISTS speedtest1_1");
  q.execSql();
  if (tls.mode != TlsMode::kDisable && transport.tlsSummary().encrypted != 2) {
    std::fprintf(stderr, "tls-cost: the connections were not encrypted\n");
    std::exit(1);
  }
}

void print(const char* what, const char* unit, const std::vector<double>& off,
           const std::vector<double>& on) {
  const double a = median(off), b = median(on);
  std::printf("%s disable=%.3f%s verify-full=%.3f%s ratio=%.3f\n", what, a, unit, b, unit,
              a > 0 ? b / a : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int test = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 3) : 2;
  const auto& scripts = qxfamilies::postgresql::family().scripts();
  const std::string script = qxloadtest::planWorker(scripts, 1, test, 1).sql;

  qxtestsupport::TempDir dir("tls-cost");
  const qxtestsupport::TestCertificates certs(dir.path());
  qxtestsupport::PgClusterOptions options;
  options.tlsCert = certs.serverCert;
  options.tlsKey = certs.serverKey;
  qxtestsupport::PgCluster pg(options);
  pg.createDatabase("bench");
  pg.psql(qxscripts::prepareScript(qxfamilies::postgresql::family().fixedTables().query2, 1, 1).sql,
          "bench");

  const qxclient::TlsSettings plain{TlsMode::kDisable, ""};
  const qxclient::TlsSettings verified{TlsMode::kVerifyFull, certs.caCert.string()};
  Figures off, on;
  for (int r = 0; r < rounds; ++r) {
    // The side that goes first changes every round.
    if (r % 2 == 0) {
      measure(pg, plain, script, off);
      measure(pg, verified, script, on);
    } else {
      measure(pg, verified, script, on);
      measure(pg, plain, script, off);
    }
    std::fprintf(stderr, "tls-cost: round %d of %d: script %.3f s / %.3f s\n", r + 1, rounds,
                 off.scriptS.back(), on.scriptS.back());
  }
  print("connect", "ms", off.connectMs, on.connectMs);
  print("round-trip", "us", off.roundTripUs, on.roundTripUs);
  print("libpq-round-trip", "us", off.libpqRoundTripUs, on.libpqRoundTripUs);
  print(("script " + scripts[static_cast<std::size_t>(test - 1)].name).c_str(), "s", off.scriptS,
        on.scriptS);
  return 0;
}
