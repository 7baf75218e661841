// qxdb gives back the disk it takes: a whole plan through qxbench leaves none of its workers'
// tables behind, nor does a plan that stops early (worker errors, Ctrl-C, a full disk) or is
// killed (the next alias step drops what it left, and only that); and a full disk fails the
// statement that meets it, gives back what that statement wrote, keeps every table readable, and
// lets work go on once there is room again, without a restart and with every committed row kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "serverlink/components.h"
#include "tests/support/case_name.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/system/system_clients.h"

namespace qxsystest {
namespace {

namespace fs = std::filesystem;
using qxtestsupport::QxdbServer;

std::uintmax_t folderBytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

TEST(DiskSpace, PlanToThreeClientsLeavesNoTableOfItsWorkers) {
  QxdbServer qxdb;
  const std::uintmax_t before = folderBytes(qxdb.dataDir());
  qxbenchtest::Bench bench({"-h", "127.0.0.1", "-p", std::to_string(qxdb.port()), "-U", kAdmin,
                            "-c", "3", "--start-delay-ms", "20", "Bench"},
                           qxdb.adminPassword().c_str());
  ASSERT_EQ(bench.finish(), 0) << bench.output();
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(qxdb.dataDir() / "db" / "Bench.tables", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("speedtest") && name.find('_') != std::string::npos) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_LE(folderBytes(qxdb.dataDir()), before + (1u << 20));
}

// A tmpfs of its own, mounted for the test (it needs the right to mount) and detached after.
class SmallDisk {
 public:
  explicit SmallDisk(const char* size) {
    std::string tmpl = (fs::temp_directory_path() / "qxdb-small-disk.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      reason_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      reason_ = "cannot mount a small tmpfs here (" + std::string(std::strerror(errno)) +
                "): the full-disk case needs the right to mount";
    else
      mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(dir_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const fs::path& path() const { return dir_; }
  std::int64_t freeBytes() const {
    struct statvfs st {};
    ::statvfs(dir_.c_str(), &st);
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }
  // A file that takes all the free space but `leave` bytes; removed by remove().
  void fill(std::int64_t leave) {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::int64_t take = freeBytes() - leave;
    if (take > 0) {
      struct stat st {};
      ::fstat(fd, &st);
      EXPECT_EQ(::posix_fallocate(fd, st.st_size, take), 0);
    }
    ::close(fd);
  }
  void removeFiller() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string reason_;
};

std::string insertLoop(const std::string& tag, int rows) {
  return "DECLARE I INTEGER; SET I = 0;\r\nWHILE I < " + std::to_string(rows) +
         " do\r\n  INSERT INTO Kept (Tag, N, Pad) VALUES ('" + tag + "', I, '" +
         std::string(200, 'x') + "');\r\n  SET I = I + 1;\r\nEND WHILE;";
}

// The error text of what `f` throws; empty when it throws nothing.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::size_t countTag(ClientChain& c, const std::string& tag) {
  return c.run("SELECT N FROM Kept WHERE Tag = '" + tag + "';").rows.size();
}

TEST(DiskSpace, FullDiskIsSurvivedWithoutARestartAndWithEveryCommittedRow) {
  SmallDisk disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  qxtestsupport::QxdbOptions options;
  options.dataParent = disk.path();
  QxdbServer qxdb(options);
  ClientChain c(qxdb.port(), qxdb.adminPassword());
  c.run(
      "CREATE TABLE Kept (ID AUTOINC NOT NULL PRIMARY KEY, Tag VARCHAR(10), N INTEGER, "
      "Pad VARCHAR(200));");
  c.run(insertLoop("before", 200));  // each INSERT commits on its own

  // A transaction that needs about three times the room left fails on the full disk, and what
  // it wrote is given back.
  disk.fill(1 << 20);
  const std::int64_t roomBefore = disk.freeBytes();
  c.database.startTransaction();
  std::string error = failure([&] {
    c.run(insertLoop("rolled", 15000));
    c.database.commit();
  });
  EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
  (void)failure([&] { c.database.rollback(); });  // the failed commit may have ended it already
  EXPECT_GE(disk.freeBytes(), roomBefore - (64 << 10));

  // Statements that commit one by one until the disk is full: the rows committed before the
  // failure are a gap-free prefix of the loop.
  error = failure([&] { c.run(insertLoop("one-by-one", 100000)); });
  EXPECT_NE(error.find("database or disk is full"), std::string::npos) << error;
  std::vector<std::int64_t> numbers;
  for (const auto& row : c.run("SELECT N FROM Kept WHERE Tag = 'one-by-one';").rows)
    numbers.push_back(std::get<std::int64_t>(row.at(0).storage()));
  std::sort(numbers.begin(), numbers.end());
  const std::size_t committed = numbers.size();
  EXPECT_GT(committed, 0u);
  for (std::size_t i = 0; i < committed; ++i) ASSERT_EQ(numbers[i], static_cast<std::int64_t>(i));

  // To the last byte full: a new session still logs in and reads every table.
  disk.fill(0);
  {
    ClientChain reader(qxdb.port(), qxdb.adminPassword());
    EXPECT_EQ(countTag(reader, "before"), 200u);
  }

  // Room again: work goes on in the same server, and nothing committed was lost.
  disk.removeFiller();
  c.run(insertLoop("after", 50));
  EXPECT_EQ(countTag(c, "before"), 200u);
  EXPECT_EQ(countTag(c, "rolled"), 0u);
  EXPECT_EQ(countTag(c, "one-by-one"), committed);
  EXPECT_EQ(countTag(c, "after"), 50u);
}

// ---- A plan that stops early leaves no worker table ----

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// The Logs line of client `p` of script `r` at level `q`, as qxbench prints it.
std::string frozenLine(int q, int r, int p) {
  return "Total Clients=" + std::to_string(q) + ", Test=" + std::to_string(r) +
         ", This Client=" + std::to_string(p) + " - Application will be frozen";
}

// The alias's tables whose names have the workers' form, in lower case.
std::vector<std::string> workerTables(ClientChain& c) {
  std::vector<std::string> out;
  for (const auto& row : c.run("SELECT TABLE_NAME FROM #TABLES;").rows) {
    std::string name = std::get<std::string>(row.at(0).storage());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (name.starts_with("speedtest") && name.find('_') != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What happens to the plan at level 2, once script 3's first client is planned (its table and
// its neighbour's exist by then, made by script 2).
enum class Strike {
  kDropItsTable,  // someone drops speedtest2_1: that worker fails and the plan stops on errors
  kInterrupt,     // Ctrl-C: the plan stops at its next abort check
  kKill,          // kill -9: nothing of qxbench runs any more; the next alias step cleans up
  kNone,          // the plan meets a full disk on its own (a 30 MB file system)
};

struct StopCase {
  const char* name;
  Strike strike;
  int status;  // qxbench's exit status
};

class StoppedPlan : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedPlan, LeavesNoWorkerTableOnceTheNextAliasStepHasRun) {
  const StopCase& c = GetParam();
  std::optional<SmallDisk> disk;
  qxtestsupport::QxdbOptions options;
  if (c.strike == Strike::kNone) {
    disk.emplace("30m");
    if (!disk->mounted()) GTEST_SKIP() << disk->reason();
    options.dataParent = disk->path();
  }
  QxdbServer qxdb(options);
  ClientChain c2(qxdb.port(), qxdb.adminPassword());
  const std::vector<std::string> args{"-h",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(qxdb.port()),
                                      "-U",
                                      kAdmin,
                                      "--no-breakdown",
                                      "--start-delay-ms",
                                      "1500"};
  std::optional<qxbenchtest::Bench> bench;
  std::vector<std::string> plan = args;
  plan.insert(plan.end(), {"-c", "2", "Bench"});
  bench.emplace(plan, qxdb.adminPassword().c_str());
  if (c.strike != Strike::kNone) {
    ASSERT_TRUE(bench->waitFor(frozenLine(2, 3, 1))) << bench->output();
    switch (c.strike) {
      case Strike::kDropItsTable:
        c2.database.deleteTable("speedtest2_1");
        break;
      case Strike::kInterrupt:
        bench->interrupt();
        break;
      case Strike::kKill:
        EXPECT_EQ(workerTables(c2), (std::vector<std::string>{"speedtest2_1", "speedtest2_2"}));
        bench.reset();  // SIGKILL
        break;
      case Strike::kNone:
        break;
    }
  }
  if (bench) {
    EXPECT_EQ(bench->finish(), c.status) << bench->output();
    if (c.strike == Strike::kNone) {
      EXPECT_NE(bench->output().find("disk is full"), std::string::npos) << bench->output();
    }
    EXPECT_EQ(workerTables(c2), std::vector<std::string>{}) << bench->output();
  }

  // Tables that only resemble the workers' are someone else's: the alias step leaves them.
  const std::vector<std::string> foreign{"speedtest2_3", "speedtest02_1", "myspeedtest1_1",
                                         "speedtest1_1_old"};
  for (const std::string& name : foreign) c2.run("CREATE TABLE " + name + " (ID INTEGER);");
  if (c.strike == Strike::kNone) {
    // The next plan, to one client, completes with no file deleted by hand.
    plan = args;
    plan.insert(plan.end(), {"-c", "1", "Bench"});
    qxbenchtest::Bench next(plan, qxdb.adminPassword().c_str());
    EXPECT_EQ(next.finish(), 0) << next.output();
  } else {
    qxserverlink::Components tool;
    qxserverlink::ConnectSettings settings;
    settings.port = qxdb.port();
    settings.password = qxdb.adminPassword();
    tool.connect(settings);
    tool.prepareAlias("Bench");
    tool.closeDown();
  }
  std::vector<std::string> expected = foreign;
  expected.erase(expected.begin() + 2);  // myspeedtest1_1: not of the form the check lists
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(workerTables(c2), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StoppedPlan,
                         ::testing::Values(StopCase{"WorkerErrors", Strike::kDropItsTable, 3},
                                           StopCase{"CtrlC", Strike::kInterrupt, 1},
                                           StopCase{"KilledThenTheNextAliasStep", Strike::kKill, 0},
                                           StopCase{"FullDiskThenThePlanToOneClient", Strike::kNone,
                                                    3}),
                         qxtestsupport::CaseName());

}  // namespace
}  // namespace qxsystest
