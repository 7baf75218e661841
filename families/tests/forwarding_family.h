// Test support: a server family that answers everything as another family (qxdb's unless told),
// for tests that change one answer by overriding it. Stateless; any thread.
#pragma once

#include "families/registry.h"
#include "families/server_family.h"

namespace qxfamilies {

// Hands each virtual call to one wrapped family, so a subclass overrides just the answer a test
// changes. The wrapped object knows nothing of the wrapper: a subclass's errorCode() is not
// consulted by calls that base_ makes on itself.
class ForwardingFamily : public ServerFamily {
 public:
  // Keeps a reference, not a copy: `base` must outlive this object, so pass no temporary.
  explicit ForwardingFamily(const ServerFamily& base = defaultFamily()) : base_(base) {}

  std::string_view displayName() const override { return base_.displayName(); }
  std::string_view commandLineName() const override { return base_.commandLineName(); }
  std::string_view storedName() const override { return base_.storedName(); }
  std::uint16_t defaultPort() const override { return base_.defaultPort(); }
  std::shared_ptr<qxclient::Connection> openConnection(
      const qxclient::ConnectionSettings& settings) const override {
    return base_.openConnection(settings);
  }
  const std::vector<qxscripts::Script>& scripts() const override { return base_.scripts(); }
  qxscripts::FixedTableSql fixedTables() const override { return base_.fixedTables(); }
  int errorCode(std::string_view code) const override { return base_.errorCode(code); }
  // Not pure in ServerFamily: without this override a clustering base would be reported as false,
  // the inherited default.
  bool clusters() const override { return base_.clusters(); }
  qxclient::ClusterNodeState clusterNode(qxclient::Connection& connection) const override {
    return base_.clusterNode(connection);
  }
  std::string serverVersion(qxclient::Connection& connection) const override {
    return base_.serverVersion(connection);
  }
  std::unique_ptr<qxbreakdown::Source> breakdownSource(
      const BreakdownTarget& target) const override {
    return base_.breakdownSource(target);
  }

 protected:
  // Lets an override start from the wrapped family's answer and alter part of it.
  const ServerFamily& base() const { return base_; }

 private:
  const ServerFamily& base_;
};

}  // namespace qxfamilies
