// Runs one script file on the qxdb engine in-process and prints the wall time and the result:
// the harness's way to time the engine alone, without the network server. With TRANSACTION each
// run is one pass as the tool's worker runs it: a transaction of its own, the pass time-out.
// Usage: qxdb_engine_run DATA_DIR ALIAS SCRIPT_FILE [REPEAT [TRANSACTION]]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "dbserver/engine/engine.h"
#include "loadtest/passes.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR ALIAS SCRIPT_FILE [REPEAT [TRANSACTION]]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
  bool txn = argc > 5 && std::atoi(argv[5]) != 0;
  try {
    qxdb::Catalog catalog(argv[1]);
    qxdb::SessionEngine session(catalog);
    auto db = session.openDatabase(argv[2]);
    auto start = std::chrono::steady_clock::now();
    qxproto::ResultSet rs;
    for (int i = 0; i < repeat; ++i) {
      if (txn) session.startTransaction(db);
      rs = session.execute(db, text.str(), txn ? qxloadtest::kPassTimeoutMs : 0);
      if (txn) session.commit(db);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.3f", secs);
    if (!rs.rows.empty() && !rs.rows[0].empty()) {
      if (auto* d = std::get_if<double>(&rs.rows[0][0].storage())) std::printf(" result=%.3f", *d);
    }
    std::printf("\n");
  } catch (const qxdb::EngineError& e) {
    std::fprintf(stderr, "error %d: %s\n", e.code(), e.message().c_str());
    return 1;
  }
  return 0;
}
