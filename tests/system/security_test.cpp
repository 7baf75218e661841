// Security of qxdb and its clients under a real server on loopback: the password never crosses
// the wire nor lands on disk, a failed login does not tell whether the user exists, and names
// sent by clients stay names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "protocol/error_codes.h"
#include "protocol/messages.h"
#include "protocol/scram.h"
#include "tests/support/case_name.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/wire_client.h"
#include "tests/system/system_clients.h"

namespace qxsystest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxtestsupport::framePayloads;
using qxtestsupport::LoopbackProxy;
using qxtestsupport::QxdbOptions;
using qxtestsupport::QxdbServer;

// At 18 characters it suits the base64 search in containsSecret: the three alignments leave
// fragments of 24, 22 and 21 characters to look for, too long to turn up by chance.
const std::string kPassword = "Wire-Secret-7f3a9Q";

QxdbOptions withPassword() {
  QxdbOptions o;
  o.adminPassword = kPassword;
  return o;
}

// A file that cannot be opened yields an empty string, just like an empty file, so a caller that
// needs the file to exist has to check that first.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs qxsql against a port and returns its result.
qxtestsupport::ProcessResult qxsql(std::uint16_t port, const std::string& user,
                                   const std::string& password, std::vector<std::string> action) {
  // The password is left out of the argument list and handed over in the QX_PASSWORD environment
  // variable; `action` follows the connection options.
  std::vector<std::string> argv{qxtestsupport::qxsqlBinary(), "--host", "127.0.0.1", "--port",
                                std::to_string(port),         "--user", user};
  argv.insert(argv.end(), action.begin(), action.end());
  return qxtestsupport::runProcess(argv, {{"QX_PASSWORD", password}});
}

// A value of another type becomes a marker instead of an exception, so names() can still return
// its list and the comparison shows which row was wrong.
std::string textOf(const qxproto::Value& v) {
  const auto* s = std::get_if<std::string>(&v.storage());
  return s != nullptr ? *s : "<not text>";
}

// Only the alternative held by the variant is compared, so callers pass an empty message such as
// LoginDone{} and its fields do not matter. A frame that does not decode is skipped, and the
// search goes on with the next one.
bool sawKind(const std::string& stream, const qxproto::Body& kind) {
  for (const auto& p : framePayloads(stream)) {
    try {
      if (qxproto::decode(p).body.index() == kind.index()) return true;
    } catch (const qxproto::ProtocolError&) {
    }
  }
  return false;
}

// ---- The password on the wire ----

struct WireCase {
  const char* name;
  std::function<void(std::uint16_t port)>
      login;  // logs in through the given port and does some work
};

class PasswordOnWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(PasswordOnWire, NeverCrossesTheWireInEitherDirection) {
  // The server is built with the known password, so the search below has an exact text to look
  // for.
  QxdbServer server(withPassword());
  LoopbackProxy proxy(server.port());
  GetParam().login(proxy.port());
  const std::string up = proxy.clientBytes(), down = proxy.serverBytes();
  // Without this check the test would pass for a login that broke off early, since a stream with
  // little in it holds no password either. It is an ASSERT because the two searches mean nothing
  // after a failed login.
  ASSERT_TRUE(sawKind(down, qxproto::LoginDone{})) << "the login through the proxy did not succeed";
  EXPECT_FALSE(containsSecret(up, kPassword)) << "client to server";
  EXPECT_FALSE(containsSecret(down, kPassword)) << "server to client";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, PasswordOnWire,
    ::testing::Values(WireCase{"Qxsql",
                               [](std::uint16_t port) {
                                 const auto r = qxsql(port, kAdmin, kPassword, {"--list-aliases"});
                                 EXPECT_EQ(r.exitStatus, 0) << r.err;
                               }},
                      WireCase{"ClientLibrary",
                               [](std::uint16_t port) {
                                 // The constructor already logs in by activating the session; the
                                 // query then adds ordinary traffic on alias Bench, so the
                                 // recorded bytes cover more than the login exchange.
                                 ClientChain c(port, kPassword);
                                 EXPECT_EQ(c.run("SELECT 1 AS one;").rows.size(), 1u);
                               }}),
    qxtestsupport::CaseName());

TEST(PasswordAtRest, UsersFileHoldsNoPasswordAndIsPrivate) {
  QxdbServer server(withPassword());
  { ClientChain c(server.port(), kPassword); }  // a login must not rewrite it with anything worse
  const auto users = server.dataDir() / "users";
  struct stat st {};
  // This must stop the test on failure: st would remain all zero, and readFile would return an
  // empty text in which no password can be found.
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the nine permission bits. 0600
  // means read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(containsSecret(readFile(users), kPassword));
}

// ---- Failed logins tell nothing about the user ----

// The last frame the server sent on a failed qxsql login, and what qxsql printed.
struct FailedLogin {
  std::string lastFrame;
  qxtestsupport::ProcessResult cli;
};

FailedLogin failLogin(std::uint16_t serverPort, const std::string& user,
                      const std::string& password) {
  // Each attempt gets a proxy of its own, so the last recorded frame belongs to this login and not
  // to an earlier one.
  LoopbackProxy proxy(serverPort);
  FailedLogin f;
  f.cli = qxsql(proxy.port(), user, password, {"--list-aliases"});
  const auto frames = framePayloads(proxy.serverBytes());
  // With no complete frame lastFrame stays empty. The test rejects that for the wrong password,
  // and the comparison with the unknown user then covers the other side.
  if (!frames.empty()) f.lastFrame = frames.back();
  return f;
}

TEST(LoginFailure, WrongPasswordAndUnknownUserGetIdenticalReplies) {
  QxdbServer server(withPassword());
  const FailedLogin wrongPassword = failLogin(server.port(), kAdmin, "not-the-password");
  const FailedLogin unknownUser = failLogin(server.port(), "Nobody", kPassword);
  ASSERT_FALSE(wrongPassword.lastFrame.empty());
  const auto m = qxproto::decode(wrongPassword.lastFrame);
  // Equal replies alone would not be enough, as both logins could fail alike for an unrelated
  // reason. Decoding one of them pins the cause to the invalid user or password code.
  const auto* e = std::get_if<qxproto::Error>(&m.body);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, qxproto::err::kInvalidUserPassword);
  // The raw payloads are compared, so a difference in any field of the error, its text included,
  // fails the test. The next two lines ask the same of what the user of qxsql sees.
  EXPECT_EQ(wrongPassword.lastFrame, unknownUser.lastFrame);
  EXPECT_EQ(wrongPassword.cli.exitStatus, unknownUser.cli.exitStatus);
  EXPECT_EQ(wrongPassword.cli.err, unknownUser.cli.err);
}

// The challenge of the first login step: "r=<nonce>,s=<salt>,i=<iterations>".
struct Challenge {
  std::string salt, iterations;
};

// Performs only the first login step and then drops the connection. The password given to the
// SCRAM client does not matter, because the proof made from it belongs to the second step.
Challenge challengeFor(std::uint16_t port, const std::string& user) {
  qxtestsupport::WireClient c("127.0.0.1", port);
  qxproto::scram::Client scram(user, "irrelevant");
  const auto reply = c.request(qxproto::LoginStart{scram.clientFirst()});
  // std::get throws when the reply is another message, which fails the calling test.
  const auto& first = std::get<qxproto::LoginChallenge>(reply).serverFirst;
  // For "r=ab,s=QUJD,i=4096" s is 4 and i is 11, so the salt is the 4 characters from position 7,
  // "QUJD", and the iterations start at 14, "4096". The 3 is the length of each separator.
  const auto s = first.find(",s="), i = first.find(",i=");
  if (s == std::string::npos || i == std::string::npos || i < s) return {};
  return {first.substr(s + 3, i - s - 3), first.substr(i + 3)};
}

TEST(LoginFailure, ChallengeOfAnUnknownUserLooksLikeThatOfAKnownOne) {
  QxdbServer server(withPassword());
  const Challenge known = challengeFor(server.port(), kAdmin);
  const Challenge unknown = challengeFor(server.port(), "Nobody");
  const Challenge unknownAgain = challengeFor(server.port(), "Nobody");
  // An unparsed challenge comes back as two empty strings, and two of those would satisfy the
  // comparisons below.
  ASSERT_FALSE(known.salt.empty());
  EXPECT_EQ(known.iterations, unknown.iterations);
  EXPECT_EQ(known.salt.size(), unknown.salt.size());
  EXPECT_EQ(unknown.salt, unknownAgain.salt)
      << "a salt that changes per probe marks a made-up user";
  // The known user's salt has to repeat as well; otherwise the stable salt of the unknown user
  // would itself be the telling difference.
  EXPECT_EQ(known.salt, challengeFor(server.port(), kAdmin).salt);
}

// ---- Names sent by clients stay names ----

class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace("127.0.0.1", server_.port());
    conn_->login(kAdmin, server_.adminPassword());
    db_ = conn_->openDatabase("Bench");
    conn_->execute(db_,
                   "CREATE TABLE SpeedTest (ID AUTOINC NOT NULL PRIMARY KEY, Name VARCHAR(60));\r\n"
                   "INSERT INTO SpeedTest (Name) VALUES ('one'); INSERT INTO SpeedTest (Name) "
                   "VALUES ('two');\r\n"
                   "INSERT INTO SpeedTest (Name) VALUES ('three');");
  }

  // The names in SpeedTest, in id order, read on a fresh connection.
  std::vector<std::string> names() {
    // A separate connection reads what the server holds, independent of any state the hostile
    // request left in conn_.
    qxtestsupport::WireClient c("127.0.0.1", server_.port());
    c.login(kAdmin, server_.adminPassword());
    const auto rs = c.execute(c.openDatabase("Bench"), "SELECT Name FROM SpeedTest;");
    std::vector<std::string> out;
    for (const auto& row : rs.rows) out.push_back(textOf(row.at(0)));
    return out;
  }

  // Declared before conn_, so it is destroyed after it and the connection closes while the server
  // still exists. conn_ is optional because it needs the port of the running server.
  QxdbServer server_;
  std::optional<qxtestsupport::WireClient> conn_;
  std::uint32_t db_ = 0;
};

struct NameCase {
  const char* name;
  // A function rather than a finished message: the cases are built when the tests are registered,
  // before SetUp has obtained a database handle.
  std::function<qxproto::Body(std::uint32_t db)> request;
};

class HostileTableNames : public HostileNames, public ::testing::WithParamInterface<NameCase> {};

// Both outcomes are allowed, a reply or an error, since some names are legal if odd. What is ruled
// out is a lost connection, an internal error or any change to the rows of SpeedTest.
TEST_P(HostileTableNames, FailOrActOnTheirOwnNameOnly) {
  try {
    conn_->request(GetParam().request(db_));
  } catch (const qxtestsupport::WireError& e) {
    EXPECT_NE(e.code(), qxproto::err::kLostConnection) << e.what();
    EXPECT_NE(e.code(), qxproto::err::kInternal) << e.what();
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two", "three"}));
  // The session that sent the name goes on working.
  EXPECT_EQ(conn_->execute(db_, "SELECT 1 AS one;").rows.size(), 1u);
}

std::vector<NameCase> tableNameCases() {
  // The NUL case passes its length, 9 + 1 + 1 = 11, because a string built from the bare literal
  // would end at the NUL and name the real table.
  const std::pair<const char*, std::string> drops[] = {
      {"DropQuoteBreakout", "x\"; DROP TABLE SpeedTest; --"},
      {"DropQuoteComment", "SpeedTest\"; --"},
      {"DropQuoteTrailing", "SpeedTest\" --"},
      {"DropBracket", "x]; DROP TABLE SpeedTest; --"},
      {"DropApostrophe", "x'; DROP TABLE SpeedTest; --"},
      {"DropBacktick", "x`; DROP TABLE SpeedTest; --"},
      {"DropSemicolon", "SpeedTest;"},
      {"DropSchemaQualified", "main.SpeedTest"},
      {"DropSqliteMaster", "sqlite_master"},
      {"DropSqliteSchema", "sqlite_schema"},
      {"DropEmbeddedNul", std::string("SpeedTest\0x", 11)},
  };
  std::vector<NameCase> out;
  // The name is copied into the lambda, which outlives the local array.
  for (const auto& [label, name] : drops)
    out.push_back({label, [n = name](std::uint32_t db) { return qxproto::DropTable{db, n}; }});
  out.push_back(
      {"OpenQuoteBreakout", [](std::uint32_t db) {
         return qxproto::OpenTable{db, "SpeedTest\" WHERE 0; DROP TABLE SpeedTest; --", true};
       }});
  // Inside a quoted identifier two quotes stand for one, so the whole text up to the last quote is
  // a single table name. A script splitter that ended the name at the first quote would run the
  // second DROP. The two scripts after it apply the same trick to SELECT and CREATE.
  out.push_back(
      {"ScriptDoubledQuoteInName", [](std::uint32_t db) {
         return qxproto::Execute{db, "DROP TABLE \"x\"\"; DROP TABLE SpeedTest; --\";", 0};
       }});
  out.push_back({"ScriptQuotedNameInSelect", [](std::uint32_t db) {
                   return qxproto::Execute{
                       db, "SELECT * FROM \"SpeedTest\"\"; DELETE FROM SpeedTest; --\";", 0};
                 }});
  out.push_back({"ScriptCreateOddName", [](std::uint32_t db) {
                   return qxproto::Execute{
                       db, "CREATE TABLE \"a\"\"; DROP TABLE SpeedTest; --\" (x INTEGER);", 0};
                 }});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Requests, HostileTableNames, ::testing::ValuesIn(tableNameCases()),
                         qxtestsupport::CaseName());

TEST_F(HostileNames, StringValuesAreStoredAsWritten) {
  const std::string evil = "x'); DELETE FROM SpeedTest; --";
  // The doubled apostrophe is one apostrophe in the stored value, so the literal runs to the final
  // quote and equals `evil`; the DELETE is just text in the fourth row.
  conn_->execute(db_, "INSERT INTO SpeedTest (Name) VALUES ('x''); DELETE FROM SpeedTest; --');");
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two", "three", evil}));
}

struct AliasCase {
  const char* name;
  std::string alias;
};

class HostileAliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(HostileAliases, AreRefusedAndReachNothingOutsideTheDataDirectory) {
  QxdbServer server;
  const auto dir = server.dataDir();
  const std::string usersBefore = readFile(dir / "users");
  qxtestsupport::WireClient c("127.0.0.1", server.port());
  c.login(kAdmin, server.adminPassword());
  const std::string alias = GetParam().alias;
  try {
    const auto db = c.openDatabase(alias);
    // Reached only when the alias was opened; creating a table gives the server a reason to write
    // a file before the failure is reported.
    c.execute(db, "CREATE TABLE Planted (x INTEGER);");
    ADD_FAILURE() << "alias '" << alias << "' was opened";
  } catch (const qxtestsupport::WireError& e) {
    EXPECT_EQ(e.code(), qxproto::err::kUnknownAlias) << e.what();
  }
  // Neither a file where the name points nor a change to what is there.
  const auto target = (dir / "db" / (alias + ".sqlite")).lexically_normal();
  // Bench.sqlite is exempt because aliases such as "../db/Bench" normalize to that file, which may
  // rightly exist.
  EXPECT_FALSE(std::filesystem::exists(target) && target != (dir / "db" / "Bench.sqlite"))
      << target;
  EXPECT_EQ(readFile(dir / "users"), usersBefore);
  EXPECT_EQ(c.listAliases(), (std::vector<std::string>{"Bench"}));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileAliases,
                         ::testing::Values(AliasCase{"FileInTheParent", "../users"},
                                           AliasCase{"Parent", ".."},
                                           AliasCase{"BackIntoTheDatabaseFolder", "../db/Bench"},
                                           AliasCase{"ParentInsideTheName", "Bench/../Bench"},
                                           AliasCase{"AbsolutePath", "/tmp/qxsys-planted"},
                                           AliasCase{"BackslashParent", "..\\Bench"},
                                           AliasCase{"FileExtension", "Bench.sqlite"},
                                           AliasCase{"EmbeddedNul", std::string("Bench\0x", 7)},
                                           AliasCase{"Empty", ""},
                                           AliasCase{"SixtyFiveCharacters", std::string(65, 'A')},
                                           AliasCase{"Semicolon", "Bench;x"},
                                           AliasCase{"PercentEncodedParent", "%2e%2e%2fusers"}),
                         qxtestsupport::CaseName());

}  // namespace
}  // namespace qxsystest
