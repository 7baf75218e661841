// The clients of qxdb (the client library, qxsql on it, and the tests' raw wire client that the
// server tests log in with) against a server that abuses the login: one that asks for a ruinous
// iteration count must be refused at once, before any key is derived, and one that cannot prove
// it knows the password must be refused too; both as a protocol violation (never as a wrong
// password). Also: a pool's login cache really spares repeated derivations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/database_error.h"
#include "client/login_cache.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/fake_qxdb.h"
#include "client/transport.h"
#include "families/qxdb/family.h"
#include "protocol/error_codes.h"
#include "protocol/scram.h"
#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/wire_client.h"

namespace qxsystest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using qxclient::testing::FakeQxdb;

// A refused login fails within this bound; a derivation of 10^9 iterations takes minutes, so a
// client that started one fails the test instead of blocking it.
constexpr auto kBound = std::chrono::seconds(20);

struct Outcome {
  int code = 0;  // 0: the login succeeded
  std::string message;
  std::uint64_t derivations = 0;  // key derivations the login ran in this process
};

// Runs one login on another thread within kBound.
Outcome boundedLogin(std::function<void()> login) {
  auto result = std::async(std::launch::async, [login = std::move(login)] {
    Outcome o;
    const std::uint64_t before = qxproto::scram::derivationCount();
    try {
      login();
    } catch (const qxclient::DatabaseError& e) {
      o = {e.errorCode(), e.what()};
    } catch (const qxtestsupport::WireError& e) {
      o = {e.code(), e.what()};
    }
    o.derivations = qxproto::scram::derivationCount() - before;
    return o;
  });
  if (result.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the login did not return";
    std::abort();  // the login still runs and refers to the test's objects
  }
  return result.get();
}

enum class Client { kLibrarySession, kWireClient, kQxsqlProgram };

struct HostileCase {
  const char* name;
  Client client;
  std::uint32_t loginIterations;  // what the server's challenge asks for (0: its usual count)
  bool forgeServerSignature;
  bool derives;                         // the refusal comes after the key was derived
  std::vector<std::string> errorParts;  // each must appear in the error
};

class HostileServerLogin : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerLogin, RefusedAsAProtocolViolation) {
  const HostileCase& c = GetParam();
  FakeQxdb server(
      {.loginIterations = c.loginIterations, .forgeServerSignature = c.forgeServerSignature});
  Outcome o;
  switch (c.client) {
    case Client::kLibrarySession: {
      qxclient::Transport transport;
      transport.setConnectionFactory(qxfamilies::qxdb::openConnection);
      transport.setServerName("TellmarkQX@127.0.0.1");
      transport.setPort(server.port());
      qxclient::RemoteServerEngine engine;
      engine.setTransport(&transport);
      qxclient::Session session;
      session.setServerEngine(&engine);
      session.setUserName("Administrator");
      session.setPassword("secret");
      o = boundedLogin([&] { session.setActive(true); });
      EXPECT_FALSE(session.active());
      break;
    }
    case Client::kWireClient:
      o = boundedLogin([&] {
        qxtestsupport::WireClient conn("127.0.0.1", server.port());
        conn.login("Administrator", "secret");
      });
      break;
    case Client::kQxsqlProgram: {
      const auto r = qxtestsupport::runProcess(
          {qxtestsupport::qxsqlBinary(), "--host", "127.0.0.1", "--port",
           std::to_string(server.port()), "--user", "Administrator", "--list-aliases"},
          {{"QX_PASSWORD", "secret"}}, static_cast<int>(std::chrono::milliseconds(kBound).count()));
      EXPECT_NE(r.exitStatus, 0);
      EXPECT_TRUE(r.out.empty()) << r.out;
      // qxsql prints "error CODE: MESSAGE".
      const std::string prefix = "error " + std::to_string(err::kProtocol) + ": ";
      ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      o = {err::kProtocol, r.err.substr(prefix.size()), 0};
      break;
    }
  }
  EXPECT_EQ(o.code, err::kProtocol) << o.message;
  for (const std::string& part : c.errorParts)
    EXPECT_NE(o.message.find(part), std::string::npos) << o.message;
  if (c.client != Client::kQxsqlProgram) {  // another process: its derivations are not counted here
    EXPECT_EQ(o.derivations, c.derives ? 1u : 0u);
  }
}

const std::vector<std::string> kNamesCountAndCap = {"asks for 1000000000 iterations",
                                                    "at most 1000000"};
const std::vector<std::string> kNamesMissingProof = {"did not prove"};

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileServerLogin,
    testing::Values(HostileCase{"BillionIterationsLibrary", Client::kLibrarySession, 1'000'000'000,
                                false, false, kNamesCountAndCap},
                    HostileCase{"BillionIterationsWireClient", Client::kWireClient, 1'000'000'000,
                                false, false, kNamesCountAndCap},
                    HostileCase{"BillionIterationsQxsqlProgram", Client::kQxsqlProgram,
                                1'000'000'000, false, false, kNamesCountAndCap},
                    HostileCase{"ForgedSignatureLibrary", Client::kLibrarySession, 0, true, true,
                                kNamesMissingProof},
                    HostileCase{"ForgedSignatureWireClient", Client::kWireClient, 0, true, true,
                                kNamesMissingProof},
                    HostileCase{"ForgedSignatureQxsqlProgram", Client::kQxsqlProgram, 0, true, true,
                                kNamesMissingProof}),
    qxtestsupport::CaseName());

// The pool's cache is the SCRAM client's key source: the second login with the same
// credentials derives nothing.
TEST(ScramLoginCache, SecondLoginTakesTheKeyFromMemory) {
  FakeQxdb server({});
  qxclient::ConnectionSettings s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.timeoutMs = 5000;
  s.lostConnectionMs = 5000;
  qxclient::LoginCache cache;
  std::vector<std::uint64_t> derived;
  for (int i = 0; i < 2; ++i) {
    const Outcome o = boundedLogin([&] {
      auto c = qxfamilies::qxdb::openConnection(s);
      c->login("Administrator", "secret", &cache);
      c->close();
    });
    EXPECT_EQ(o.code, 0) << o.message;
    derived.push_back(o.derivations);
  }
  EXPECT_EQ(derived, (std::vector<std::uint64_t>{1, 0}));
}

}  // namespace
}  // namespace qxsystest
