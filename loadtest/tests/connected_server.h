// Test fixture piece: a real qxdb on a free loopback port with the tool's component chain
// connected as Administrator and the alias "Bench" prepared. One test thread uses it.
#pragma once

#include <string>
#include <vector>

#include "client/database.h"
#include "client/query.h"
#include "serverlink/components.h"
#include "tests/support/qxdb_server.h"

namespace qxloadtest {

struct ConnectedServer {
  qxtestsupport::QxdbServer qxdb;
  qxserverlink::Components server;

  explicit ConnectedServer(qxtestsupport::QxdbOptions options = {}) : qxdb(std::move(options)) {
    qxserverlink::ConnectSettings settings;
    settings.port = qxdb.port();
    settings.password = qxdb.adminPassword();
    server.connect(settings);
    server.prepareAlias("Bench");
  }
  ~ConnectedServer() { server.closeDown(); }

  // Table names of the alias's database, as the server lists them.
  std::vector<std::string> tables() {
    qxclient::Query q;
    q.setDatabase(&server.nxDatabase1());
    q.setSql("SELECT TABLE_NAME FROM #TABLES;");
    q.open();
    std::vector<std::string> names;
    for (const auto& row : q.resultSet().rows) {
      names.push_back(std::get<std::string>(row.at(0).storage()));
    }
    return names;
  }
};

}  // namespace qxloadtest
