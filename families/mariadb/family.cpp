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

// The samplers as the recorder's source: one for a server, one per node on a cluster, each for
// the workers its node serves; their samples and counters add up, and on a cluster each node's
// share of the samples is kept as the counter "node <i> worker time %" (i: the node's place in
// the run's node list, from 1). MariaDB's status counters are current at once: they are read
// when the script ends, and nothing is left to settle.
class SamplerSource final : public qxbreakdown::Source {
 public:
  SamplerSource(const std::vector<qxmariadb::MariaDbTarget>& targets,
                std::chrono::milliseconds period) {
    for (const auto& t : targets)
      samplers_.push_back(std::make_unique<qxmariadb::MariaDbSampler>(t, period));
  }
  void begin(int level, int test) override {
    for (auto& s : samplers_) s->begin(level, test);
  }
  void end(qxbreakdown::ScriptBreakdown& b, std::uint64_t,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    using qxbreakdown::TimeClass;
    std::vector<std::int64_t> samples;
    for (auto& s : samplers_) {
      const std::int64_t before = b.samples;
      s->end(b, workers);
      samples.push_back(b.samples - before);
    }
    // A process-list row shows no lightweight lock; a cluster's certification wait is
    // IPC/Timeout, shown only where a worker waited so (a single server never does).
    b.reportable = {TimeClass::kCpu, TimeClass::kIo, TimeClass::kLock};
    if (b.amount[static_cast<std::size_t>(TimeClass::kIpcTimeout)] > 0)
      b.reportable.push_back(TimeClass::kIpcTimeout);
    b.reportable.insert(b.reportable.end(), {TimeClass::kClient, TimeClass::kOther});
    if (samplers_.size() < 2 || b.samples <= 0) return;
    for (std::size_t i = 0; i < samples.size(); ++i)
      b.counters["node " + std::to_string(i + 1) + " worker time %"] =
          100.0 * static_cast<double>(samples[i]) / static_cast<double>(b.samples);
  }
  void abandon() override {
    for (auto& s : samplers_) s->abandon();
  }

 private:
  std::vector<std::unique_ptr<qxmariadb::MariaDbSampler>> samplers_;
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
    if (target.nodes.size() < 2)
      return std::make_unique<SamplerSource>(std::vector{t}, target.period);
    std::vector<qxmariadb::MariaDbTarget> perNode;
    for (std::size_t i = 0; i < target.nodes.size(); ++i) {
      qxmariadb::MariaDbTarget n = t;
      n.host = target.nodes[i].host;
      n.port = target.nodes[i].port;
      n.node = qxclient::nodeAddress(target.nodes[i]);
      n.serves = [route = target.route, count = target.nodes.size(), i](int client) {
        return qxclient::nodeFor(route, count, client) == i;
      };
      perNode.push_back(std::move(n));
    }
    return std::make_unique<SamplerSource>(perNode, target.period);
  }
};

}  // namespace

const ServerFamily& family() {
  static const MariaDbFamily instance;
  return instance;
}

}  // namespace qxfamilies::mariadb
