// The continuity step of output, stream data and presence, the cursors the subscribe requests
// set, snapshots and hand-off.
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/brain_test_util_test.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/platform/test_socket_test.hpp"

namespace kiv::broker {
namespace {

using proto::Envelope;
using testing::text_of;
using testing::wired_direct;
using testing::Wired;

// What the Brain makes of one frame: the seq it returned, or the error text it failed with.
// Dropped frames are seen by the next frame coming back instead.
struct Step {
  std::uint64_t session;
  std::uint64_t seq;
  std::string want;  // "seq N" for an accepted frame, else the error text
};

void run_steps(Wired& w, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    w.output(s.session, s.seq, "x");
    if (s.want == "drop") continue;
    auto ev = w.brain.next_event();
    if (!ev) {
      EXPECT_EQ(ev.error().text(), s.want) << "seq " << s.seq;
      EXPECT_EQ(ev.error().kind, IoErrorKind::InvalidData);
      continue;
    }
    EXPECT_EQ("seq " + std::to_string(ev->get<BrainEvent::Output>()->seq), s.want) << "seq " << s.seq;
  }
}

TEST(BrainContinuity, StrictMode) {
  auto w = wired_direct();
  ASSERT_TRUE(w.brain.attach(1, 7).has_value());
  run_steps(w, {
                   {1, 5, "drop"},
                   {1, 7, "seq 7"},
                   {1, 9, "output gap: got seq 9 want 8"},
                   {1, 8, "seq 8"},  // the gap left the cursor at 8
                   {1, 8, "drop"},
                   {1, 9, "seq 9"},
                   // One cursor for every session: another session's numbering is a gap.
                   {2, 0, "drop"},
                   {2, 12, "output gap: got seq 12 want 10"},
                   {2, 10, "seq 10"},
               });
  EXPECT_EQ(w.brain.next_seq(), 11u);
  EXPECT_EQ(w.brain.cursor(), 11u);
  EXPECT_FALSE(w.brain.resume_mode());
}

TEST(BrainContinuity, ResumeMode) {
  auto w = wired_direct();
  ASSERT_TRUE(w.brain.view_from(1, 3, "op").has_value());
  EXPECT_EQ(w.brain.session_cursor(1), 3u);
  run_steps(w, {
                   {1, 2, "drop"},
                   {1, 10, "seq 10"},  // a jump is accepted
                   {1, 10, "drop"},
                   {1, 11, "seq 11"},
                   {5, 40, "seq 40"},  // a session without a cursor starts it at its own seq
                   {5, 39, "drop"},
               });
  EXPECT_EQ(w.brain.session_cursor(1), 12u);
  EXPECT_EQ(w.brain.session_cursor(5), 41u);
  EXPECT_EQ(w.brain.next_seq(), 3u);  // resume mode leaves next_seq where view_from put it

  // In resume mode a subscription resets the session's cursor, so a replay from 0 comes again.
  ASSERT_TRUE(w.brain.attach_as(1, 0, proto::AttachIntent::Control, "op").has_value());
  EXPECT_EQ(w.brain.session_cursor(1), 0u);
  run_steps(w, {{1, 0, "seq 0"}, {1, 1, "seq 1"}});
  // And the snapshot carries next_seq as the attach set it, not the cursor.
  EXPECT_EQ(w.brain.snapshot()->next_seq, 0u);
}

TEST(BrainContinuity, ViewLiveAcceptsTheFirstLiveFrame) {
  auto w = wired_direct();
  ASSERT_TRUE(w.brain.view_live(4, "op").has_value());
  EXPECT_EQ(w.brain.session_cursor(4), 0u);
  EXPECT_EQ(w.brain.next_seq(), 0u);
  EXPECT_TRUE(w.brain.resume_mode());
  run_steps(w, {{4, 900, "seq 900"}, {4, 5, "drop"}, {4, 901, "seq 901"}});
}

// Strict mode: a subscription sets no resume cursor, and a spawn leaves next_seq alone.
TEST(BrainContinuity, StrictSubscribeAndSpawnKeepCursors) {
  auto w = wired_direct();
  ASSERT_TRUE(w.brain.attach(1, 5).has_value());
  EXPECT_EQ(w.brain.session_cursor(1), std::nullopt);
  w.send(Envelope::make("spawned", json::Value{{"session_id", 2}, {"pid", 10}}));
  auto s = w.brain.spawn_session(proto::SpawnReq{});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(w.brain.session_id(), 2u);
  EXPECT_EQ(w.brain.next_seq(), 5u);
  EXPECT_FALSE(w.brain.resume_mode());
}

TEST(BrainContinuity, StreamAndPresence) {
  auto w = wired_direct();
  ASSERT_TRUE(w.brain.net_stream_subscribe(3, 2).has_value());
  auto data = [&](std::uint64_t stream, std::uint64_t seq) {
    w.send(proto::msg::net_stream_data_event(stream, seq, std::span<const std::uint8_t>()));
  };
  data(3, 1);  // below the cursor: dropped
  data(3, 2);
  auto ev = w.brain.next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->get<BrainEvent::NetStreamData>()->seq, 2u);
  data(3, 5);
  auto gap = w.brain.next_event();
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(gap.error().text(), "stream 3 gap: got seq 5 want 3");
  EXPECT_EQ(w.brain.stream_cursor(3), 3u);
  // A stream never subscribed here starts at its first frame; an eof moves nothing.
  data(8, 17);
  EXPECT_EQ(w.brain.next_event()->get<BrainEvent::NetStreamData>()->stream_id, 8u);
  w.send(proto::msg::net_stream_eof_event(8, 30));
  EXPECT_TRUE(w.brain.next_event()->is<BrainEvent::NetStreamEof>());
  EXPECT_EQ(w.brain.stream_cursor(8), 18u);

  auto presence = [&](std::uint64_t seq) {
    w.send(proto::msg::net_presence_event(proto::NetPresenceEvent{seq, "connected", 1, "ab"}));
  };
  presence(4);
  EXPECT_EQ(w.brain.next_event()->get<BrainEvent::NetPresenceEvent>()->seq, 4u);
  presence(4);  // repeated: dropped
  presence(7);
  auto pgap = w.brain.next_event();
  ASSERT_FALSE(pgap.has_value());
  EXPECT_EQ(pgap.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(pgap.error().text(), "presence gap: got seq 7 want 5");
  presence(5);
  EXPECT_EQ(w.brain.next_event()->get<BrainEvent::NetPresenceEvent>()->seq, 5u);
}

// The cursor moves before the bytes are decoded: a bad frame is lost with its error.
TEST(BrainContinuity, CursorAdvancesBeforeDecoding) {
  auto w = wired_direct();
  w.send(Envelope::make("output", json::Value{{"session_id", 1}, {"seq", 0}, {"data_b64", "@@@@"}}));
  ASSERT_FALSE(w.brain.next_event().has_value());
  EXPECT_EQ(w.brain.next_seq(), 1u);
}

TEST(BrainContinuity, SnapshotNeedsASession) {
  auto w = wired_direct(9);
  auto none = w.brain.snapshot();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), kSnapshotWithoutSession);
  ASSERT_TRUE(w.brain.attach(2, 6).has_value());
  EXPECT_EQ(w.brain.snapshot().value(), (BrainSnapshot{2, 0, 6, 9}));
}

std::string unique_endpoint() { return platform::testing::test_socket_name("kivbrain"); }

TEST(BrainHandoff, SeedsTheCursorAndBumpsTheGeneration) {
  const std::string name = unique_endpoint();
  auto listener = proto::transport::listen(name);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();

  const std::uint64_t k = 5;
  auto next = Brain::handoff(name, BrainSnapshot{1, 0, k, 1}, 2);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  auto peer = listener->accept();
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(proto::transport::accept_hello(*peer, proto::Role::Brain).has_value());
  auto sub = proto::codec::read_frame(*peer);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(*sub, Envelope::make("subscribe", json::to_value(proto::SubscribeReq{1, k, proto::AttachIntent::Control,
                                                                                 std::nullopt})));

  Brain& b = *next;
  EXPECT_FALSE(b.threaded());
  EXPECT_EQ(b.session_id(), 1u);
  EXPECT_EQ(b.next_seq(), k);
  EXPECT_EQ(b.session_cursor(1), k);
  EXPECT_EQ(b.generation(), 1u);
  EXPECT_EQ(b.epoch(), 2u);

  Wired w{std::move(b), std::move(*peer)};
  w.output(1, k - 1, "old");
  w.output(1, k, "new");
  auto ev = w.brain.next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->get<BrainEvent::Output>()->seq, k);
  EXPECT_EQ(text_of(ev->get<BrainEvent::Output>()->data), "new");
  EXPECT_EQ(w.brain.snapshot().value(), (BrainSnapshot{1, 1, k, 2}));
}

TEST(BrainHandoff, ConnectFailureIsReturned) {
  auto next = Brain::handoff(unique_endpoint(), BrainSnapshot{1, 0, 0, 1}, 2);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::broker
