/*
 * Matches sessions of the two readings by id and adds each labelled session's differences to the
 * script's classes and counters. The level and test must be set in the breakdown first, since the
 * label prefix is built from them.
 */
#include "breakdown/qxdb_accounts.h"

#include <algorithm>
#include <map>

#include "loadtest/plan.h"

namespace qxbreakdown {

void addQxdbTimes(const std::vector<qxproto::SessionTimes>& before,
                  const std::vector<qxproto::SessionTimes>& after, std::uint64_t windowNs,
                  ScriptBreakdown& b) {
  const std::string prefix = qxloadtest::labelPrefix(b.level, b.test);
  std::map<std::uint64_t, const qxproto::SessionTimes*> earlier;
  for (const auto& t : before) earlier[t.session] = &t;
  const qxproto::SessionTimes none;
  b.measured = true;
  auto add = [&](TimeClass c, double ns) { b.amount[static_cast<std::size_t>(c)] += ns; };
  for (const auto& t : after) {
    if (!t.label.starts_with(prefix)) continue;
    auto it = earlier.find(t.session);
    const qxproto::SessionTimes& o = it == earlier.end() ? none : *it->second;
    // Counters only grow; a reading taken mid-request may show busy a step behind the rest.
    auto delta = [](std::uint64_t a, std::uint64_t z) { return a > z ? double(a - z) : 0.0; };
    const double busy = delta(t.busyNs, o.busyNs);
    // Each part is capped by what the earlier ones left of busy, so none goes negative. With busy
    // 100, lock 30 and writes plus syncs 90, I/O becomes 70 and CPU 0; with 20 queued in a window
    // of 150, Other is 20 and Client 30, again 150 in all.
    const double lock = std::min(delta(t.lockNs, o.lockNs), busy);
    const double io =
        std::min(delta(t.writeNs, o.writeNs) + delta(t.syncNs, o.syncNs), busy - lock);
    const double cpu = std::min(delta(t.cpuNs, o.cpuNs), busy - lock - io);
    const double queued = delta(t.queuedNs, o.queuedNs);
    add(TimeClass::kLock, lock);
    add(TimeClass::kIo, io);
    add(TimeClass::kCpu, cpu);
    add(TimeClass::kOther, busy - lock - io - cpu + queued);
    // Held at zero when busy and queued together exceed the window.
    add(TimeClass::kClient, std::max(0.0, double(windowNs) - busy - queued));
    b.counters["requests"] += delta(t.requests, o.requests);
    b.counters["writes"] += delta(t.writes, o.writes);
    b.counters["syncs"] += delta(t.syncs, o.syncs);
    b.counters["lock wait ms"] += lock / 1e6;
  }
}

}  // namespace qxbreakdown
