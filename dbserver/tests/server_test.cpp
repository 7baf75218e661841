// qxdb over the wire: login, aliases, databases, the session limit, bad frames, vanishing
// clients and a clean stop — each against a real server on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <latch>
#include <optional>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/stepped_wall_clock.h"
#include "tests/support/wire_client.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using namespace qxproto;
using qxtestsupport::QxdbOptions;
using qxtestsupport::QxdbServer;
using qxtestsupport::WireClient;
using qxtestsupport::WireError;

const char kBadLogin[] = "Invalid user name or password.";

std::unique_ptr<WireClient> loggedIn(const QxdbServer& s) {
  auto c = std::make_unique<WireClient>("127.0.0.1", s.port());
  c->login("Administrator", s.adminPassword());
  return c;
}

// Logs in once a place is free: the server sees a session's end a moment after the client, so
// a refusal for too many sessions is retried for a bounded time. Null when no place frees.
std::unique_ptr<WireClient> loggedInOnceAPlaceFrees(const QxdbServer& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      return loggedIn(s);
    } catch (const WireError& e) {
      if (e.code() != err::kTooManySessions) throw;
      std::this_thread::yield();
    }
  }
  return nullptr;
}

// The code of the WireError that f throws; 0 when it throws none.
template <class F>
int errorCodeOf(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const WireError& e) {
    if (message != nullptr) *message = e.what();
    return e.code();
  }
  return 0;
}

std::vector<std::int64_t> column(const ResultSet& rs) {
  std::vector<std::int64_t> v;
  for (const auto& row : rs.rows) v.push_back(std::get<std::int64_t>(row.at(0).storage()));
  return v;
}

class QxdbTest : public testing::Test {
 protected:
  QxdbServer server_;
};

// A case table whose cases share one qxdb: starting the server is the slow part.
template <class Param>
class SharedServerSuite : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<QxdbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<QxdbServer> server_;
};

struct LoginCase {
  const char* name;
  std::string user;
  std::string password;  // "{admin}": the server's administrator password
  bool accepted;
};

class Login : public SharedServerSuite<LoginCase> {};

TEST_P(Login, AcceptsOnlyTheRightPairAndDoesNotSayWhichPartWasWrong) {
  const auto& c = GetParam();
  WireClient conn("127.0.0.1", server_->port());
  const std::string password = c.password == "{admin}" ? server_->adminPassword() : c.password;
  std::string message;
  const int code = errorCodeOf([&] { conn.login(c.user, password); }, &message);
  if (c.accepted) {
    EXPECT_EQ(code, 0) << message;
    EXPECT_EQ(conn.listAliases(), std::vector<std::string>{"Bench"});
    return;
  }
  EXPECT_EQ(code, err::kInvalidUserPassword);
  EXPECT_EQ(message, kBadLogin);
  // The refused connection is closed after the reply: another try needs a new connection.
  ASSERT_TRUE(conn.waitForInput(10000)) << "the connection is still open";
  EXPECT_FALSE(conn.readMessage().has_value());
  EXPECT_EQ(errorCodeOf([&] { loggedIn(*server_); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Login,
    testing::Values(LoginCase{"Right", "Administrator", "{admin}", true},
                    LoginCase{"WrongPassword", "Administrator", "Test-Admin-Pw-2", false},
                    LoginCase{"EmptyPassword", "Administrator", "", false},
                    LoginCase{"UnknownUser", "Guest", "{admin}", false},
                    LoginCase{"UserNameIsCaseSensitive", "administrator", "{admin}", false}),
    qxtestsupport::CaseName());

struct BeforeLoginCase {
  const char* name;
  Body request;
};

class BeforeLogin : public testing::TestWithParam<BeforeLoginCase> {};

TEST_P(BeforeLogin, EngineRequestsAreRefused) {
  QxdbServer server;
  WireClient conn("127.0.0.1", server.port());
  EXPECT_EQ(errorCodeOf([&] { conn.request(GetParam().request); }), err::kNotLoggedIn);
  EXPECT_EQ(errorCodeOf([&] { conn.request(Ping{}); }), 0);  // keep-alive works before login
}

INSTANTIATE_TEST_SUITE_P(Requests, BeforeLogin,
                         testing::Values(BeforeLoginCase{"ListAliases", ListAliases{}},
                                         BeforeLoginCase{"OpenDatabase", OpenDatabase{"Bench"}},
                                         BeforeLoginCase{"Execute", Execute{1, "SELECT 1", 0}},
                                         BeforeLoginCase{"DropTable", DropTable{1, "t"}}),
                         qxtestsupport::CaseName());

TEST(Aliases, ListedInCaseInsensitiveOrder) {
  QxdbOptions opts;
  opts.aliases = {"beta", "Bench", "Alpha"};
  QxdbServer server(opts);
  EXPECT_EQ(loggedIn(server)->listAliases(), (std::vector<std::string>{"Alpha", "Bench", "beta"}));
}

TEST(Aliases, NoneIsAnEmptyList) {
  QxdbOptions opts;
  opts.aliases = {};
  QxdbServer server(opts);
  EXPECT_TRUE(loggedIn(server)->listAliases().empty());
}

TEST_F(QxdbTest, OpensAKnownAliasAndRefusesAnUnknownOne) {
  auto conn = loggedIn(server_);
  const std::uint32_t db = conn->openDatabase("Bench");
  EXPECT_EQ(column(conn->execute(db, "SELECT 7 AS result")), std::vector<std::int64_t>{7});
  std::string message;
  EXPECT_EQ(errorCodeOf([&] { conn->openDatabase("Missing"); }, &message), err::kUnknownAlias);
  EXPECT_EQ(message, "Alias 'Missing' does not exist.");
  // The failure leaves the session usable.
  EXPECT_EQ(column(conn->execute(db, "SELECT 8 AS result")), std::vector<std::int64_t>{8});
}

TEST_F(QxdbTest, DropOfAMissingTableIs10024) {
  auto conn = loggedIn(server_);
  const std::uint32_t db = conn->openDatabase("Bench");
  conn->execute(db, "CREATE TABLE Scratch (x INTEGER)");
  EXPECT_EQ(errorCodeOf([&] { conn->request(DropTable{db, "Scratch"}); }), 0);
  std::string message;
  EXPECT_EQ(errorCodeOf(
                [&] {
                  conn->request(DropTable{db, "Scratch"});
                },
                &message),
            err::kNoSuchTable);
  EXPECT_EQ(message, "Table does not exist.");
}

TEST_F(QxdbTest, TransactionsCommitAndRollBack) {
  auto conn = loggedIn(server_);
  const std::uint32_t db = conn->openDatabase("Bench");
  conn->execute(db, "CREATE TABLE t (x INTEGER)");
  conn->request(StartTransaction{db});
  conn->execute(db, "INSERT INTO t (x) VALUES (1)");
  conn->request(Rollback{db});
  conn->request(StartTransaction{db});
  conn->execute(db, "INSERT INTO t (x) VALUES (2)");
  conn->request(Commit{db});
  EXPECT_EQ(column(conn->execute(db, "SELECT x FROM t")), std::vector<std::int64_t>{2});
  EXPECT_EQ(errorCodeOf([&] { conn->request(CloseInactive{}); }), 0);
  EXPECT_EQ(errorCodeOf([&] { conn->request(CloseDatabase{db}); }), 0);
}

TEST_F(QxdbTest, HundredClientsLogInAtOnce) {
  constexpr int kClients = 100;
  std::latch go(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      try {
        WireClient conn("127.0.0.1", server_.port());
        go.arrive_and_wait();  // every client connected: log in together
        conn.login("Administrator", server_.adminPassword());
        if (conn.listAliases() != std::vector<std::string>{"Bench"})
          failures[i] = "wrong alias list";
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}

// ---- Bad input on one connection leaves every other session alone ----

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

struct BadInputCase {
  const char* name;
  bool handshakeFirst;
  std::string bytes;
  int expectedCode;
};

class BadInput : public SharedServerSuite<BadInputCase> {};

TEST_P(BadInput, ClosesThatConnectionOnly) {
  const auto& c = GetParam();
  // A bystander in the middle of a transaction.
  auto bystander = loggedIn(*server_);
  const std::uint32_t db = bystander->openDatabase("Bench");
  const std::string table = std::string("keep_") + c.name;
  bystander->execute(db, "CREATE TABLE " + table + " (x INTEGER)");
  bystander->request(StartTransaction{db});
  bystander->execute(db, "INSERT INTO " + table + " (x) VALUES (1)");

  WireClient bad("127.0.0.1", server_->port(), c.handshakeFirst);
  bad.sendRaw(c.bytes);
  const auto reply = bad.readMessage();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->requestId, 0u);
  ASSERT_TRUE(std::holds_alternative<Error>(reply->body));
  EXPECT_EQ(std::get<Error>(reply->body).code, c.expectedCode)
      << std::get<Error>(reply->body).message;
  EXPECT_FALSE(bad.readMessage().has_value()) << "the connection stays open";

  EXPECT_EQ(column(bystander->execute(db, "SELECT 1 AS x")), std::vector<std::int64_t>{1});
  bystander->request(Rollback{db});
}

const std::string kPing = encode(Message{5, Ping{}});
const std::string kExecute = encode(Message{6, Execute{1, "SELECT 1", 0}});

INSTANTIATE_TEST_SUITE_P(
    Frames, BadInput,
    testing::Values(
        BadInputCase{"OversizedFrame", true, header(kMaxFrameSize + 1) + "xxxx",
                     err::kFrameTooLarge},
        BadInputCase{"HugeLength", true, header(0xFFFFFFFF), err::kFrameTooLarge},
        BadInputCase{"EmptyFrame", true, header(0), err::kProtocol},
        BadInputCase{"UnknownKind", true, header(5) + std::string("\x42\0\0\0\1", 5),
                     err::kProtocol},
        BadInputCase{"TruncatedPayload", true, frame(kExecute.substr(0, kExecute.size() - 3)),
                     err::kProtocol},
        BadInputCase{"TrailingBytes", true, frame(kPing + "zz"), err::kProtocol},
        BadInputCase{"NoHandshake", false, encodeFrame(Message{1, ListAliases{}}), err::kProtocol},
        BadInputCase{"WrongMagic", false, encodeFrame(Message{1, Hello{0x12345678, kVersion, "x"}}),
                     err::kProtocol},
        BadInputCase{"OtherVersion", false, encodeFrame(Message{1, Hello{kMagic, 99, "x"}}),
                     err::kProtocol},
        BadInputCase{"OversizedBeforeHandshake", false, header(0x7FFFFFFF), err::kFrameTooLarge},
        // Before login a frame far below the general limit is refused before any of it is read.
        BadInputCase{"LargestFrameBeforeLogin", true, header(kMaxFrameSize), err::kFrameTooLarge},
        BadInputCase{"JustOverThePreLoginLimit", true, header(64 * 1024 + 1), err::kFrameTooLarge},
        BadInputCase{"LargeFrameBeforeHandshake", false, header(1024 * 1024), err::kFrameTooLarge}),
    qxtestsupport::CaseName());

TEST_F(QxdbTest, AfterLoginFramesUpToTheGeneralLimitAreRead) {
  // Larger than the pre-login limit and than one read piece, so it arrives in many reads.
  auto conn = loggedIn(server_);
  const std::uint32_t db = conn->openDatabase("Bench");
  const std::string sql = "SELECT 5 AS x" + std::string(300 * 1024, ' ');
  EXPECT_EQ(column(conn->execute(db, sql)), std::vector<std::int64_t>{5});
}

// ---- Login deadline ----

// Every message until the server closes the connection; fails when it is still open after a
// bound far above the server's login time-out.
std::vector<Message> readUntilClosed(WireClient& conn) {
  std::vector<Message> got;
  while (conn.waitForInput(10000)) {
    auto m = conn.readMessage();
    if (!m) return got;
    got.push_back(std::move(*m));
  }
  ADD_FAILURE() << "the connection is still open";
  return got;
}

struct SilentCase {
  const char* name;
  bool handshakeFirst;
  std::string bytes;  // what the client sends before it falls silent
};

class LoginDeadline : public testing::TestWithParam<SilentCase> {};

TEST_P(LoginDeadline, ClosesAConnectionThatDoesNotLogInAndFreesItsPlace) {
  const auto& c = GetParam();
  QxdbOptions opts;
  opts.maxSessions = 2;
  // Long enough for an honest login on a loaded machine under a sanitizer, short for a test.
  opts.extraServeArgs = {"--login-timeout-ms", "2000"};
  QxdbServer server(opts);
  // Logged in before the silent client came: its own deadline passes first and must not count.
  auto early = loggedIn(server);

  WireClient silent("127.0.0.1", server.port(), c.handshakeFirst);
  silent.sendRaw(c.bytes);
  const auto got = readUntilClosed(silent);
  ASSERT_FALSE(got.empty()) << "closed without saying why";
  ASSERT_TRUE(std::holds_alternative<Error>(got.back().body));
  EXPECT_EQ(std::get<Error>(got.back().body).code, err::kLoginTimeout)
      << std::get<Error>(got.back().body).message;
  EXPECT_EQ(got.back().requestId, 0u);

  EXPECT_EQ(early->listAliases(), std::vector<std::string>{"Bench"});
  const auto next = loggedInOnceAPlaceFrees(server);
  ASSERT_TRUE(next) << "the silent client's place was not freed";
  EXPECT_EQ(next->listAliases(), std::vector<std::string>{"Bench"});
}

INSTANTIATE_TEST_SUITE_P(
    Silences, LoginDeadline,
    testing::Values(SilentCase{"SendsNothing", false, ""},
                    SilentCase{"HalfAHeader", false, header(100).substr(0, 2)},
                    SilentCase{"PartOfAPayload", true, header(100) + std::string(10, '\x01')},
                    SilentCase{"HandshakeOnly", true, ""},
                    SilentCase{
                        "LoginStartedNotFinished", true,
                        encodeFrame(Message{2, LoginStart{"n,,n=Administrator,r=abcdefghijkl"}})},
                    SilentCase{"PingsButNeverLogsIn", true, encodeFrame(Message{2, Ping{}})}),
    qxtestsupport::CaseName());

// ---- Session limit ----

TEST(SessionLimit, RefusesTheNextConnectionAndKeepsServing) {
  QxdbOptions opts;
  opts.maxSessions = 2;
  QxdbServer server(opts);
  auto a = loggedIn(server);
  auto b = loggedIn(server);
  std::string message;
  EXPECT_EQ(errorCodeOf([&] { WireClient("127.0.0.1", server.port()); }, &message),
            err::kTooManySessions);
  EXPECT_EQ(message, "Too many sessions: the server's limit of 2 sessions is reached.");
  EXPECT_EQ(a->listAliases(), std::vector<std::string>{"Bench"});
  EXPECT_EQ(b->listAliases(), std::vector<std::string>{"Bench"});

  // A session that leaves frees its place.
  b.reset();
  const auto c = loggedInOnceAPlaceFrees(server);
  ASSERT_TRUE(c) << "the place of a closed session was not freed";
}

// ---- A client that vanishes mid-request ----

class Vanish : public testing::TestWithParam<bool> {};  // true: reset (RST), false: close (FIN)

TEST_P(Vanish, FreesTheSessionWhileItWaitsOnALock) {
  QxdbOptions opts;
  opts.maxSessions = 2;
  QxdbServer server(opts);
  auto holder = loggedIn(server);
  const std::uint32_t db = holder->openDatabase("Bench");
  holder->execute(db, "CREATE TABLE shared (x INTEGER)");
  holder->request(StartTransaction{db});
  holder->execute(db, "INSERT INTO shared (x) VALUES (1)");  // holds the write lock

  {
    auto waiter = loggedIn(server);
    const std::uint32_t wdb = waiter->openDatabase("Bench");
    // No time-out: without the server noticing the hang-up, this waits for ever.
    waiter->sendRaw(encodeFrame(Message{99, Execute{wdb, "INSERT INTO shared (x) VALUES (2)", 0}}));
    // Give the request time to reach the lock wait. The test's verdict does not depend on it:
    // a request not yet read is dropped as well; the pause only makes the lock-wait path likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (GetParam()) waiter->abort();
  }

  // The waiter's place frees only when its session has ended, and it can end only when its
  // engine work was cancelled, since the lock stays held until the end of this test.
  std::unique_ptr<WireClient> next;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!next && std::chrono::steady_clock::now() < deadline) {
    try {
      next = loggedIn(server);
    } catch (const WireError& e) {
      ASSERT_EQ(e.code(), err::kTooManySessions);
      std::this_thread::yield();
    }
  }
  ASSERT_TRUE(next) << "the vanished client's session was not freed";
  holder->request(Commit{db});
  const std::uint32_t ndb = next->openDatabase("Bench");
  EXPECT_EQ(column(next->execute(ndb, "SELECT x FROM shared")), std::vector<std::int64_t>{1})
      << "the cancelled insert must not have run";
}

INSTANTIATE_TEST_SUITE_P(Ways, Vanish, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Reset" : "Close"; });

// ---- Stopping ----

TEST(Stop, SigtermWithSessionsOpenExitsZeroAndRollsBack) {
  QxdbServer server;
  auto setup = loggedIn(server);
  const std::uint32_t sdb = setup->openDatabase("Bench");
  setup->execute(sdb, "CREATE TABLE shared (x INTEGER)");

  auto inTxn = loggedIn(server);
  const std::uint32_t db = inTxn->openDatabase("Bench");
  inTxn->request(StartTransaction{db});
  inTxn->execute(db, "INSERT INTO shared (x) VALUES (1)");

  // A third session waits on the lock with no time-out when the signal comes.
  auto waiter = loggedIn(server);
  const std::uint32_t wdb = waiter->openDatabase("Bench");
  std::thread waiting([&] {
    try {
      waiter->execute(wdb, "INSERT INTO shared (x) VALUES (2)");
    } catch (const WireError&) {
      // Cancelled or cut off by the stop: either is right.
    }
  });

  EXPECT_EQ(server.terminate(), 0);
  waiting.join();

  server.start();
  auto after = loggedIn(server);
  const std::uint32_t adb = after->openDatabase("Bench");
  EXPECT_EQ(column(after->execute(adb, "SELECT x FROM shared")), std::vector<std::int64_t>{})
      << "neither the open transaction (1) nor the cancelled insert (2) may survive the stop";
}

TEST(Stop, SigintIsAsCleanAsSigterm) {
  QxdbServer server;
  auto conn = loggedIn(server);
  conn->openDatabase("Bench");
  ::kill(server.pid(), SIGINT);
  EXPECT_EQ(server.terminate(), 0);  // SIGTERM to an exiting process changes nothing
}

// Scripts time themselves by the difference of two Current_TimeStamp readings: with the server's
// wall clock jumping an hour ahead every few milliseconds, the difference is still the time the
// loop took, and a reading is still the wall time (days since 1899-12-30), as at server start.
TEST(Clock, CurrentTimestampTakesInNoWallClockStep) {
  using namespace std::chrono_literals;
  qxtestsupport::SteppedWallClock clock;
  std::optional<QxdbServer> s;
  {
    const qxtestsupport::SteppedWallClock::Preloaded preloaded(clock);
    s.emplace();
  }
  auto conn = loggedIn(*s);
  const auto db = conn->openDatabase("Bench");
  clock.startStepping(2ms, 1h);
  // The loop runs far longer than a step's interval.
  const ResultSet rs = conn->execute(
      db,
      "DECLARE T, U TIMESTAMP; DECLARE I INTEGER; SET T = Current_TimeStamp; SET I = 0;\r\n"
      "WHILE I < 2000000 do SET I = I + 1; END WHILE; SET U = Current_TimeStamp;\r\n"
      "SELECT (Cast(U as double precision) - Cast(T as double precision)) * 24 * 3600 AS "
      "elapsed,\r\n"
      "Cast(T as double precision) AS t FROM #Dummy;");
  clock.stopStepping();
  const double realDays =
      25569.0 +
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() /
          86400;
  ASSERT_EQ(rs.rows.size(), 1u);
  const double elapsed = std::get<double>(rs.rows[0].at(0).storage());
  const double t = std::get<double>(rs.rows[0].at(1).storage());
  EXPECT_GT(elapsed, 0);
  EXPECT_LT(elapsed, 600);  // the test's own time-out bounds the loop far below
  EXPECT_LT(std::abs(t - realDays) * 86400, 600) << t << " against " << realDays;
}

}  // namespace
