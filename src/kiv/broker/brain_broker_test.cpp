// A Brain against a real broker: sessions with a real pty child, the reply waits, hand-off and
// what the broker sees when a Brain goes away.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrainBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = platform::testing::test_socket_name("kivbb");
    // Sessions stamp their perch under the home; keep that in the scratch directory.
    env_.set("KIV_HOME", (dir_.path() / "home").string());
    auto b = Broker::bind_without_net(name_, dir_.path() / "effects.log");
    ASSERT_TRUE(b.has_value()) << b.error().text();
    broker_ = *b;
    served_ = ServedBroker(broker_);
  }

  // The echo child: every line typed comes back once from the child (and once as pty echo).
  static proto::SpawnReq echo_spec(std::string endpoint) {
    proto::SpawnReq req;
    req.program = "grep";
    req.args = {"."};
    req.rows = 24;
    req.cols = 80;
    req.endpoint = std::move(endpoint);
    return req;
  }

  // Reads until `pred` holds for an event; false when the deadline passes first.
  template <class Pred>
  static bool read_until(Brain& b, Pred pred) {
    const auto deadline = BrainClock::now() + platform::generous(20s);
    for (;;) {
      auto ev = b.next_event_within(deadline);
      if (!ev) {
        ADD_FAILURE() << ev.error().text();
        return false;
      }
      if (pred(*ev)) return true;
    }
  }

  std::string name_;
  store::testing::TempDir dir_;
  store::testing::ScopedEnv env_;
  std::shared_ptr<Broker> broker_;
  ServedBroker served_;  // stopped first, while the home is still there
};

TEST_F(BrainBrokerTest, SpawnAttachInputSessionsKill) {
  auto brain = Brain::connect_with_deadline(name_, 1, platform::generous(5s));
  ASSERT_TRUE(brain.has_value()) << brain.error().text();
  Brain& b = *brain;

  auto sid = b.spawn(echo_spec("echo-perch"));
  ASSERT_TRUE(sid.has_value()) << sid.error().text();
  EXPECT_EQ(b.session_id(), *sid);

  auto listed = b.sessions();
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, *sid);
  EXPECT_EQ((*listed)[0].endpoint, "echo-perch");

  ASSERT_TRUE(b.attach(*sid, 0).has_value());
  ASSERT_TRUE(b.input(1, "MARKER_ONE\r").has_value());
  Bytes log;
  auto last = b.read_until_output("MARKER_ONE\r\nMARKER_ONE", log);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(*last + 1, b.next_seq());

  // Nothing more comes: a read with a deadline gives up with the reader's text.
  for (;;) {
    auto ev = b.next_event_within(BrainClock::now() + 200ms);
    if (ev) continue;  // output or "applied" still in flight
    EXPECT_EQ(ev.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(ev.error().text(), kReadDeadlineElapsed);
    break;
  }

  ASSERT_TRUE(b.kill().has_value());
  EXPECT_TRUE(read_until(b, [&](const BrainEvent& ev) {
    auto* e = ev.get<BrainEvent::Exit>();
    return e && e->session_id == *sid;
  }));
}

TEST_F(BrainBrokerTest, ErrorsAndMeshWithoutHost) {
  auto b = Brain::connect(name_, 1);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto dial = b->net_dial_loopback();
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().kind, IoErrorKind::Other);
  EXPECT_EQ(dial.error().text(), "net disabled: this broker was bound without a network host");
  auto st = b->net_status();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_FALSE(st->enabled);

  auto none = Brain::connect(name_ + "-absent", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoErrorKind::NotFound);
}

// A dropped threaded Brain ends its connection at once, so the broker frees the controller
// slot it held without waiting for another frame to that Brain.
TEST_F(BrainBrokerTest, DroppedBrainReleasesControl) {
  auto owner = Brain::connect_with_deadline(name_, 1, platform::generous(5s));
  ASSERT_TRUE(owner.has_value());
  auto sid = owner->spawn(echo_spec("drop-perch"));
  ASSERT_TRUE(sid.has_value()) << sid.error().text();
  {
    auto a = Brain::connect_with_deadline(name_, 1, platform::generous(5s));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->attach_as(*sid, 0, proto::AttachIntent::Control, "node-a").has_value());
    EXPECT_TRUE(read_until(*a, [](const BrainEvent& ev) {
      auto* s = ev.get<BrainEvent::Subscribed>();
      return s && s->outcome == proto::SubscribeOutcome::controller();
    }));
  }
  // The slot empties once the broker has seen the end; every check is one round trip.
  const auto deadline = BrainClock::now() + platform::generous(10s);
  std::optional<std::string> holder = "node-a";
  while (holder && BrainClock::now() < deadline) {
    auto listed = owner->sessions();
    ASSERT_TRUE(listed.has_value());
    holder = listed->at(0).controller_by;
  }
  EXPECT_EQ(holder, std::nullopt);
  ASSERT_TRUE(owner->kill().has_value());
}

TEST_F(BrainBrokerTest, HandoffContinuesTheSession) {
  IoResult<std::uint64_t> sid;
  IoResult<BrainSnapshot> snap;
  {
    auto first = Brain::connect(name_, 1);
    ASSERT_TRUE(first.has_value());
    sid = first->spawn(echo_spec("handoff-perch"));
    ASSERT_TRUE(sid.has_value()) << sid.error().text();
    ASSERT_TRUE(first->attach(*sid, 0).has_value());
    ASSERT_TRUE(first->input(1, "ONE\r").has_value());
    Bytes log;
    ASSERT_TRUE(first->read_until_output("ONE\r\nONE", log).has_value());
    snap = first->snapshot();
    ASSERT_TRUE(snap.has_value());
  }  // the first life ends here
  const std::uint64_t k = snap->next_seq;
  ASSERT_GT(k, 0u);

  auto next = Brain::handoff(name_, *snap, 2);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(next->session_id(), *sid);
  EXPECT_EQ(next->session_cursor(*sid), k);
  EXPECT_EQ(next->generation(), 1u);
  ASSERT_TRUE(read_until(*next, [](const BrainEvent& ev) { return ev.is<BrainEvent::Subscribed>(); }));

  // New output continues from K; nothing below it reaches the successor.
  ASSERT_TRUE(next->input(2, "TWO\r").has_value());
  Bytes log2;
  std::uint64_t lowest = UINT64_MAX;
  ASSERT_TRUE(read_until(*next, [&](const BrainEvent& ev) {
    auto* o = ev.get<BrainEvent::Output>();
    if (!o) return false;
    lowest = std::min(lowest, o->seq);
    log2.insert(log2.end(), o->data.begin(), o->data.end());
    return contains_bytes(log2, std::span(reinterpret_cast<const std::uint8_t*>("TWO\r\nTWO"), 8));
  }));
  EXPECT_GE(lowest, k);
  ASSERT_TRUE(next->kill().has_value());
}

// On a real broker whose small ring has rolled: from 0 starts at the oldest retained frame,
// while a strict attach from 0 still meets the gap.
TEST(BrainOnARolledRing, FromZeroStartsAtTheOldestRetainedFrame) {
  store::testing::TempDir dir;
  store::testing::ScopedEnv env;
  env.set("KIV_HOME", (dir.path() / "home").string());
  const std::string name = platform::testing::test_socket_name("kivring");
  auto broker = Broker::bind(name, dir.path() / "effects.log", nullptr, 16);
  ASSERT_TRUE(broker.has_value()) << broker.error().text();
  ServedBroker served(*broker);

  auto owner = Brain::connect_with_deadline(name, 1, platform::generous(5s));
  ASSERT_TRUE(owner.has_value()) << owner.error().text();
  proto::SpawnReq req;
  req.program = "sh";
  // The pause lets each line go out as a frame of its own.
  req.args = {"-c", "i=0; while [ $i -lt 60 ]; do echo L$i; sleep 0.01; i=$((i+1)); done; exec cat"};
  req.rows = 24;
  req.cols = 80;
  auto sid = owner->spawn(req);
  ASSERT_TRUE(sid.has_value()) << sid.error().text();
  Bytes log;
  auto last = owner->read_until_output("L59", log);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  const std::uint64_t newest = *last;
  ASSERT_GE(newest, 16u) << "the ring has not rolled";

  auto from_zero = Brain::connect_with_deadline(name, 2, platform::generous(5s));
  ASSERT_TRUE(from_zero.has_value());
  ASSERT_TRUE(from_zero->attach_from_retained(*sid, 0, proto::AttachIntent::Viewer, "test"));
  std::optional<std::uint64_t> first;
  for (std::uint64_t seen = 0; seen != newest;) {
    auto ev = from_zero->next_event_within(BrainClock::now() + platform::generous(20s));
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    if (const auto* o = ev->get<BrainEvent::Output>()) {
      if (!first) first = o->seq;
      seen = o->seq;
    }
  }
  EXPECT_EQ(first, newest + 1 - 16);

  auto strict = Brain::connect_with_deadline(name, 3, platform::generous(5s));
  ASSERT_TRUE(strict.has_value());
  ASSERT_TRUE(strict->attach_as(*sid, 0, proto::AttachIntent::Viewer, "test"));
  auto ev = strict->next_event_within(BrainClock::now() + platform::generous(20s));
  while (ev && !ev->get<BrainEvent::Output>()) ev = strict->next_event_within(BrainClock::now() + platform::generous(20s));
  ASSERT_FALSE(ev.has_value());
  EXPECT_TRUE(ev.error().text().starts_with("output gap: got seq ")) << ev.error().text();
}

}  // namespace
}  // namespace kiv::broker
