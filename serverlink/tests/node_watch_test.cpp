// The node watch over two real qxdb servers standing for two nodes: while both answer, none is
// lost; the one killed is marked lost at about the time it went, the other never.
#include "serverlink/node_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/qxdb_server.h"

namespace qxserverlink {
namespace {

using namespace std::chrono_literals;

TEST(NodeWatch, MarksTheKilledNodeLostWhenItWentAndNoOther) {
  qxtestsupport::QxdbServer one, two;
  NodeWatch watch({{"127.0.0.1", one.port()}, {"127.0.0.1", two.port()}}, 20ms);
  std::this_thread::sleep_for(100ms);  // a few rounds of probes while both answer
  EXPECT_FALSE(watch.lost()[0].has_value());
  EXPECT_FALSE(watch.lost()[1].has_value());
  const auto killed = std::chrono::system_clock::now();
  two.kill9();
  // Bounded wait for the watch to see it: a probe every 20 ms.
  for (int i = 0; i < 250 && !watch.lost()[1]; ++i) std::this_thread::sleep_for(20ms);
  const auto lost = watch.lost();
  ASSERT_TRUE(lost[1].has_value());
  EXPECT_GE(*lost[1], killed - 50ms);
  EXPECT_LE(*lost[1], killed + 5s);
  EXPECT_FALSE(lost[0].has_value());
}

TEST(NodeWatch, ANodeWithNothingListeningIsLostAtTheFirstProbe) {
  qxtestsupport::QxdbServer one;
  const std::uint16_t closed = qxtestsupport::freeLoopbackPort();
  const auto before = std::chrono::system_clock::now();
  NodeWatch watch({{"127.0.0.1", one.port()}, {"127.0.0.1", closed}}, 20ms);
  for (int i = 0; i < 250 && !watch.lost()[1]; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(watch.lost()[1].has_value());
  EXPECT_GE(*watch.lost()[1], before);
  EXPECT_FALSE(watch.lost()[0].has_value());
}

}  // namespace
}  // namespace qxserverlink
