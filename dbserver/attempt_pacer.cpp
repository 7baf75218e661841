#include "dbserver/attempt_pacer.h"

#include <algorithm>

namespace qxdb {

AttemptPacer::AttemptPacer(int perSecond)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                std::max(perSecond, 1)),
      burst_(interval_ * std::max(perSecond, 1)) {}

AttemptPacer::Clock::time_point AttemptPacer::reserve(const std::string& source,
                                                      Clock::time_point now) {
  if (due_.size() >= sweepAt_) forgetIdle(now);
  auto [it, fresh] = due_.try_emplace(source, now);
  Clock::time_point& due = it->second;
  due = std::max(due, now) + interval_;
  // The check may run once no more than a burst's worth of slots is outstanding.
  return std::max(now, due - burst_);
}

void AttemptPacer::refund(const std::string& source) {
  auto it = due_.find(source);
  if (it != due_.end()) it->second -= interval_;
}

void AttemptPacer::forgetIdle(Clock::time_point now) {
  std::erase_if(due_, [now](const auto& entry) { return entry.second <= now; });
  // Sweep again once the map has doubled: amortised constant work per reservation.
  sweepAt_ = std::max<std::size_t>(64, 2 * due_.size());
}

std::string sourceKey(const std::string& addressBytes) {
  static const std::string kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (addressBytes.size() == 16 && addressBytes.compare(0, 12, kMappedPrefix) == 0)
    return addressBytes.substr(12);
  if (addressBytes.size() == 16) return addressBytes.substr(0, 8);
  return addressBytes;
}

}  // namespace qxdb
