// What a hundred logins cost against a real qxdb on loopback: standalone sessions, each paying
// the password key derivation, against a pool whose sessions share one derived key; and the
// pool under a hundred concurrent acquisitions as the load test makes them. Then the spread of
// the server-side start of one statement sent by a hundred pooled sessions released together.
// Usage: client_login_bench [rounds]   (prints milliseconds, best of rounds)
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "client/database.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "families/qxdb/family.h"
#include "tests/support/qxdb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLogins = 100;

double bestOf(int rounds, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  qxtestsupport::QxdbOptions options;
  options.maxSessions = 2 * kLogins + 10;
  qxtestsupport::QxdbServer server(options);
  qxclient::Transport transport;
  transport.setConnectionFactory(qxfamilies::qxdb::openConnection);
  transport.setServerName("bench@127.0.0.1");
  transport.setPort(server.port());
  qxclient::RemoteServerEngine engine;
  engine.setTransport(&transport);

  const double standalone = bestOf(rounds, [&] {
    std::vector<qxclient::Session> sessions(kLogins);
    for (auto& s : sessions) {
      s.setServerEngine(&engine);
      s.setUserName("Administrator");
      s.setPassword(server.adminPassword());
      s.setActive(true);
    }
  });

  auto poolRun = [&](bool concurrent) {
    qxclient::SessionPool pool;  // a fresh pool: its first login derives the key
    pool.setServerEngine(&engine);
    pool.setUserName("Administrator");
    pool.setPassword(server.adminPassword());
    pool.setActive(true);
    std::vector<qxclient::PooledSession*> lent(kLogins);
    if (concurrent) {
      std::vector<std::thread> threads;
      for (int i = 0; i < kLogins; ++i)
        threads.emplace_back([&, i] { lent[i] = pool.acquireSession(); });
      for (auto& t : threads) t.join();
    } else {
      for (auto& p : lent) p = pool.acquireSession();
    }
    for (auto* p : lent) p->release();
  };
  const double pooled = bestOf(rounds, [&] { poolRun(false); });
  const double pooledConcurrent = bestOf(rounds, [&] { poolRun(true); });

  // The cost of one request on an open session, for comparison with a login's four round trips.
  qxclient::Session one;
  one.setServerEngine(&engine);
  one.setUserName("Administrator");
  one.setPassword(server.adminPassword());
  one.setActive(true);
  std::vector<std::string> aliases;
  constexpr int kRequests = 1000;
  const double requests = bestOf(rounds, [&] {
    for (int i = 0; i < kRequests; ++i) one.getAliasNames(aliases);
  });

  // Each session reads the server's clock as its statement starts; the spread is last minus first.
  const double spread = [&] {
    double best = 1e300;
    qxclient::SessionPool pool;
    pool.setServerEngine(&engine);
    pool.setUserName("Administrator");
    pool.setPassword(server.adminPassword());
    pool.setActive(true);
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> startedAt(kLogins);
      std::barrier go(kLogins);
      std::vector<std::thread> threads;
      for (int i = 0; i < kLogins; ++i) {
        threads.emplace_back([&, i] {
          qxclient::PooledSession* p = pool.acquireSession();
          {
            qxclient::Database db;
            db.setSession(&p->session());
            db.setAliasName("Bench");
            db.setActive(true);
            qxclient::Query q;
            q.setDatabase(&db);
            q.setSql("SELECT CAST(Current_TimeStamp AS DOUBLE PRECISION) AS result FROM #Dummy");
            go.arrive_and_wait();
            q.open();
            startedAt[i] = q.fieldByName("result").asFloat();
          }
          p->release();
        });
      }
      for (auto& t : threads) t.join();
      const auto [lo, hi] = std::minmax_element(startedAt.begin(), startedAt.end());
      best = std::min(best, (*hi - *lo) * 86400.0 * 1000.0);
    }
    return best;
  }();

  std::printf("%d alias-list requests on one session: %8.1f ms\n", kRequests, requests);
  std::printf("%d standalone session logins:      %8.1f ms\n", kLogins, standalone);
  std::printf("%d pooled logins, one after another: %8.1f ms\n", kLogins, pooled);
  std::printf("%d pooled logins, all at once:       %8.1f ms\n", kLogins, pooledConcurrent);
  std::printf("start spread of %d released sessions: %8.3f ms (server clock)\n", kLogins, spread);
  return 0;
}
