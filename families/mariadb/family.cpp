// The MariaDB family's answers: Connector/C connections, compound-statement texts, the error
// number map and the process-list sampler as the breakdown's source.
#include "families/mariadb/family.h"

#include <charconv>

#include "families/mariadb/mariadb_cluster.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_errors.h"
#include "families/mariadb/mariadb_sampler.h"
#include "families/mariadb/mariadb_scripts.h"

namespace qxfamilies::mariadb {
namespace {

// The sampler as the recorder's source. MariaDB's status counters are current at once: they are
// read when the script ends, and nothing is left to settle.
class SamplerSource final : public qxbreakdown::Source {
 public:
  SamplerSource(qxmariadb::MariaDbTarget target, std::chrono::milliseconds period)
      : sampler_(std::move(target), period) {}
  void begin(int level, int test) override { sampler_.begin(level, test); }
  void end(qxbreakdown::ScriptBreakdown& b, std::uint64_t,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    using qxbreakdown::TimeClass;
    sampler_.end(b, workers);
    // A process-list row shows no lightweight lock; a cluster's certification wait is
    // IPC/Timeout, shown only where a worker waited so (a single server never does).
    b.reportable = {TimeClass::kCpu, TimeClass::kIo, TimeClass::kLock};
    if (b.amount[static_cast<std::size_t>(TimeClass::kIpcTimeout)] > 0)
      b.reportable.push_back(TimeClass::kIpcTimeout);
    b.reportable.insert(b.reportable.end(), {TimeClass::kClient, TimeClass::kOther});
  }
  void abandon() override { sampler_.abandon(); }

 private:
  qxmariadb::MariaDbSampler sampler_;
};

class MariaDbFamily final : public ServerFamily {
 public:
  std::string_view displayName() const override { return "MariaDB"; }
  std::string_view commandLineName() const override { return "mariadb"; }
  std::string_view storedName() const override { return "MariaDB"; }
  std::uint16_t defaultPort() const override { return 3306; }

  std::shared_ptr<qxclient::Connection> openConnection(
      const qxclient::ConnectionSettings& settings) const override {
    return qxmariadb::openMariaDbConnection(settings);
  }

  const std::vector<qxscripts::Script>& scripts() const override {
    return qxmariadb::mariaDbScripts();
  }
  qxscripts::FixedTableSql fixedTables() const override { return qxmariadb::mariaDbFixedTables(); }

  // `serverCode`: MariaDB's error number, as text ("1205").
  int errorCode(std::string_view serverCode) const override {
    unsigned number = 0;
    const auto [end, ec] =
        std::from_chars(serverCode.data(), serverCode.data() + serverCode.size(), number);
    if (ec != std::errc() || end != serverCode.data() + serverCode.size())
      return qxmariadb::kMariaDbServerError;
    return qxmariadb::mariaDbErrorCode(number);
  }

  // A Galera cluster's nodes: their wsrep state, read in a statement bounded by 10 s.
  bool clusters() const override { return true; }
  qxclient::ClusterNodeState clusterNode(qxclient::Connection& connection) const override {
    return qxmariadb::readGaleraNode(connection, 10000);
  }

  std::unique_ptr<qxbreakdown::Source> breakdownSource(
      const BreakdownTarget& target) const override {
    qxmariadb::MariaDbTarget t;
    t.host = target.host;
    t.port = target.port;
    t.user = target.user;
    t.password = target.password;
    t.database = target.alias;
    t.tls = target.tls;
    return std::make_unique<SamplerSource>(std::move(t), target.period);
  }
};

}  // namespace

const ServerFamily& family() {
  static const MariaDbFamily instance;
  return instance;
}

}  // namespace qxfamilies::mariadb
