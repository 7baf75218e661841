#include "families/qxdb/qxdb_accounts.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "loadtest/plan.h"

namespace qxbreakdown {
namespace {

// Counters only grow; a reading taken mid-request may show busy a step behind the rest.
double delta(std::uint64_t after, std::uint64_t before) {
  return after > before ? double(after - before) : 0.0;
}

}  // namespace

std::vector<TimeClass> accountClasses() {
  return {TimeClass::kCpu, TimeClass::kIo, TimeClass::kLock, TimeClass::kClient, TimeClass::kOther};
}

void addQxdbTimes(const std::vector<qxproto::SessionTimes>& before,
                  const std::vector<qxproto::SessionTimes>& after,
                  const std::vector<qxloadtest::WorkerSpan>& workers, std::uint64_t windowNs,
                  ScriptBreakdown& b) {
  const std::string prefix = qxloadtest::labelPrefix(b.level, b.test);
  std::map<std::uint64_t, const qxproto::SessionTimes*> earlier;
  for (const auto& t : before) earlier[t.session] = &t;
  std::map<int, double> spanNs;  // by client
  for (const auto& w : workers) {
    if (w.ran()) spanNs[w.client] = double(w.length().count());
  }
  const qxproto::SessionTimes none;
  b.measured = true;

  // Each worker's session: the busiest one labelled with its client number.
  std::map<int, std::pair<const qxproto::SessionTimes*, const qxproto::SessionTimes*>> sessions;
  for (const auto& t : after) {
    if (!t.label.starts_with(prefix)) continue;
    int client = 0;
    const char* first = t.label.data() + prefix.size();
    const char* last = t.label.data() + t.label.size();
    if (auto [end, ec] = std::from_chars(first, last, client); ec != std::errc() || end != last)
      continue;
    if (!workers.empty() && !spanNs.contains(client)) continue;
    auto it = earlier.find(t.session);
    const qxproto::SessionTimes* o = it == earlier.end() ? &none : it->second;
    auto [at, added] = sessions.try_emplace(client, &t, o);
    if (!added &&
        delta(t.busyNs, o->busyNs) > delta(at->second.first->busyNs, at->second.second->busyNs))
      at->second = {&t, o};
  }

  for (const auto& [client, pair] : sessions) {
    const qxproto::SessionTimes& t = *pair.first;
    const qxproto::SessionTimes& o = *pair.second;
    const double busy = delta(t.busyNs, o.busyNs);
    const double lock = std::min(delta(t.lockNs, o.lockNs), busy);
    const double io =
        std::min(delta(t.writeNs, o.writeNs) + delta(t.syncNs, o.syncNs), busy - lock);
    const double queued = delta(t.queuedNs, o.queuedNs);
    // A statement waiting for a processor is CPU, as an active PostgreSQL backend with no wait
    // event is: the run-queue wait less what the queued time holds of it (the thread woken for
    // a request, not yet running), within what the waits leave of busy.
    const double ready = std::max(0.0, delta(t.readyNs, o.readyNs) - queued);
    const double cpu = std::min(delta(t.cpuNs, o.cpuNs) + ready, busy - lock - io);
    const double span = workers.empty() ? double(windowNs) : spanNs.at(client);
    WorkerBreakdown& w = b.workers.emplace_back();
    w.client = client;
    w.spanNs = span;
    auto add = [&](TimeClass c, double ns) {
      w.amount[static_cast<std::size_t>(c)] += ns;
      b.amount[static_cast<std::size_t>(c)] += ns;
    };
    add(TimeClass::kLock, lock);
    add(TimeClass::kIo, io);
    add(TimeClass::kCpu, cpu);
    add(TimeClass::kOther, busy - lock - io - cpu + queued);
    add(TimeClass::kClient, std::max(0.0, span - busy - queued));
    b.counters["requests"] += delta(t.requests, o.requests);
    b.counters["writes"] += delta(t.writes, o.writes);
    b.counters["syncs"] += delta(t.syncs, o.syncs);
    b.counters["lock wait ms"] += lock / 1e6;
  }
}

}  // namespace qxbreakdown
