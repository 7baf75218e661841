// The client side of bench/vs-postgres: runs script files through the client library against a
// running server on 127.0.0.1, the way the load-test tool's workers do, and prints what it
// measured. The server is of the default family unless QX_SERVER_TYPE names another, as qxbench
// --server-type does ("postgresql"; on a server without aliases ALIAS is the database).
// Usage (password from QX_PASSWORD):
//   qxdb_bench_client PORT ALIAS USER exec FILE            -> runs it once, prints nothing
//   qxdb_bench_client PORT ALIAS USER single FILE          -> "seconds=S result=R"
//   qxdb_bench_client PORT ALIAS USER passes FILE N CLIENTS -> "seconds=S conflicts=C errors=E"
//   qxdb_bench_client PORT ALIAS USER level N FILE...       -> "seconds=S conflicts=C errors=E"
// single: one execution (query time-out 0), timed by wall clock; the script's own result too.
// passes: CLIENTS concurrent sessions running the same file, N passes each. level: one session
// per FILE, each running its own file (a load level: every worker on its own table), N passes
// each, or with N = 0 the script once and without a time-out, as the tool runs scripts 1 to 3.
// In both the sessions log in and open their database first, then are released together; the
// time is from the release to the end of the last one. A session runs its script through the
// tool's own pass loop (loadtest/passes.h): once, or in passes each in a transaction of its own,
// a pass failing with a conflict code rolled back, counted and followed by the back-off.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "families/registry.h"
#include "loadtest/passes.h"
#include "loadtest/plan.h"
#include "serverlink/components.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  qxclient::Session session;
  qxclient::Database database;
  qxclient::Query query;
};

void connect(Client& c, qxclient::RemoteServerEngine& engine, const std::string& alias,
             const std::string& user, const std::string& password, const std::string& sql) {
  c.session.setServerEngine(&engine);
  c.session.setUserName(user);
  c.session.setPassword(password);
  c.session.setActive(true);
  c.database.setSession(&c.session);
  c.database.setAliasName(alias);
  c.database.setActive(true);
  c.query.setDatabase(&c.database);
  c.query.setSql(sql);
}

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s PORT ALIAS USER (exec FILE | single FILE | passes FILE N CLIENTS | "
                 "level N FILE...)\n",
                 argv[0]);
    return 2;
  }
  const char* pw = std::getenv("QX_PASSWORD");
  std::string password = pw ? pw : "";
  std::string mode = argv[4];
  // The script of each session: one file for every mode but "level", which has one per session.
  std::vector<std::string> texts;
  int passes = 1;
  if (mode == "level") {
    passes = std::atoi(argv[5]);
    for (int i = 6; i < argc; ++i) {
      if (!readFile(argv[i], texts.emplace_back())) return 2;
    }
  } else {
    if (!readFile(argv[5], texts.emplace_back())) return 2;
    if (mode == "passes" && argc >= 8) {
      passes = std::atoi(argv[6]);
      texts.resize(static_cast<std::size_t>(std::max(0, std::atoi(argv[7]))), texts.front());
    }
  }
  const char* type = std::getenv("QX_SERVER_TYPE");
  const qxfamilies::ServerFamily* family =
      type ? qxfamilies::byCommandLineName(type) : &qxfamilies::defaultFamily();
  if (!family || texts.empty() || passes < 0 || (passes == 0 && mode != "level")) {
    std::fprintf(stderr, "bad server type, passes or client count\n");
    return 2;
  }
  try {
    qxclient::Transport transport;
    transport.setServerName("bench@127.0.0.1");
    transport.setPort(static_cast<std::uint16_t>(std::atoi(argv[1])));
    qxclient::RemoteServerEngine engine;
    transport.setConnectionFactory(
        [family](const qxclient::ConnectionSettings& s) { return family->openConnection(s); });
    // The tool's own transport settings (serverlink/components.h): a script may run for minutes
    // without a word from the server, and that is no lost connection.
    constexpr std::uint32_t kToolTransportTimeoutMs = 9999999;
    transport.setTimeout(kToolTransportTimeoutMs);
    transport.setHeartbeatInterval(kToolTransportTimeoutMs);
    transport.setLostConnectionTimeout(kToolTransportTimeoutMs);
    engine.setTransport(&transport);

    if (mode == "exec") {
      Client c;
      connect(c, engine, argv[2], argv[3], password, texts.front());
      c.query.execSql();
      return 0;
    }
    if (mode == "single") {
      Client c;
      connect(c, engine, argv[2], argv[3], password, texts.front());
      auto start = Clock::now();
      const long double result = qxloadtest::runOnce(c.query, qxloadtest::kResultColumn);
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("seconds=%.3f result=%.3Lf\n", secs, result);
      return 0;
    }
    if ((mode != "passes" || argc < 8) && mode != "level") {
      std::fprintf(stderr, "unknown mode\n");
      return 2;
    }
    const int clients = static_cast<int>(texts.size());
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < clients; ++i) {
      cs.push_back(std::make_unique<Client>());
      connect(*cs.back(), engine, argv[2], argv[3], password, texts[static_cast<std::size_t>(i)]);
    }
    std::atomic<int> conflicts{0}, errors{0};
    std::barrier go(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        Client& c = *cs[i];
        go.arrive_and_wait();
        long double conflicted = 0;
        try {
          if (passes == 0) {
            qxloadtest::runOnce(c.query, qxloadtest::kResultColumn);
            c.query.close();
          } else {
            qxloadtest::runPasses(c.query, passes, conflicted);
          }
        } catch (const qxclient::DatabaseError& e) {
          std::fprintf(stderr, "client %d: error %d: %s\n", i + 1, e.errorCode(), e.what());
          ++errors;
        }
        conflicts += static_cast<int>(conflicted);
      });
    }
    auto start = Clock::now();
    go.arrive_and_wait();
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds=%.3f conflicts=%d errors=%d\n", secs, conflicts.load(), errors.load());
    return errors ? 1 : 0;
  } catch (const qxclient::DatabaseError& e) {
    std::fprintf(stderr, "error %d: %s\n", e.errorCode(), e.what());
    return 1;
  }
}
