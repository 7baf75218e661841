// Durability of qxdb across kill -9: every committed row is there after a restart, no row of an
// unfinished transaction is, and statements that commit one by one leave a gap-free prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "protocol/messages.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/wire_client.h"
#include "tests/system/system_clients.h"

namespace qxsystest {
namespace {

using qxtestsupport::QxdbServer;

// Rows per tag in table Durable, read on a fresh client after the restart.
std::map<std::string, std::size_t> countByTag(std::uint16_t port, const std::string& password) {
  ClientChain c(port, password);
  std::map<std::string, std::size_t> out;
  for (const auto& row : c.run("SELECT Tag FROM Durable;").rows)
    ++out[std::get<std::string>(row.at(0).storage())];
  return out;
}

std::string insertLoop(const std::string& tag, int rows) {
  return "DECLARE I INTEGER; SET I = 0;\r\nWHILE I < " + std::to_string(rows) +
         " do\r\n  INSERT INTO Durable (Tag, N) VALUES ('" + tag +
         "', I);\r\n  SET I = I + 1;\r\nEND WHILE;";
}

TEST(Durability, CommittedRowsSurviveKillNineAndUncommittedOnesDoNot) {
  QxdbServer server;
  {
    ClientChain writer(server.port(), server.adminPassword());
    ClientChain open(server.port(), server.adminPassword());
    writer.run(
        "CREATE TABLE Durable (ID AUTOINC NOT NULL PRIMARY KEY, Tag VARCHAR(10), N INTEGER);");
    writer.run(insertLoop("auto", 150));  // each INSERT commits on its own
    writer.database.startTransaction();
    writer.run(insertLoop("txn", 120));
    writer.database.commit();
    writer.database.startTransaction();
    writer.run(insertLoop("rolled", 30));
    writer.database.rollback();
    open.database.startTransaction();
    open.run(insertLoop("open", 80));  // never committed: the server dies first
    server.kill9();
  }
  server.start();
  EXPECT_EQ(countByTag(server.port(), server.adminPassword()),
            (std::map<std::string, std::size_t>{{"auto", 150}, {"txn", 120}}));
}

// A long script of single-statement commits killed while it runs: whatever reached the disk is a
// prefix 0..k-1 of the loop, with nothing missing inside it.
TEST(Durability, KilledMidScriptLeavesAGapFreePrefix) {
  QxdbServer server;
  constexpr int kRows = 200000;
  qxtestsupport::WireClient c("127.0.0.1", server.port());
  c.login(kAdmin, server.adminPassword());
  const auto db = c.openDatabase("Bench");
  c.execute(db,
            "CREATE TABLE Durable (ID AUTOINC NOT NULL PRIMARY KEY, Tag VARCHAR(10), N INTEGER);");
  c.sendRaw(qxproto::encodeFrame(
      qxproto::Message{99, qxproto::Execute{db, insertLoop("auto", kRows), 0}}));
  {
    // Waits until some rows are committed (a bounded poll: the loop inserts thousands a second).
    ClientChain watcher(server.port(), server.adminPassword());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (watcher.run("SELECT N FROM Durable WHERE N = 500;").rows.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the insert loop made no progress";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.kill9();
  }
  server.start();
  ClientChain after(server.port(), server.adminPassword());
  const auto rows = after.run("SELECT N FROM Durable;").rows;
  ASSERT_GT(rows.size(), 500u);
  ASSERT_LT(rows.size(), static_cast<std::size_t>(kRows))
      << "the loop finished before the kill: no proof";
  std::vector<bool> seen(rows.size(), false);
  for (const auto& row : rows) {
    const auto n = std::get<std::int64_t>(row.at(0).storage());
    ASSERT_GE(n, 0);
    ASSERT_LT(n, static_cast<std::int64_t>(rows.size())) << "a later row survived an earlier one";
    EXPECT_FALSE(seen[n]) << "row " << n << " twice";
    seen[n] = true;
  }
}

}  // namespace
}  // namespace qxsystest
