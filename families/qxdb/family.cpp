// The qxdb family's answers. Its error codes are the tool's own: qxdb raises them.
#include "families/qxdb/family.h"

#include <charconv>

#include "client/client_errors.h"
#include "families/qxdb/breakdown_source.h"
#include "families/qxdb/catalogue_qxdb.h"

namespace qxfamilies::qxdb {
namespace {

// Answers the ServerFamily questions for qxdb: names and port are constants, while connections,
// scripts, statements and the breakdown source come from this namespace's own functions and data.
// The object holds no state of its own. One instance, made on the first family() call, therefore
// serves callers on different threads.
class QxdbFamily final : public ServerFamily {
 public:
  std::string_view displayName() const override { return "qxdb"; }
  std::string_view commandLineName() const override { return "qxdb"; }
  std::string_view storedName() const override { return "qxdb"; }
  std::uint16_t defaultPort() const override { return 16000; }

  std::shared_ptr<qxclient::Connection> openConnection(
      const qxclient::ConnectionSettings& settings) const override {
    return qxdb::openConnection(settings);
  }

  const std::vector<qxscripts::Script>& scripts() const override { return SQLStrings(); }
  qxscripts::FixedTableSql fixedTables() const override {
    // Filled by position: swapping two texts would still compile.
    return {kQuery2Sql, kQuery1Sql, kCloseDownSql, kListTablesSql};
  }

  int errorCode(std::string_view serverCode) const override {
    int code = 0;
    const auto [end, ec] =
        std::from_chars(serverCode.data(), serverCode.data() + serverCode.size(), code);
    // The whole text must be one positive int: "10036" gives 10036, while "", "12x", "-5" and a
    // number too large for int give kServerError.
    if (ec != std::errc() || end != serverCode.data() + serverCode.size() || code <= 0)
      return qxclient::err::kServerError;
    return code;
  }

  std::unique_ptr<qxbreakdown::Source> breakdownSource(
      const BreakdownTarget& target) const override {
    return accountsSource(*target.pool);
  }
};

}  // namespace

const ServerFamily& family() {
  static const QxdbFamily instance;
  return instance;
}

}  // namespace qxfamilies::qxdb
