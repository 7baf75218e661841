// A server that stops answering while its host still answers TCP, under a whole run of the driver
// with its time breakdown, on each family: the whole server stopped (SIGSTOP) in the middle of a
// script, or as its workers connect, is found by the run's stall watch, every worker ends within
// the stall time-out plus five seconds with an error that says so, the run is kept marked with the
// stall, and once the server goes on, the next alias step leaves nothing of the run behind. One
// stopped backend on a server that still answers is no stall: its worker ends at its script's own
// time-out; nor is a worker waiting on another session's lock (MariaDB, whose threads stop only all
// together): the run waits for it. A watch whose connection is refused is a note, and the run goes
// on. A host that vanishes is TCP's to find: every connection of a run carries keep-alives and a
// user time-out. Each case runs under a bound that aborts the program on a hang.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "breakdown/recorder.h"
#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "client/transport.h"
#include "families/mariadb/family.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_labels.h"
#include "families/postgresql/family.h"
#include "families/postgresql/pg_connection.h"
#include "loadtest/driver.h"
#include "loadtest/kept_run.h"
#include "loadtest/tests/recording_window.h"
#include "logging/codesite.h"
#include "protocol/error_codes.h"
#include "runstore/report.h"
#include "runstore/store.h"
#include "scripts/prepare.h"
#include "serverlink/components.h"
#include "tests/support/case_name.h"
#include "tests/support/hang_bound.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/process.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/temp_dir.h"

namespace qxfaults {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxloadtest::RecordingWindow;
using qxloadtest::RunOutcome;
using qxloadtest::TestDriver;
using qxloadtest::workerUid;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kShortDelay{20};
constexpr std::chrono::seconds kStallTimeout{3};
// What the time from the stop to the last worker's end may take beyond the stall time-out.
constexpr std::chrono::seconds kEndSlack{5};
// The bound of one whole case, far above what a loaded machine needs; a hang is what it catches.
constexpr std::chrono::seconds kCaseBound{300};
constexpr milliseconds kStateBound{60000};

bool waitUntil(const std::function<bool()>& ready, milliseconds bound = kStateBound) {
  return qxtestsupport::waitUntil(ready, bound);
}

enum class Family { kQxdb, kPostgreSQL, kMariaDB };
void PrintTo(Family f, std::ostream* os) {
  *os << (f == Family::kQxdb ? "qxdb" : f == Family::kPostgreSQL ? "PostgreSQL" : "MariaDB");
}
enum class Fault {
  kWholeServerStopped,      // SIGSTOP to every server process
  kStoppedWhileConnecting,  // the same as the script's first worker is created (connects)
  // SIGSTOP to the worker's backend alone, the server still answers. The backend is stopped
  // while its statement waits for a table lock the test holds and lets go of right after: stopped
  // anywhere else it may hold a lock of the server's shared memory (a WAL insertion's, say), and
  // then every commit of the server waits for it, the run's own cleanup too.
  kOneBackendStopped,
  // Another session holds a lock the worker's statement waits for, for twice the stall time-out;
  // the server still answers (MariaDB: its threads cannot be stopped one by one)
  kLockHeld,
  kWatchRefused,  // the watch's connection is refused at the start
};

// A server of the family with the tool's components connected and the alias prepared.
class Target {
 public:
  Target(Family family, milliseconds lostConnection) : family_(family) {
    qxserverlink::ConnectSettings settings;
    if (family == Family::kQxdb) {
      qxdb_.emplace();
      settings.port = qxdb_->port();
      settings.password = qxdb_->adminPassword();
    } else if (family == Family::kMariaDB) {
      maria_.emplace();
      maria_->createDatabase("bench");
      settings.family = &qxfamilies::mariadb::family();
      settings.serverIp = maria_->host();
      settings.port = maria_->port();
      settings.userName = maria_->user();
      settings.password = maria_->password();
    } else {
      qxtestsupport::PgClusterOptions options;
      options.settings = {"synchronous_commit=off"};
      pg_.emplace(options);
      pg_->createDatabase("bench");
      settings.family = &qxfamilies::postgresql::family();
      settings.serverIp = pg_->host();
      settings.port = pg_->port();
      settings.userName = pg_->user();
      settings.password = pg_->password();
    }
    settings_ = settings;
    server.nxWinsockTransport1().setLostConnectionTimeout(
        static_cast<std::uint32_t>(lostConnection.count()));
    server.connect(settings);
    server.prepareAlias(alias());
  }
  ~Target() { server.closeDown(); }

  std::string alias() const { return family_ == Family::kQxdb ? "Bench" : "bench"; }
  std::uint16_t port() const { return settings_.port; }
  Family family() const { return family_; }

  // The run's time breakdown from the family's own source, as the window and qxbench take it.
  std::unique_ptr<qxbreakdown::Recorder> recorder() {
    qxfamilies::BreakdownTarget target;
    target.host = settings_.serverIp;
    target.port = settings_.port;
    target.user = settings_.userName;
    target.password = settings_.password;
    target.alias = alias();
    target.pool = &server.workerSessions();
    target.tls = settings_.tls;
    return std::make_unique<qxbreakdown::Recorder>(settings_.family->breakdownSource(target));
  }

  void stopServer() {
    if (qxdb_) {
      qxtestsupport::stopProcesses({qxdb_->pid()});
    } else if (maria_) {
      maria_->pause();
    } else {
      pg_->pause();
    }
  }
  void continueServer() {
    if (qxdb_) {
      ::kill(qxdb_->pid(), SIGCONT);
    } else if (maria_) {
      maria_->resume();
    } else {
      pg_->resume();
    }
  }

  // A session of its own that holds `table` locked against every other until it is let go
  // (closed).
  std::shared_ptr<qxclient::Connection> lockTable(const std::string& table) {
    qxclient::ConnectionSettings s;
    s.host = settings_.serverIp;
    s.port = settings_.port;
    s.timeoutMs = 10000;
    std::shared_ptr<qxclient::Connection> c =
        maria_ ? qxmariadb::openMariaDbConnection(s) : qxclient::openPgConnection(s);
    c->login(settings_.userName, settings_.password, nullptr);
    const std::uint32_t db = c->openDatabase(alias());
    if (maria_) {
      c->execute(db, "LOCK TABLES " + table + " WRITE", 0);
    } else {
      c->startTransaction(db);
      c->execute(db, "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", 10000);
    }
    return c;
  }

  // MariaDB: whether the connection `id` waits for a table's lock.
  bool waitsForTableLock(std::uint64_t id) {
    return maria_->sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                       std::to_string(id) + " AND STATE = 'Waiting for table metadata lock'") ==
           "1\n";
  }

  // PostgreSQL: the pid of the backend whose session carries `label`, once its statement waits
  // for another session's lock.
  int backendWaitingForALock(const std::string& label) {
    std::string pid;
    waitUntil([&] {
      pid = pg_->psql(
          "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
          "application_name = '" +
          label + "'");
      return !pid.empty();
    });
    return pid.empty() ? 0 : std::stoi(pid);
  }

  // The sessions of the run's workers still on the server (PostgreSQL), or 0. MariaDB: those of
  // the connection ids the workers reported that still run a statement (the pool keeps the idle
  // sessions of a completed script for the next).
  int workerSessions() {
    if (maria_) {
      std::string ids;
      for (int test = 1; test <= 4; ++test) {
        for (const auto& [client, id] :
             qxmariadb::labelledConnections(qxloadtest::labelPrefix(1, test))) {
          ids += (ids.empty() ? "" : ", ") + std::to_string(id);
        }
      }
      if (ids.empty()) return 0;
      return std::stoi(maria_->sql(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND <> 'Sleep' AND "
          "ID IN (" +
          ids + ")"));
    }
    if (!pg_) return 0;
    return std::stoi(
        pg_->psql("SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'qxtest L%'"));
  }

  // The worker tables on the server after the next alias step (a tool started afresh).
  std::vector<std::string> workerTablesAfterTheNextAliasStep() {
    qxserverlink::Components next;
    next.connect(settings_);
    next.prepareAlias(alias());
    qxclient::Query list;
    list.setDatabase(&next.nxDatabase1());
    list.setSql(next.family().fixedTables().listTables);
    list.open();
    std::vector<std::string> out;
    for (const auto& row : list.resultSet().rows) {
      const std::string name = std::get<std::string>(row.at(0).storage());
      if (qxscripts::isWorkerTableName(name)) out.push_back(name);
    }
    list.close();
    next.closeDown();
    return out;
  }

  qxserverlink::Components server;

 private:
  Family family_;
  qxserverlink::ConnectSettings settings_;
  std::optional<qxtestsupport::QxdbServer> qxdb_;
  std::optional<qxtestsupport::PgCluster> pg_;
  std::optional<qxtestsupport::MariaDbServer> maria_;
};

// The tool's server port with the stall watch's connection refused, as a server at its
// connection limit refuses it.
class RefusingWatch : public qxloadtest::ServerPort {
 public:
  explicit RefusingWatch(qxloadtest::ServerPort& inner) : inner_(inner) {}
  const std::vector<qxscripts::Script>& scripts() const override { return inner_.scripts(); }
  qxclient::SessionPool& workerSessions() override { return inner_.workerSessions(); }
  const std::string& alias() const override { return inner_.alias(); }
  void dropTable(const std::string& name) override { inner_.dropTable(name); }
  void recreateSharedTable() override { inner_.recreateSharedTable(); }
  std::shared_ptr<qxclient::Connection> openWatchConnection(std::uint32_t) override {
    throw qxclient::DatabaseError(qxproto::err::kTooManySessions, "Too many sessions.");
  }
  void abandonOwnRequests() override { inner_.abandonOwnRequests(); }

 private:
  qxloadtest::ServerPort& inner_;
};

struct StallCase {
  const char* name;
  Family family;
  Fault fault;
  int script;  // the script in whose middle the fault strikes (level 1, one client)
};

class ServerStops : public ::testing::TestWithParam<StallCase> {};

TEST_P(ServerStops, EveryWorkerEndsAndTheRunIsKeptAsItWent) {
  const StallCase& c = GetParam();
  qxtestsupport::HangBound bound(c.name, kCaseBound);
  qxlog::LogCapture capture;
  // One backend stopped: its worker's own time-out (the Locking pass's 10 s) plus this is when the
  // client gives up on it.
  Target target(c.family,
                c.fault == Fault::kOneBackendStopped ? milliseconds(2000) : milliseconds(9999999));
  RefusingWatch refusing(target.server);
  qxloadtest::ServerPort& port = c.fault == Fault::kWatchRefused
                                     ? static_cast<qxloadtest::ServerPort&>(refusing)
                                     : static_cast<qxloadtest::ServerPort&>(target.server);
  RecordingWindow window;
  window.clients = 1;
  TestDriver driver(window, port, kShortDelay);
  driver.setStallTimeout(kStallTimeout);
  std::unique_ptr<qxbreakdown::Recorder> recorder = target.recorder();
  driver.setScriptObserver(recorder.get());

  const std::string uid = workerUid(1, c.script, 1);
  std::optional<Clock::time_point> stopped, lastEnded;
  int backend = 0;
  milliseconds held{0};
  std::shared_ptr<qxclient::Connection> lock;
  if (c.fault == Fault::kLockHeld) driver.setWorkDivisor(10);  // a short plan: no race to lose
  bool started = false;
  window.onLog = [&](const std::string& line) {
    if (line == "All Finished" && stopped && !lastEnded) lastEnded = Clock::now();
    if (c.fault == Fault::kStoppedWhileConnecting) {
      // The worker connects and logs in right after this line, on a server that no longer
      // answers (the run's first worker: the pool holds no session yet).
      if (!stopped && line == uid + " - Application will be frozen (Not Responding) during test") {
        target.stopServer();
        stopped = Clock::now();
      }
      return;
    }
    // Before the worker's release, the table its statement will wait for: on MariaDB it fills
    // its temporary table, then waits to read its level's table; on PostgreSQL its pass begins
    // by locking the shared table.
    const bool locks = c.fault == Fault::kLockHeld || c.fault == Fault::kOneBackendStopped;
    if (locks && !lock && line == "threads created, starting in 3 seconds" &&
        window.logs.size() >= 2 && window.logs[window.logs.size() - 2].rfind(uid, 0) == 0) {
      lock = target.lockTable(c.fault == Fault::kLockHeld ? qxscripts::workerTableName(1, 1)
                                                          : std::string("speedtest"));
    }
    if (line != "All Started" || started || c.fault == Fault::kWatchRefused) return;
    if (window.logs.size() < 3 || window.logs[window.logs.size() - 3].rfind(uid, 0) != 0) return;
    started = true;
    // The worker said "Go": its statement is on its way, and the reply cannot come any more.
    ASSERT_TRUE(waitUntil([&] {
      const std::vector<std::string> texts = capture.texts();
      return std::find(texts.begin(), texts.end(), "Go: " + uid) != texts.end();
    }));
    if (c.fault == Fault::kWholeServerStopped) {
      target.stopServer();
    } else if (c.fault == Fault::kLockHeld) {
      ASSERT_TRUE(lock);
      const auto ids = qxmariadb::labelledConnections(qxloadtest::labelPrefix(1, c.script));
      ASSERT_EQ(ids.count(1), 1u);
      ASSERT_TRUE(waitUntil([&] { return target.waitsForTableLock(ids.at(1)); }));
      stopped = Clock::now();
      std::this_thread::sleep_for(2 * kStallTimeout);  // the watch's time-out passes, twice
      held = std::chrono::duration_cast<milliseconds>(Clock::now() - *stopped);
      lock->close();
      return;
    } else {
      ASSERT_TRUE(lock);
      backend = target.backendWaitingForALock(qxloadtest::labelPrefix(1, c.script) + "1");
      ASSERT_GT(backend, 0);
      qxtestsupport::stopProcesses({backend});
      lock->close();  // the stopped backend is granted the lock; its client hears nothing
    }
    stopped = Clock::now();
  };

  const RunOutcome outcome = driver.Test1Click();
  if (stopped && !lastEnded) lastEnded = Clock::now();  // no script was released
  recorder->finish();
  driver.setScriptObserver(nullptr);
  if (backend > 0) ::kill(backend, SIGCONT);
  if (c.fault == Fault::kWholeServerStopped || c.fault == Fault::kStoppedWhileConnecting)
    target.continueServer();

  qxruns::Run run;
  run.outcome = qxloadtest::outcomeName(outcome);
  qxloadtest::keepDriverRun(run, driver, port.scripts());
  qxtestsupport::TempDir dir;
  std::optional<qxruns::Run> kept;
  {
    qxruns::RunStore store(dir.path() / "runs.sqlite");
    kept = store.load(store.save(run));
  }
  ASSERT_TRUE(kept);
  const std::string report = qxruns::renderReport(*kept);

  switch (c.fault) {
    case Fault::kWholeServerStopped:
    case Fault::kStoppedWhileConnecting: {
      EXPECT_EQ(outcome, RunOutcome::kStoppedOnErrors);
      ASSERT_TRUE(stopped && lastEnded) << ::testing::PrintToString(window.logs);
      const auto took = std::chrono::duration_cast<milliseconds>(*lastEnded - *stopped);
      std::printf("stall_test: %s: from the stop to the last worker's end %lld ms\n", c.name,
                  static_cast<long long>(took.count()));
      RecordProperty("stop_to_last_end_ms", std::to_string(took.count()));
      EXPECT_LE(took, kStallTimeout + kEndSlack);
      // The silence counts from the watch's last answer, at most one question (a second) before
      // the stop.
      EXPECT_GE(took, kStallTimeout - milliseconds(1000));
      ASSERT_FALSE(window.errors.empty());
      EXPECT_EQ(window.errors[0].rfind(uid + ": The server stopped answering: no answer for ", 0),
                0u)
          << window.errors[0];
      ASSERT_TRUE(driver.stall());
      EXPECT_GE(driver.stall()->silence, kStallTimeout);
      EXPECT_FALSE(kept->stalledUtc.empty());
      EXPECT_GE(kept->stallSilenceMs, kStallTimeout.count() * 1000);
      EXPECT_NE(report.find("\"stall\""), std::string::npos);
      break;
    }
    case Fault::kOneBackendStopped:
      EXPECT_EQ(outcome, RunOutcome::kStoppedOnErrors);
      ASSERT_EQ(window.errors.size(), 1u) << ::testing::PrintToString(window.errors);
      EXPECT_EQ(window.errors[0].find("stopped answering"), std::string::npos) << window.errors[0];
      EXPECT_FALSE(driver.stall());
      EXPECT_TRUE(kept->stalledUtc.empty());
      EXPECT_EQ(report.find("\"stall\""), std::string::npos);
      break;
    case Fault::kLockHeld: {
      EXPECT_EQ(outcome, RunOutcome::kCompleted) << ::testing::PrintToString(window.errors);
      EXPECT_TRUE(window.errors.empty()) << ::testing::PrintToString(window.errors);
      EXPECT_FALSE(driver.stall());
      EXPECT_TRUE(kept->stalledUtc.empty());
      // The run waited for the statement as long as the lock was held.
      ASSERT_TRUE(stopped && lastEnded) << ::testing::PrintToString(window.logs);
      EXPECT_GE(*lastEnded - *stopped, held);
      break;
    }
    case Fault::kWatchRefused:
      EXPECT_EQ(outcome, RunOutcome::kCompleted);
      ASSERT_GE(window.logs.size(), 1u);
      EXPECT_NE(std::find(window.logs.begin(), window.logs.end(),
                          "Stall watch off for this run: Too many sessions."),
                window.logs.end())
          << ::testing::PrintToString(window.logs);
      EXPECT_FALSE(driver.stall());
      break;
  }
  // Once the server goes on, nothing of the run stays: its workers' sessions end, and the next
  // alias step finds no worker table.
  EXPECT_TRUE(waitUntil([&] { return target.workerSessions() == 0; }));
  EXPECT_EQ(target.workerTablesAfterTheNextAliasStep(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerStops,
    ::testing::Values(
        StallCase{"PostgreSQLStoppedDuringDiskWrite", Family::kPostgreSQL,
                  Fault::kWholeServerStopped, 2},
        StallCase{"QxdbStoppedDuringDiskWrite", Family::kQxdb, Fault::kWholeServerStopped, 2},
        StallCase{"MariaDBStoppedDuringDiskWrite", Family::kMariaDB, Fault::kWholeServerStopped, 2},
        StallCase{"OneBackendStoppedDuringLockingIsNoStall", Family::kPostgreSQL,
                  Fault::kOneBackendStopped, 4},
        StallCase{"QxdbStoppedWhileTheWorkersConnect", Family::kQxdb,
                  Fault::kStoppedWhileConnecting, 1},
        StallCase{"PostgreSQLStoppedWhileTheWorkersConnect", Family::kPostgreSQL,
                  Fault::kStoppedWhileConnecting, 1},
        StallCase{"MariaDBStoppedWhileTheWorkersConnect", Family::kMariaDB,
                  Fault::kStoppedWhileConnecting, 1},
        StallCase{"MariaDBLockHeldDuringDiskCacheReadIsNoStall", Family::kMariaDB, Fault::kLockHeld,
                  3},
        StallCase{"WatchRefusedTheRunGoesOn", Family::kQxdb, Fault::kWatchRefused, 1}),
    qxtestsupport::CaseName());

// A TCP connection of this process and what its socket says of its keep-alives.
struct KeepaliveSeen {
  int keepalive = -1;
  int idleS = -1;
  int intervalS = -1;
  int count = -1;
  unsigned userTimeoutMs = 0;
  bool operator==(const KeepaliveSeen&) const = default;
};

void PrintTo(const KeepaliveSeen& k, std::ostream* os) {
  *os << "{keepalive " << k.keepalive << ", idle " << k.idleS << " s, interval " << k.intervalS
      << " s, count " << k.count << ", user time-out " << k.userTimeoutMs << " ms}";
}

// Every socket of this process connected to 127.0.0.1:`port`, read back from the kernel.
std::vector<KeepaliveSeen> connectionsTo(std::uint16_t port) {
  std::vector<KeepaliveSeen> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    KeepaliveSeen k;
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.keepalive, &n);
    n = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleS, &n);
    n = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalS, &n);
    n = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &n);
    n = sizeof(unsigned);
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.userTimeoutMs, &n);
    out.push_back(k);
  }
  return out;
}

class DeadHost : public ::testing::TestWithParam<Family> {};

// A host that vanishes (no process left to answer) is found by TCP itself: every connection of a
// run (the tool's own session, the worker's, the stall watch's and the breakdown sampler's)
// probes its peer after 5 s of silence, every 2 s, and ends once 15 s have passed unanswered,
// the default stall time-out. Read from the live sockets while a worker runs.
TEST_P(DeadHost, EveryConnectionOfARunProbesItsPeer) {
  const Family family = GetParam();
  qxtestsupport::HangBound bound("dead host", kCaseBound);
  qxlog::LogCapture capture;
  Target target(family, milliseconds(9999999));
  RecordingWindow window;
  window.clients = 1;
  TestDriver driver(window, target.server, kShortDelay);
  driver.setWorkDivisor(10);
  std::unique_ptr<qxbreakdown::Recorder> recorder = target.recorder();
  driver.setScriptObserver(recorder.get());
  const std::string uid = workerUid(1, 2, 1);
  std::optional<std::vector<KeepaliveSeen>> seen;
  window.onLog = [&](const std::string& line) {
    if (line != "All Started" || seen) return;
    if (window.logs.size() < 3 || window.logs[window.logs.size() - 3].rfind(uid, 0) != 0) return;
    ASSERT_TRUE(waitUntil([&] {
      const std::vector<std::string> texts = capture.texts();
      return std::find(texts.begin(), texts.end(), "Go: " + uid) != texts.end();
    }));
    seen = connectionsTo(target.port());
  };
  EXPECT_EQ(driver.Test1Click(), RunOutcome::kCompleted) << ::testing::PrintToString(window.errors);
  recorder->finish();
  driver.setScriptObserver(nullptr);

  ASSERT_TRUE(seen);
  // The tool's session, the worker's and the watch's; on PostgreSQL and MariaDB the sampler's too.
  EXPECT_GE(seen->size(), family == Family::kQxdb ? 3u : 4u);
  const KeepaliveSeen want{1, 5, 2, 4, 15000};
  for (const KeepaliveSeen& k : *seen) EXPECT_EQ(k, want);
}

INSTANTIATE_TEST_SUITE_P(Families, DeadHost,
                         ::testing::Values(Family::kQxdb, Family::kPostgreSQL, Family::kMariaDB),
                         [](const ::testing::TestParamInfo<Family>& info) {
                           switch (info.param) {
                             case Family::kQxdb:
                               return std::string("Qxdb");
                             case Family::kPostgreSQL:
                               return std::string("PostgreSQL");
                             case Family::kMariaDB:
                               return std::string("MariaDB");
                           }
                           return std::string();
                         });

// qxbench on a qxdb that stops: it exits with its "script failed" status and a line that names the
// stall, and the kept run shows it.
TEST(QxbenchOnAStoppedServer, ExitsThreeNamingTheStallAndKeepsItMarked) {
  qxtestsupport::HangBound bound("qxbench", kCaseBound);
  qxtestsupport::QxdbServer qxdb;
  qxtestsupport::TempDir dir;
  const std::string store = (dir.path() / "runs.sqlite").string();
  const std::string report = (dir.path() / "run.json").string();
  qxbenchtest::Bench bench({"-h", "127.0.0.1", "-p", std::to_string(qxdb.port()), "-U",
                            "Administrator", "-c", "1", "--start-delay-ms", "20", "--stall-timeout",
                            "3", "--runs", store, "--report", report, "Bench"},
                           qxdb.adminPassword().c_str());
  ASSERT_TRUE(bench.waitFor(workerUid(1, 2, 1) + " - Application will be frozen"));
  ASSERT_TRUE(bench.waitFor("All Started\n")) << bench.output();
  ::kill(qxdb.pid(), SIGSTOP);
  const int status = bench.finish();
  ::kill(qxdb.pid(), SIGCONT);
  EXPECT_EQ(status, 3) << bench.output();
  EXPECT_NE(bench.output().find("qxbench: the server stopped answering: no answer for "),
            std::string::npos)
      << bench.output();
  EXPECT_NE(bench.output().find("[Errors] " + workerUid(1, 2, 1) +
                                ": The server stopped answering: no answer for "),
            std::string::npos)
      << bench.output();
  qxbenchtest::Bench show({"show", "1", "--runs", store}, nullptr);
  EXPECT_EQ(show.finish(), 0) << show.output();
  EXPECT_NE(show.output().find("Stall: the server stopped answering; found at "), std::string::npos)
      << show.output();
}

}  // namespace
}  // namespace qxfaults
