/*
 * Keeps one process-wide map from label to connection id behind a mutex; because the map is
 * sorted, the labels that share a prefix lie side by side, and a lookup walks just that run and
 * returns a copy.
 */
#include "families/mariadb/mariadb_labels.h"

#include <charconv>

#include "sync/mutex.h"

namespace qxmariadb {
namespace {

struct Registry {
  qxsync::Mutex mu;
  std::map<std::string, std::uint64_t> ids GUARDED_BY(mu);
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void noteLabelledConnection(const std::string& label, std::uint64_t connectionId) {
  Registry& r = registry();
  qxsync::MutexLock l(r.mu);
  r.ids[label] = connectionId;
}

std::map<int, std::uint64_t> labelledConnections(const std::string& prefix) {
  Registry& r = registry();
  std::map<int, std::uint64_t> out;
  qxsync::MutexLock l(r.mu);
  for (auto it = r.ids.lower_bound(prefix);
       it != r.ids.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    int client = 0;
    const char* begin = it->first.data() + prefix.size();
    const char* end = it->first.data() + it->first.size();
    // The rest of the label must be a whole number: after "qxtest L3 S2 C", "12" gives client 12,
    // while an empty rest or "1x" is skipped.
    if (auto [p, ec] = std::from_chars(begin, end, client); ec == std::errc() && p == end)
      out[client] = it->second;
  }
  return out;
}

}  // namespace qxmariadb
