// The built qxtest through a whole test run against each kind of server it measures — a real
// qxdb, a private PostgreSQL cluster and a private MariaDB server — driven under an Xvfb of its own
// by synthesized X input only, the way an operator runs it. For each the run's diagnostic trace,
// caught by qxlogview, must be that of a clean run of the levels 1 and 2, and closing the window
// must leave none of the tables the run made in the picked database. Before the run the operator
// chooses a kept run in "Compare with"; the window's own run is kept beside it in the same store,
// with where each level's time went, which the "Time" page shows (its screenshot is 7-time;
// 7b-time-tooltip with the pointer resting on the first bar).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "runstore/store.h"
#include "runstore/tests/run_builder.h"
#include "tests/support/case_name.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"
#include "tests/window/run_trace.h"
#include "tests/window/whole_program_run.h"

namespace qxwindowtest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// A server started for one case and stopped with it.
class Server {
 public:
  virtual ~Server() = default;
  virtual ServerUnderTest underTest() const = 0;
  // The names of the tables in the picked database, one a line.
  virtual std::string tables() const = 0;
};

// qxdb with the alias "Bench" in a temporary data directory; the window logs in with its own
// defaults.
class Qxdb : public Server {
 public:
  ServerUnderTest underTest() const override {
    return {"qxdb", qxdb_.port(), "", qxdb_.adminPassword(), {"Bench"}, "Bench", {}};
  }
  std::string tables() const override {
    const auto r =
        qxtestsupport::runProcess({qxtestsupport::qxsqlBinary(), "--host", "127.0.0.1", "--port",
                                   std::to_string(qxdb_.port()), "--user", "Administrator",
                                   "--alias", "Bench", "-c", "SELECT TABLE_NAME FROM #TABLES;"},
                                  {{"QX_PASSWORD", qxdb_.adminPassword()}});
    if (r.exitStatus != 0) throw std::runtime_error("qxsql failed listing the tables: " + r.err);
    return r.out.substr(r.out.find('\n') + 1);  // below the header line
  }

 private:
  qxtestsupport::QxdbServer qxdb_;
};

// A PostgreSQL cluster with the database "bench", owned by a role of its own, as the README
// tells an operator to set one up; that role's login is typed into the window. The role may
// connect to "bench" and "postgres", which the window lists in name order.
class PostgreSql : public Server {
 public:
  PostgreSql() {
    pg_.psql("CREATE ROLE " + std::string(kUser) + " LOGIN PASSWORD '" + kPassword + "'");
    pg_.psql("CREATE DATABASE bench OWNER " + std::string(kUser));
  }
  ServerUnderTest underTest() const override {
    return {"PostgreSQL", pg_.port(), kUser, kPassword, {"bench", "postgres"}, "bench", {}};
  }
  std::string tables() const override {
    return pg_.psql("SELECT tablename FROM pg_tables WHERE schemaname = 'public'", "bench");
  }

 private:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "Window-Pg-Pw-3";
  qxtestsupport::PgCluster pg_;
};

// A MariaDB server with the database "bench" and a user that may use it and see the process list,
// as the README tells an operator to set one up; that user's login is typed into the window,
// which lists the one database it may use.
class MariaDb : public Server {
 public:
  MariaDb() {
    db_.createDatabase("bench");
    db_.sql(std::string("CREATE USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword +
            "'; GRANT ALL ON bench.* TO '" + kUser + "'@'%'; GRANT PROCESS ON *.* TO '" + kUser +
            "'@'%'");
  }
  ServerUnderTest underTest() const override {
    return {"MariaDB", db_.port(), kUser, kPassword, {"bench"}, "bench", {}};
  }
  std::string tables() const override {
    return db_.sql("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'bench'");
  }

 private:
  static constexpr const char* kUser = "tester";
  static constexpr const char* kPassword = "Window-Maria-Pw-4";
  qxtestsupport::MariaDbServer db_;
};

struct WholeProgramCase {
  std::string name;
  std::string screenshotFolder;  // under the build folder's screenshots/
  std::function<std::unique_ptr<Server>()> start;
};

class WholeProgram : public ::testing::TestWithParam<WholeProgramCase> {};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "  " + line + "\n";
  return out;
}

TEST_P(WholeProgram, OperatorRunsTheTestThroughTheWindow) {
  std::unique_ptr<Server> started;
  try {
    started = GetParam().start();
  } catch (const std::exception& e) {
    FAIL() << "the server to measure did not start: " << e.what();
  }
  ServerUnderTest server = started->underTest();
  // A store of its own with one kept run of this kind of server, two levels, to compare with.
  const std::filesystem::path store =
      std::filesystem::temp_directory_path() /
      ("whole-program-runs-" + std::to_string(::getpid()) + ".sqlite");
  std::filesystem::remove(store);
  const std::string type = server.kind;  // the store names the kind as the window's list does
  qxruns::RunStore(store).save(
      qxrunstest::makeRun({{1, {1, 3, 0.5, 0}}, {2, {1.5, 4, 0.8, 1}}}, type));
  server.runStore = store;
  const std::filesystem::path screenshots =
      std::filesystem::path(QX_SCREENSHOT_DIR) / GetParam().screenshotFolder;

  const WholeProgramRun run = runWholeProgram(server, screenshots);
  std::cout << "screenshots of each state: " << screenshots.string() << "\n";

  ASSERT_EQ(run.failure, "") << run.diagnostics << "--- trace:\n" << run.trace;
  EXPECT_EQ(run.exitStatus, 0) << "qxtest's exit status after the close request\n"
                               << run.diagnostics;
  const std::vector<std::string> problems = cleanRunProblems(parseTrace(run.trace), kRunMaxClients);
  EXPECT_TRUE(problems.empty()) << joined(problems) << "--- trace:\n" << run.trace;
  // The fixed tables go when the window closes; each level's scratch tables when it ends.
  EXPECT_EQ(started->tables(), "") << "tables left in " << server.alias << " after the close";
  // The window kept its run, as it ended, beside the one it was compared with.
  const auto kept = qxruns::RunStore(store).list();
  const auto mine = kept.empty() ? std::nullopt : qxruns::RunStore(store).load(kept.front().id);
  std::filesystem::remove(store);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front().serverType, type);
  EXPECT_EQ(kept.front().clients, kRunMaxClients);
  EXPECT_EQ(kept.front().outcome, "completed");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->breakdown.size(), 8u);  // the four scripts of each of the two levels
  std::cout << "qxtest ran " << run.seconds << " s from its start to its exit\n";
}

INSTANTIATE_TEST_SUITE_P(
    EachKindOfServer, WholeProgram,
    ::testing::Values(WholeProgramCase{"qxdb", "whole-program",
                                       [] { return std::make_unique<Qxdb>(); }},
                      WholeProgramCase{"PostgreSQL", "whole-program-postgresql",
                                       [] { return std::make_unique<PostgreSql>(); }},
                      WholeProgramCase{"MariaDB", "whole-program-mariadb",
                                       [] { return std::make_unique<MariaDb>(); }}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxwindowtest
