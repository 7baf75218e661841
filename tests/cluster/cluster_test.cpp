// Tests on a real three-node Galera cluster, started once for the program: the cluster itself
// (every node Synced in one Primary cluster; a killed node leaves the others in quorum and can
// join again; stopping it leaves nothing running), what the tool reads of it at Connect, plans
// of qxbench and a run of the window spread over its nodes, a node killed mid-level, a node stopped
// mid-level (found by its own stall watch) and the quorum lost. The cases run in the order written,
// the quorum's loss and the stop last.
//
// The window is driven as an operator drives it (app/tests/window_input.h), on the offscreen
// platform; its run has the scripts' loops shortened as qxbench --work-divisor shortens them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/MainU.h"
#include "app/chart/chart_view.h"
#include "app/reporter/exception_reporter.h"
#include "app/tests/window_input.h"  // first: it sets how QtTest delivers mouse input
#include "app/widgets/number_edits.h"
#include "client/cluster_node.h"
#include "families/mariadb/mariadb_cluster.h"
#include "families/mariadb/mariadb_connection.h"
#include "loadtest/box_texts.h"
#include "runstore/report.h"
#include "runstore/store.h"
#include "tests/support/galera_cluster.h"
#include "tests/support/qxbench_process.h"

namespace {

using qxtestsupport::GaleraCluster;

class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cluster_) cluster_ = std::make_unique<GaleraCluster>();
  }
  static std::unique_ptr<GaleraCluster> cluster_;
};
std::unique_ptr<GaleraCluster> Cluster::cluster_;

TEST_F(Cluster, EveryNodeIsSyncedInOnePrimaryCluster) {
  ASSERT_EQ(cluster_->size(), 3);
  std::set<std::string> uuids;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < cluster_->size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    const auto s = cluster_->state(i);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.wsrepOn, "ON");
    EXPECT_EQ(s.status, "Primary");
    EXPECT_EQ(s.localState, "Synced");
    EXPECT_EQ(s.clusterSize, 3);
    EXPECT_TRUE(s.ready);
    uuids.insert(s.stateUuid);
    ports.insert(cluster_->port(i));
    EXPECT_LT(cluster_->port(i), 32768);
  }
  EXPECT_EQ(uuids.size(), 1u);
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(Cluster, WriteOnOneNodeIsReadOnTheOthers) {
  cluster_->sql(0,
                "CREATE TABLE bench.harness_probe (id INT PRIMARY KEY); "
                "INSERT INTO bench.harness_probe VALUES (7)");
  for (int i = 1; i < cluster_->size(); ++i)
    // A causal read: the node applies what the first replicated before it answers.
    EXPECT_EQ(
        cluster_->sql(i, "SET SESSION wsrep_sync_wait = 1; SELECT id FROM bench.harness_probe"),
        "7\n")
        << "node " << i + 1;
  cluster_->sql(2, "DROP TABLE bench.harness_probe");
}

// Node i as the tool finds it at Connect: its address, version and state, read over the
// family's connection with the tool's login.
qxclient::ClusterNode readNode(const GaleraCluster& cluster, int i) {
  qxclient::ConnectionSettings settings;
  settings.host = cluster.host();
  settings.port = cluster.port(i);
  settings.timeoutMs = 20000;
  settings.heartbeatMs = 2000;
  settings.lostConnectionMs = 10000;
  auto connection = qxmariadb::openMariaDbConnection(settings);
  connection->login(cluster.user(), cluster.password(), nullptr);
  qxclient::ClusterNode node{cluster.host() + ":" + std::to_string(cluster.port(i)),
                             connection->serverVersion(),
                             qxmariadb::readGaleraNode(*connection, 10000)};
  connection->close();
  return node;
}

std::vector<qxclient::ClusterNode> readNodes(const GaleraCluster& cluster) {
  std::vector<qxclient::ClusterNode> nodes;
  for (int i = 0; i < cluster.size(); ++i) nodes.push_back(readNode(cluster, i));
  return nodes;
}

TEST_F(Cluster, ConnectReadsEveryNodeReadyInOneCluster) {
  const auto nodes = readNodes(*cluster_);
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.address);
    EXPECT_TRUE(n.state.inCluster);
    EXPECT_TRUE(n.state.ready);
    EXPECT_EQ(n.state.clusterSize, 3);
    EXPECT_EQ(n.state.state, "Primary Synced");
    EXPECT_EQ(n.state.clusterId, nodes.front().state.clusterId);
    EXPECT_EQ(n.version.rfind("MariaDB ", 0), 0u) << n.version;
  }
  EXPECT_EQ(qxclient::clusterProblem(nodes), "");
}

// A node that may not carry work, made so by the database root on the second node and undone.
// A table walked by one case, not a parameterised suite: those run after every plain case, and
// the last plain case stops the cluster.
struct NotReadyCase {
  const char* name;
  const char* make;
  const char* undo;
  const char* problem;  // after "node <address of the second node> "
};

const NotReadyCase kNotReady[] = {
    {"Desynced", "SET GLOBAL wsrep_desync = ON", "SET GLOBAL wsrep_desync = OFF",
     "is not ready for work: its state is 'Primary Donor/Desynced'"},
    {"ReplicationOff", "SET GLOBAL wsrep_on = OFF", "SET GLOBAL wsrep_on = ON",
     "is not in a cluster, but node "},
};

TEST_F(Cluster, NodeNotReadyIsRefusedAtConnect) {
  for (const NotReadyCase& c : kNotReady) {
    SCOPED_TRACE(c.name);
    cluster_->sql(1, c.make);
    const auto nodes = readNodes(*cluster_);
    cluster_->sql(1, c.undo);
    const std::string problem = qxclient::clusterProblem(nodes);
    EXPECT_NE(problem.find("node " + nodes[1].address + " " + c.problem), std::string::npos)
        << problem;
    // Undone: ready again once the node has caught up (a desynced node passes through
    // Joined before it is Synced again).
    std::string again = qxclient::clusterProblem(readNodes(*cluster_));
    for (int i = 0; i < 100 && !again.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      again = qxclient::clusterProblem(readNodes(*cluster_));
    }
    EXPECT_EQ(again, "");
  }
}

// qxbench over nodes of the cluster: a short plan (the loops divided by `divisor`, the workers
// released 20 ms after their creation), its report in a file of the test's own.
std::vector<std::string> benchArgs(const std::string& nodes, int clients, int divisor,
                                   const std::string& reportFile) {
  return {"--server-type",
          "mariadb",
          "-h",
          nodes,
          "-U",
          "tester",
          "-c",
          std::to_string(clients),
          "--work-divisor",
          std::to_string(divisor),
          "--start-delay-ms",
          "20",
          "--report",
          reportFile,
          "bench"};
}

std::string reportFile(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string("qx-cluster-") + name + "-" + std::to_string(::getpid()) + ".json"))
      .string();
}

std::string readAndRemove(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  return text.str();
}

long questions(const GaleraCluster& cluster, int i) {
  return std::atol(cluster
                       .sql(i,
                            "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                            "WHERE VARIABLE_NAME = 'QUESTIONS'")
                       .c_str());
}

// The report's breakdown entry of script `test` at level `level`; null when it has none.
const qxruns::TimeBreakdown* breakdownOf(const qxruns::Run& run, int level, int test) {
  for (const auto& b : run.breakdown)
    if (b.clients == level && b.test == test) return &b;
  return nullptr;
}

double counter(const qxruns::TimeBreakdown& b, const std::string& name) {
  const auto it = b.counters.find(name);
  return it == b.counters.end() ? -1 : it->second;
}

// The sum of one script's results at one level (Locking's: its conflicts), and its workers'
// errors.
double levelSum(const qxruns::Run& run, int level, int test) {
  double sum = 0;
  for (const auto& r : run.records)
    if (r.Pass == level && r.Test == test) sum += static_cast<double>(r.Time);
  return sum;
}

// A plan to three over the three nodes: client k of a level on node k, every node in the kept
// cluster Synced and never lost, and the time breakdown sampled on each node for its workers.
TEST_F(Cluster, PlanToThreeRunsOneWorkerOnEachNodeAndKeepsTheCluster) {
  long before[3];
  for (int i = 0; i < 3; ++i) before[i] = questions(*cluster_, i);
  const std::string file = reportFile("plan3");
  qxbenchtest::Bench bench(benchArgs(cluster_->nodeList(), 3, 1000, file),
                           cluster_->password().c_str());
  EXPECT_EQ(bench.finish(), 0) << bench.output();
  const qxruns::Run run = qxruns::parseReport(readAndRemove(file));
  EXPECT_EQ(bench.output().find("[Errors]"), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("Cluster: size 3, 3 nodes given"), std::string::npos)
      << bench.output();
  EXPECT_EQ(run.cluster.size, 3);
  ASSERT_EQ(run.cluster.nodes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    const auto& n = run.cluster.nodes[static_cast<std::size_t>(i)];
    EXPECT_EQ(n.address, cluster_->host() + ":" + std::to_string(cluster_->port(i)));
    EXPECT_EQ(n.state, "Primary Synced");
    EXPECT_EQ(n.version.rfind("MariaDB ", 0), 0u) << n.version;
    EXPECT_EQ(n.lostUtc, "");
  }
  // Client 3 of level 3 ran on the third node, client 2 of levels 2 and 3 on the second: each
  // took its statements there (the tool's own session sends a handful at Connect).
  for (int i = 1; i < 3; ++i)
    EXPECT_GE(questions(*cluster_, i) - before[i], 100) << "node " << i + 1;
  // At level 3 each node's sampler saw its own worker (a script a thousandth as long may end
  // between two samples: over the level's four scripts), and the Galera counters come summed
  // over the nodes.
  double share[4] = {};
  for (int test = 1; test <= 4; ++test) {
    SCOPED_TRACE("L3 script " + std::to_string(test));
    const qxruns::TimeBreakdown* b = breakdownOf(run, 3, test);
    ASSERT_NE(b, nullptr);
    for (int i = 1; i <= 3; ++i)
      share[i] += std::max(0.0, counter(*b, "node " + std::to_string(i) + " worker time %"));
    EXPECT_GE(counter(*b, "certification failures"), 0);
    EXPECT_GE(counter(*b, "brute-force aborts"), 0);
    EXPECT_GE(counter(*b, "flow control paused ms"), 0);
  }
  for (int i = 1; i <= 3; ++i) EXPECT_GT(share[i], 0) << "node " << i << "\n" << bench.output();
  const qxruns::TimeBreakdown* one = breakdownOf(run, 1, 2);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(counter(*one, "node 1 worker time %"), 100);
}

// Locking at four clients over two nodes: the two writers on each node wait for each other on
// the gate row's lock; those on different nodes meet at commit, and the loser's certification
// failure is a conflict of the script's count, as the Galera counters say.
TEST_F(Cluster, LockingAtFourClientsOverTwoNodesCountsCertificationConflicts) {
  const std::string file = reportFile("locking");
  qxbenchtest::Bench bench(benchArgs(cluster_->nodeList(0, 2), 4, 1000, file),
                           cluster_->password().c_str());
  EXPECT_EQ(bench.finish(), 0) << bench.output();
  const qxruns::Run run = qxruns::parseReport(readAndRemove(file));
  EXPECT_EQ(bench.output().find("[Errors]"), std::string::npos) << bench.output();
  double conflicts = 0;
  double certification = 0;
  for (int level = 2; level <= 4; ++level) {
    conflicts += levelSum(run, level, 4);
    const qxruns::TimeBreakdown* b = breakdownOf(run, level, 4);
    ASSERT_NE(b, nullptr) << "level " << level;
    certification += counter(*b, "certification failures") + counter(*b, "brute-force aborts");
  }
  EXPECT_GT(conflicts, 0) << bench.output();
  EXPECT_GT(certification, 0) << bench.output();
}

// ---- The window over the cluster ---------------------------------------------------------------

// The application object of the window's cases, made once on the offscreen platform.
void ensureApplication() {
  static qxapp::ReportingApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "cluster_test";
    static char* argv[] = {name, nullptr};
    return new qxapp::ReportingApplication(argc, argv);
  }();
  (void)app;
}

// Handles the window's events until `done` holds, at most `bound`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QTest::qWait(20);
  }
  return true;
}

// The operator picks MariaDB, types the first node's port, the login and the other nodes,
// connects (Yes to the local-address warning). A node list that names the first node again is
// refused with the one connect box and a line on the Logs page; the list of the others connects,
// the alias is picked, and a run to two spreads its workers over the first two nodes (the Logs
// page notes the third idle): the Logs page and the kept run list every node, none lost, and the
// breakdown's source sampled each node for its own workers.
TEST_F(Cluster, WindowTakesTheOtherNodesAndRunsOverThem) {
  ensureApplication();
  QTemporaryDir storeDir;
  const QByteArray previousStore = qgetenv("QX_RUNS");
  const std::string store = storeDir.filePath(QStringLiteral("runs.sqlite")).toStdString();
  qputenv("QX_RUNS", QByteArray::fromStdString(store));
  qputenv("QX_PASSWORD", QByteArray::fromStdString(cluster_->password()));
  QStringList reports;
  const qxapp::ReportHandler previous =
      qxapp::setReportHandler([&reports](const qxapp::ExceptionReport& r) { reports << r.text; });
  qxapptest::BoxAnswerer boxes;
  {
    auto form = std::make_unique<TForm23>(nullptr, std::chrono::milliseconds(20));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // qxdb's servers form no clusters: its window is as it always was.
    EXPECT_FALSE(form->OtherNodes->isVisible());
    EXPECT_FALSE(form->LabelOtherNodes->isVisible());
    qxapptest::click(form->ServerTypeBox);
    ASSERT_TRUE(
        waitFor([&] { return form->ServerTypeBox->view()->isVisible(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(qxapptest::clickListEntry(
        form->ServerTypeBox, form->ServerTypeBox->findText(QStringLiteral("MariaDB"))));
    EXPECT_TRUE(form->OtherNodes->isVisible());
    EXPECT_EQ(form->LabelOtherNodes->text(), QStringLiteral("Other nodes"));
    // In the strip between the pages and the chart, clear of every other control.
    const QWidget* neighbours[] = {form->cxPageControl1, form->Chart, form->TlsButton,
                                   form->CompareBox};
    for (const QWidget* other : neighbours)
      EXPECT_FALSE(form->OtherNodes->geometry().intersects(other->geometry()))
          << other->objectName().toStdString();
    qxapptest::typeInto(form->ServerPort, QString::number(cluster_->port(0)));
    qxapptest::typeInto(form->Username, QString::fromStdString(cluster_->user()));
    const QString first = QStringLiteral("127.0.0.1:%1").arg(cluster_->port(0));
    const QString others = QString::fromStdString(cluster_->nodeList(1, 2));

    boxes.answers = {qxapptest::Answer::kYes};
    qxapptest::typeInto(form->OtherNodes, others + QStringLiteral(",") + first);
    qxapptest::click(form->Button1);
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.last().toStdString(),
              QString::fromLatin1(qxloadtest::boxes::kConnectFailed.text)
                  .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
                  .toStdString());
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Memo1->toPlainText().contains(QStringLiteral("given twice")))
        << form->Memo1->toPlainText().toStdString();

    boxes.answers = {qxapptest::Answer::kYes};
    qxapptest::typeInto(form->OtherNodes, others);
    qxapptest::click(form->Button1);
    ASSERT_FALSE(form->Button1->isEnabled()) << boxes.texts().join('|').toStdString();
    const int row = form->ComboBox1->findText(QString::fromStdString(cluster_->database()));
    ASSERT_GE(row, 0);
    qxapptest::openList(form->ComboBox1);
    ASSERT_TRUE(qxapptest::clickListEntry(form->ComboBox1, row));
    ASSERT_TRUE(waitFor([&] { return form->Test1->isEnabled() || boxes.seen.size() > 3; },
                        std::chrono::seconds(10)))
        << boxes.texts().join('|').toStdString();
    ASSERT_TRUE(form->Test1->isEnabled()) << boxes.last().toStdString();

    form->driver().setWorkDivisor(1000);
    qxapptest::typeInto(form->AdvSpinEdit1->findChild<QLineEdit*>(), QStringLiteral("2"));
    boxes.answers = {qxapptest::Answer::kYes};
    qxapptest::click(form->Test1);
    EXPECT_TRUE(reports.isEmpty()) << reports.join('\n').toStdString();
    EXPECT_TRUE(form->errormemo->toPlainText().isEmpty())
        << form->errormemo->toPlainText().toStdString();
    EXPECT_TRUE(form->MemoScores->toPlainText().contains(QStringLiteral("Clients: 2. Score : ")))
        << form->MemoScores->toPlainText().toStdString();
    const QString logs = form->Memo1->toPlainText();
    EXPECT_TRUE(
        logs.contains(QStringLiteral("Note: 3 nodes for at most 2 clients: the last 1 get "
                                     "no worker")))
        << logs.toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("Cluster: size 3, 3 nodes given")))
        << logs.toStdString();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(
          logs.contains(QStringLiteral("  Node 127.0.0.1:%1: MariaDB ").arg(cluster_->port(i))))
          << logs.toStdString();
    EXPECT_FALSE(logs.contains(QStringLiteral("lost at"))) << logs.toStdString();

    const auto kept = qxruns::RunStore(store).list();
    ASSERT_EQ(kept.size(), 1u);
    const auto run = qxruns::RunStore(store).load(kept.front().id);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->outcome, "completed");
    EXPECT_EQ(run->cluster.size, 3);
    ASSERT_EQ(run->cluster.nodes.size(), 3u);
    for (const auto& n : run->cluster.nodes) EXPECT_EQ(n.lostUtc, "") << n.address;
    // At level 2 client k ran on node k: the third node served no worker.
    for (int i = 1; i <= 3; ++i) {
      double share = 0;
      for (int test = 1; test <= 4; ++test)
        if (const qxruns::TimeBreakdown* b = breakdownOf(*run, 2, test))
          share += std::max(0.0, counter(*b, "node " + std::to_string(i) + " worker time %"));
      if (i < 3)
        EXPECT_GT(share, 0) << "node " << i;
      else
        EXPECT_EQ(share, 0);
    }
    qxapptest::closeByWindowSystem(*form);
  }
  qxapp::setReportHandler(previous);
  qputenv("QX_RUNS", previousStore);
  // Closing dropped the tool's tables on the first node, and so on every node (a causal
  // read: the third node applies the drops before it answers).
  EXPECT_EQ(cluster_->sql(2,
                          "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM "
                          "information_schema.TABLES WHERE TABLE_SCHEMA = 'bench'"),
            "0\n");
}

TEST_F(Cluster, NodeKilledMidLevelEndsItsWorkerAndIsKeptLost) {
  const std::string file = reportFile("killed");
  qxbenchtest::Bench bench(benchArgs(cluster_->nodeList(), 2, 100, file),
                           cluster_->password().c_str());
  // Client 2 of level 2's Disk Write is on the second node: killed as it is created.
  ASSERT_TRUE(bench.waitFor("Total Clients=2, Test=2, This Client=2 - Application"))
      << bench.output();
  const auto killedAt = std::chrono::steady_clock::now();
  cluster_->kill9(1);
  EXPECT_EQ(bench.finish(), 3) << bench.output();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(60));
  const std::string report = readAndRemove(file);
  EXPECT_NE(bench.output().find("[Errors] Total Clients=2, Test=2, This Client=2"),
            std::string::npos)
      << bench.output();
  EXPECT_EQ(bench.output().find("[Errors] Total Clients=2, Test=2, This Client=1"),
            std::string::npos)
      << bench.output();
  const std::string lostNode =
      "Node " + cluster_->host() + ":" + std::to_string(cluster_->port(1)) + ": ";
  const auto line = bench.output().find(lostNode);
  ASSERT_NE(line, std::string::npos) << bench.output();
  EXPECT_NE(bench.output().substr(line, bench.output().find('\n', line) - line).find("lost at "),
            std::string::npos)
      << bench.output();
  std::size_t lost = 0;
  for (std::size_t at = 0; (at = report.find("\"lost_utc\": \"", at)) != std::string::npos; ++at)
    ++lost;
  EXPECT_EQ(lost, 1u) << report;
  cluster_->restart(1);
  ASSERT_TRUE(cluster_->waitClusterSize(3));
}

// A node that stops answering while its host still answers TCP is found by its own stall watch:
// the worker it serves ends saying so, the plan stops with exit 3 naming the stall; the worker on
// the first node is not abandoned.
TEST_F(Cluster, NodeStoppedMidLevelIsFoundByItsStallWatch) {
  const std::string file = reportFile("stopped");
  std::vector<std::string> args = benchArgs(cluster_->nodeList(), 2, 10, file);
  args.insert(args.end() - 1, {"--stall-timeout", "3"});
  qxbenchtest::Bench bench(args, cluster_->password().c_str());
  // Client 2 of level 2's Disk Write is on the second node: stopped once it runs.
  ASSERT_TRUE(bench.waitFor("Total Clients=2, Test=2, This Client=2 - Application"))
      << bench.output();
  ASSERT_TRUE(bench.waitFor("All Started\n", bench.output().find("Test=2, This Client=2 - ")))
      << bench.output();
  cluster_->pause(1);
  EXPECT_EQ(bench.finish(), 3) << bench.output();
  cluster_->resume(1);
  readAndRemove(file);
  EXPECT_NE(bench.output().find("qxbench: the server stopped answering: no answer for "),
            std::string::npos)
      << bench.output();
  EXPECT_NE(bench.output().find("[Errors] Total Clients=2, Test=2, This Client=2: The server "
                                "stopped answering: no answer for "),
            std::string::npos)
      << bench.output();
  EXPECT_EQ(bench.output().find("[Errors] Total Clients=2, Test=2, This Client=1: The server "
                                "stopped answering"),
            std::string::npos)
      << bench.output();
  ASSERT_TRUE(cluster_->waitClusterSize(3, 120000));
}

TEST_F(Cluster, KilledNodeLeavesTheOthersInQuorumAndJoinsAgain) {
  cluster_->kill9(2);
  EXPECT_FALSE(cluster_->running(2));
  EXPECT_FALSE(cluster_->state(2).answers);
  ASSERT_TRUE(cluster_->waitClusterSize(2));
  for (int i = 0; i < 2; ++i) {
    const auto s = cluster_->state(i);
    EXPECT_EQ(s.status, "Primary") << "node " << i + 1;
    EXPECT_EQ(s.localState, "Synced") << "node " << i + 1;
  }
  cluster_->restart(2);
  ASSERT_TRUE(cluster_->waitClusterSize(3));
  EXPECT_EQ(cluster_->state(2).localState, "Synced");
}

// Two of three nodes killed while the one client's Disk Write runs on the first: the first is
// left without quorum and its worker ends with an error, never a hang; the kept run marks every
// node lost (the first when it stopped being ready) and names the quorum lost. The cluster is
// left so: the stop comes next.
TEST_F(Cluster, QuorumLostEndsTheWorkerWithAnErrorAndIsNamed) {
  const std::string file = reportFile("quorum");
  qxbenchtest::Bench bench(benchArgs(cluster_->nodeList(), 1, 20, file),
                           cluster_->password().c_str());
  ASSERT_TRUE(bench.waitFor("Total Clients=1, Test=2, This Client=1 - Application"))
      << bench.output();
  const auto killedAt = std::chrono::steady_clock::now();
  cluster_->kill9(1);
  cluster_->kill9(2);
  EXPECT_EQ(bench.finish(), 3) << bench.output();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(60));
  const qxruns::Run run = qxruns::parseReport(readAndRemove(file));
  EXPECT_NE(bench.output().find("[Errors] Total Clients=1, Test=2, This Client=1: "),
            std::string::npos)
      << bench.output();
  EXPECT_EQ(run.outcome, "stopped_on_errors");
  ASSERT_EQ(run.cluster.nodes.size(), 3u);
  for (const auto& n : run.cluster.nodes) EXPECT_NE(n.lostUtc, "") << n.address;
  EXPECT_NE(bench.output().find("  Quorum lost at "), std::string::npos) << bench.output();
  EXPECT_EQ(cluster_->state(0).status, "non-Primary");
}

TEST_F(Cluster, StoppedWithNothingLeftRunning) {
  ASSERT_FALSE(cluster_->processesLeft().empty());  // the servers name the folder
  cluster_->stop();
  for (int i = 0; i < cluster_->size(); ++i) EXPECT_FALSE(cluster_->running(i));
  EXPECT_TRUE(cluster_->processesLeft().empty());
  cluster_.reset();
}

}  // namespace
