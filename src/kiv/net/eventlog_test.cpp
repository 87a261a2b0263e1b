#include "kiv/net/eventlog.hpp"

#include <gtest/gtest.h>

#include "kiv/json/record.hpp"
#include "kiv/net/nethost_test_util_test.hpp"

namespace kiv::net {
namespace {

using testing::Inbox;

std::uint64_t presence_seq(const proto::Envelope& e) {
  auto p = json::from_value<proto::NetPresenceEvent>(e.payload);
  if (!p) throw std::runtime_error("bad presence payload");
  return p->seq;
}

// The presence log replays what it still keeps from the asked number, then follows live; a new
// subscriber takes over from its own number, and an unsubscribe by the one it replaced changes
// nothing.
TEST(PresenceLog, ReplayWindowTakeoverAndStaleUnsubscribe) {
  auto registry = std::make_shared<DeliveryRegistry>();
  auto log = std::make_shared<PresenceLog>(2, registry);
  for (std::uint64_t c = 0; c < 3; ++c) log->push("connected", c, "ab");

  Inbox one, two;
  auto w1 = one.writer();
  auto w2 = two.writer();
  log->subscribe(w1, 0);  // 0 is forgotten: 1 and 2 are kept
  EXPECT_EQ(presence_seq(one.next()), 1u);
  EXPECT_EQ(presence_seq(one.next()), 2u);
  log->push("disconnected", 0, "ab");
  EXPECT_EQ(presence_seq(one.next()), 3u);

  log->subscribe(w2, 99);  // beyond the end: live from here
  log->unsubscribe(w1);
  log->push("connected", 4, "cd");
  auto e = two.next();
  EXPECT_EQ(e.kind, proto::kind::net_presence_event);
  EXPECT_EQ(presence_seq(e), 4u);
  EXPECT_EQ(one.received(), 3u);
  EXPECT_EQ(log->events().size(), 2u);
  registry->shutdown();
}

}  // namespace
}  // namespace kiv::net
