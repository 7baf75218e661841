// The PostgreSQL family's answers: libpq connections, PL/pgSQL texts, the SQLSTATE map and the
// pg_stat_activity sampler as the breakdown's source.
#include "families/postgresql/family.h"

#include <thread>

#include "families/postgresql/catalogue_pg.h"
#include "families/postgresql/pg_connection.h"
#include "families/postgresql/pg_errors.h"
#include "families/postgresql/pg_sampler.h"

namespace qxfamilies::postgresql {
namespace {

// The sampler as the recorder's source; the counters of a script are read once the server has
// published them (kStatsSettle after its end).
class SamplerSource final : public qxbreakdown::Source {
 public:
  SamplerSource(qxbreakdown::PgTarget target, std::chrono::milliseconds period)
      : sampler_(std::move(target), period) {}
  void begin(int level, int test) override { sampler_.begin(level, test); }
  void end(qxbreakdown::ScriptBreakdown& b, std::uint64_t,
           const std::vector<qxloadtest::WorkerSpan>& workers) override {
    b.reportable = {};  // a sample may fall in any class
    sampler_.end(b, workers);
  }
  void settle(qxbreakdown::ScriptBreakdown& b,
              std::chrono::steady_clock::duration sinceEnd) override {
    if (sinceEnd < qxbreakdown::kStatsSettle)
      std::this_thread::sleep_for(qxbreakdown::kStatsSettle - sinceEnd);
    sampler_.settle(b);
  }
  void abandon() override { sampler_.abandon(); }

 private:
  qxbreakdown::PgSampler sampler_;
};

class PostgresFamily final : public ServerFamily {
 public:
  std::string_view displayName() const override { return "PostgreSQL"; }
  std::string_view commandLineName() const override { return "postgresql"; }
  std::string_view storedName() const override { return "PostgreSQL"; }
  std::uint16_t defaultPort() const override { return 5432; }

  std::shared_ptr<qxclient::Connection> openConnection(
      const qxclient::ConnectionSettings& settings) const override {
    return qxclient::openPgConnection(settings);
  }

  const std::vector<qxscripts::Script>& scripts() const override { return SQLStrings(); }
  qxscripts::FixedTableSql fixedTables() const override {
    return {kQuery2Sql, kQuery1Sql, kCloseDownSql, kListTablesSql};
  }

  int errorCode(std::string_view serverCode) const override {
    return qxclient::pgErrorCode(serverCode);
  }

  std::unique_ptr<qxbreakdown::Source> breakdownSource(
      const BreakdownTarget& target) const override {
    return std::make_unique<SamplerSource>(
        qxbreakdown::PgTarget{target.host, target.port, target.user, target.password, target.alias,
                              target.tls},
        target.period);
  }
};

}  // namespace

const ServerFamily& family() {
  static const PostgresFamily instance;
  return instance;
}

}  // namespace qxfamilies::postgresql
