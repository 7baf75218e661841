// NodeWatch: while a run goes on over a cluster's nodes, whether each node still takes a TCP
// connection and, once one has gone, whether the others are still ready for work (a node left
// without quorum answers but cannot serve); and when each was first found lost (the kept run
// marks the node lost then). A thread of its own probes every node once a period with a bounded
// connect; owned by the runner's thread, lost() may be read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "client/node_list.h"
#include "sync/mutex.h"

namespace qxserverlink {

class NodeWatch {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Whether node i (0-based, in the order given) is still ready for work; called from the watch's
  // thread, without its lock, only once some node is lost. It must be bounded and not throw.
  using ReadyProbe = std::function<bool(std::size_t node)>;
  static constexpr std::chrono::milliseconds kPeriod{250};
  static constexpr std::chrono::milliseconds kProbeBound{1000};

  // Starts probing at once. A probe that is refused, or not answered within `probeBound`, marks
  // the node lost at the time the probe began; so does `ready` saying no for a node that still
  // answers, once another is lost. A lost node stays lost.
  explicit NodeWatch(std::vector<qxclient::Node> nodes, std::chrono::milliseconds period = kPeriod,
                     std::chrono::milliseconds probeBound = kProbeBound, ReadyProbe ready = {});
  // Stops the thread (at most one probe's bound later).
  ~NodeWatch();
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Per node, in the order given: when it was first found lost; nullopt while it answers.
  std::vector<std::optional<TimePoint>> lost() const;

 private:
  void watch();

  const std::vector<qxclient::Node> nodes_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds probeBound_;
  const ReadyProbe ready_;
  mutable qxsync::Mutex mu_;
  std::condition_variable wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::optional<TimePoint>> lost_ GUARDED_BY(mu_);
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace qxserverlink
