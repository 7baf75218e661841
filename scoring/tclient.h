// TClient: the result record of one planned worker of a test run. Plain data; the registry
// (loadtest/registry.h) owns the records and guards every access with its one lock. It lives here,
// below the load test, because the scoring reads the same records the load test fills in.
#pragma once

#include <string>

namespace qxscoring {

class TClient {
 public:
  TClient(std::string AHost, int ATest, int APass, int AThread)
      : Host(std::move(AHost)), Pass(APass), Thread(AThread), Test(ATest) {}

  std::string Host;      // worker UID "Total Clients=%d, Test=%d, This Client=%d": the key
  long double Time = 0;  // the worker's result; 0 until one arrives (and for failed workers)
  int Pass;              // load level
  int Thread;            // client number, 1..Pass
  int Test;              // script number, 1..4
  std::string Error;     // the worker's error message; empty when none
};

// The worker UID of client `client` of script `test` at load level `level`.
inline std::string workerUid(int level, int test, int client) {
  return "Total Clients=" + std::to_string(level) + ", Test=" + std::to_string(test) +
         ", This Client=" + std::to_string(client);
}

}  // namespace qxscoring
