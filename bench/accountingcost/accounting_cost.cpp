// What qxdb's time accounting costs: the accounting of one request (three clock reads and
// four counter additions) and of one file write (a TimedSpan), timed in this process, beside the
// round trip of the cheapest request and of an autocommitted insert on a real qxdb on loopback.
// Prints one line per kind of work with the accounting's share of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "dbserver/engine/time_account.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/wire_client.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double nsPerCall(int n, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

template <class F>
double medianOfFive(F&& f) {
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) v.push_back(f());
  std::sort(v.begin(), v.end());
  return v[2];
}

}  // namespace

int main() {
  using namespace qxdb;
  TimeAccount account;
  AccountScope scope(&account);
  volatile std::uint64_t sink = 0;
  // The request's accounting as Session::serveRequest does it, around no work.
  const double requestNs = medianOfFive([&] {
    return nsPerCall(200000, [&] {
      const std::uint64_t real0 = clockNs(CLOCK_REALTIME);
      const std::uint64_t mono0 = monotonicNs();
      const std::uint64_t mono1 = monotonicNs();
      TimeAccount::add(account.requests, 1);
      TimeAccount::add(account.busyNs, mono1 - mono0);
      TimeAccount::add(account.queuedNs, real0 & 1);
      TimeAccount::add(account.clientNs, real0 & 2);
      sink = sink + real0;
    });
  });
  const double spanNs = medianOfFive([&] {
    return nsPerCall(200000, [] { TimedSpan s(&TimeAccount::writeNs, &TimeAccount::writes); });
  });

  qxtestsupport::QxdbServer server;
  qxtestsupport::WireClient c("127.0.0.1", server.port());
  c.login("Administrator", server.adminPassword());
  const std::uint32_t db = c.openDatabase("Bench");
  c.execute(db, "CREATE TABLE t (x INTEGER)");
  const double selectNs =
      medianOfFive([&] { return nsPerCall(2000, [&] { c.execute(db, "SELECT 1 AS result"); }); });
  const double insertNs = medianOfFive(
      [&] { return nsPerCall(1000, [&] { c.execute(db, "INSERT INTO t (x) VALUES (1)"); }); });
  // An insert writes a WAL frame (one storage write); a checkpoint now and then writes more.
  std::printf("accounting request_ns=%.0f write_span_ns=%.0f\n", requestNs, spanNs);
  std::printf("work=select_1 request_us=%.1f share=%.2f%%\n", selectNs / 1000,
              100 * requestNs / selectNs);
  std::printf("work=autocommit_insert request_us=%.1f share=%.2f%%\n", insertNs / 1000,
              100 * (requestNs + 2 * spanNs) / insertNs);
  return 0;
}
