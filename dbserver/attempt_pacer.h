// Paces login attempts per source address: however many connections an address opens, its
// passwords are checked at no more than `perSecond` a second after a burst of as many. Owned by
// the login gate; used by one thread (the server's I/O thread), not synchronised.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace qxdb {

class AttemptPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AttemptPacer(int perSecond);

  // Takes the next check slot of `source` and returns when that check may run: `now` or earlier
  // when the address has slots left, later when it has used them. Every slot taken is either
  // used by a check or given back with refund().
  Clock::time_point reserve(const std::string& source, Clock::time_point now);
  // Gives a slot back: the login it was taken for succeeded, or its connection ended before the
  // check ran. A correct login thus costs its address nothing, and attempts that were never
  // checked do not hold the address back.
  void refund(const std::string& source);

  std::size_t trackedSources() const { return due_.size(); }

 private:
  void forgetIdle(Clock::time_point now);

  const Clock::duration interval_;  // between two checks once the burst is used
  const Clock::duration burst_;     // interval_ times the burst size
  // Per address: the time at which all its taken slots would be paid back (the "theoretical
  // arrival time" of the generic cell rate algorithm). Addresses at or before now are idle.
  std::unordered_map<std::string, Clock::time_point> due_;
  std::size_t sweepAt_ = 64;  // forgetIdle() when due_ grows to this size
};

// The key under which attempts from `address` (an address as bytes: 4 for IPv4, 16 for IPv6) are
// paced: the address itself for IPv4 (also when mapped into IPv6), its /64 network for IPv6 — one
// host usually holds a whole /64.
std::string sourceKey(const std::string& addressBytes);

}  // namespace qxdb
