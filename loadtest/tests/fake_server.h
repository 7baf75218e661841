// A server port for tests of the driver's order: the workers take real pooled sessions of the
// client library, served in memory by its fake connection (client/tests/fake_connection.h), so
// no server runs. Every single-pass script answers a result of 1.5, every pass commits. The
// driver's table steps are written into a call list (shared with a RecordingWindow, so that one
// list shows the order of window and server steps). Used from the driver's thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/fake_connection.h"
#include "client/transport.h"
#include "families/qxdb/catalogue_qxdb.h"
#include "loadtest/plan.h"
#include "loadtest/server_port.h"
#include "scripts/catalogue.h"

namespace qxloadtest {

class FakeServer : public ServerPort {
 public:
  // Answers the scripts of every level up to `maxLevel`; calls go to `calls` ("server: ...").
  FakeServer(std::vector<std::string>& calls, int maxLevel) : calls_(calls) {
    qxclient::testing::useFakeBackend(transport_, backend);
    engine_.setTransport(&transport_);
    pool_.setServerEngine(&engine_);
    pool_.setUserName("Administrator");
    pool_.setPassword(backend->password);
    pool_.setActive(true);
    qxproto::ResultSet one;
    one.columns = {{kResultColumn, qxproto::ValueType::kDouble}};
    one.rows = {{qxproto::Value(1.5)}};
    for (int q = 1; q <= maxLevel; ++q) {
      for (const PlannedScript& s : planLevel(qxfamilies::qxdb::SQLStrings(), q).scripts) {
        for (const PlannedWorker& w : s.workers) backend->results[w.sql] = one;
      }
    }
  }
  ~FakeServer() override { pool_.setActive(false); }

  const std::vector<qxscripts::Script>& scripts() const override {
    return qxfamilies::qxdb::SQLStrings();
  }
  qxclient::SessionPool& workerSessions() override { return pool_; }
  const std::string& alias() const override { return alias_; }
  void dropTable(const std::string& name) override {
    calls_.push_back("server: drop " + name);
    if (failDrop.count(name) != 0) throw std::runtime_error("cannot drop " + name);
  }
  void recreateSharedTable() override { calls_.push_back("server: recreate SpeedTest"); }
  std::shared_ptr<qxclient::Connection> openWatchConnection(std::uint32_t timeoutMs) override {
    transport_.setActive(true);  // as the first session of the pool switches it on
    auto c = transport_.openConnection(timeoutMs);
    c->login("Administrator", backend->password, nullptr);
    return c;
  }
  void abandonOwnRequests() override {}

  std::shared_ptr<qxclient::testing::FakeBackend> backend =
      std::make_shared<qxclient::testing::FakeBackend>();
  std::set<std::string> failDrop;  // tables whose drop raises

 private:
  std::vector<std::string>& calls_;
  std::string alias_ = "Bench";
  qxclient::Transport transport_;
  qxclient::RemoteServerEngine engine_;
  qxclient::SessionPool pool_;
};

}  // namespace qxloadtest
