#include "kiv/net/nethost.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/json/record.hpp"
#include "kiv/net/eventlog.hpp"
#include "kiv/net/nethost_test_util_test.hpp"
#include "kiv/proto/b64.hpp"

namespace kiv::net {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

quic::Bytes bytes(std::string_view s) { return quic::Bytes(s.begin(), s.end()); }

template <class T>
T payload(const proto::Envelope& e) {
  auto r = json::from_value<T>(e.payload);
  if (!r) throw std::runtime_error("bad payload of " + e.kind);
  return *r;
}

std::string data_text(const proto::Envelope& e) {
  auto d = payload<proto::NetStreamData>(e);
  auto raw = proto::decode_b64(d.data_b64);
  return std::string(raw->begin(), raw->end());
}

const proto::NetStreamInfo* find_stream(const std::vector<proto::NetStreamInfo>& all, std::uint64_t id) {
  for (const auto& s : all) {
    if (s.stream_id == id) return &s;
  }
  return nullptr;
}

// Ids of this process's threads with that name.
std::set<std::string> threads_named(std::string_view name) {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string s;
    std::getline(comm, s);
    if (s == name) out.insert(e->d_name);
  }
  closedir(d);
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Threads named like the workers that were not there before, once they match `want`. A joined
// thread can stay listed for a moment after its join returns (the kernel clears the id that
// join waits on before it reaps the thread), so this waits for the listing to settle.
bool new_workers_become(const std::set<std::string>& before, const std::set<std::string>& want) {
  return eventually([&] { return minus(threads_named("kiv-broker-net"), before) == want; });
}

TEST(OpBoundText, DurationForms) {
  const std::pair<int, std::string_view> cases[] = {
      {10000, "10s"}, {1500, "1.5s"}, {1250, "1.25s"}, {250, "250ms"}, {1001, "1.001s"}, {0, "0ms"}};
  for (auto [ms, text] : cases) EXPECT_EQ(duration_text(std::chrono::milliseconds(ms)), text) << ms;
  EXPECT_EQ(op_bound_text(kDefaultOpBound),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
}

TEST(NetHost, TwoNodesDialPresenceAndStreamReplayThenLive) {
  auto a = start_host();
  auto b = start_host();
  EXPECT_EQ(a->node_id_hex().size(), 64u);
  EXPECT_EQ(addr_of(*a).id, *node_id_from_hex(a->node_id_hex()));
  EXPECT_EQ(a->conn_count(), 0u);

  Inbox presence;
  auto pw = presence.writer();
  a->subscribe_presence(pw, 0);

  auto dialed = b->dial(addr_of(*a));
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_EQ(dialed->conn_id, 1u);
  EXPECT_EQ(dialed->remote_id_hex, a->node_id_hex());
  EXPECT_EQ(b->remote_id_hex(1), a->node_id_hex());
  EXPECT_THAT(b->remote_addr_value(1).dump(), HasSubstr("127.0.0.1"));

  auto connected = payload<proto::NetPresenceEvent>(presence.next());
  EXPECT_EQ(connected, (proto::NetPresenceEvent{0, "connected", 1, b->node_id_hex()}));
  EXPECT_EQ(a->conn_count(), 1u);

  auto sid = b->open_stream(1);
  ASSERT_TRUE(sid) << sid.error().text();
  EXPECT_EQ(*sid, 1u);
  ASSERT_TRUE(b->send_stream(*sid, bytes("first"), false));
  // The peer learns of the stream with its first bytes.
  ASSERT_TRUE(eventually([&] { return !a->streams().empty() && a->streams()[0].next_seq == 1; }));
  auto listed = a->streams()[0];
  EXPECT_EQ(listed.conn_id, 1u);
  EXPECT_EQ(listed.remote_id_hex, b->node_id_hex());
  EXPECT_FALSE(listed.initiated_locally);
  EXPECT_TRUE(b->streams()[0].initiated_locally);

  Inbox sub;
  auto sw = sub.writer();
  ASSERT_TRUE(a->subscribe_stream(listed.stream_id, sw, 0));
  auto replayed = sub.next();
  EXPECT_EQ(replayed.kind, proto::kind::net_stream_data);
  EXPECT_EQ(payload<proto::NetStreamData>(replayed).seq, 0u);
  EXPECT_EQ(data_text(replayed), "first");

  ASSERT_TRUE(b->send_stream(*sid, bytes("second"), true));
  auto live = sub.next();
  EXPECT_EQ(payload<proto::NetStreamData>(live).seq, 1u);
  EXPECT_EQ(data_text(live), "second");
  auto eof = sub.next();
  EXPECT_EQ(eof.kind, proto::kind::net_stream_eof);
  EXPECT_EQ(payload<proto::NetStreamEof>(eof), (proto::NetStreamEof{listed.stream_id, 2}));

  // B's side of the connection goes with B: A reports it gone.
  const std::string b_id = b->node_id_hex();
  b.reset();
  auto gone = payload<proto::NetPresenceEvent>(presence.next());
  EXPECT_EQ(gone, (proto::NetPresenceEvent{1, "disconnected", 1, b_id}));
  EXPECT_EQ(a->conn_count(), 0u);
  auto r = a->open_stream(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "no such conn 1");
}

TEST(NetHost, UnknownIdsAndSelfDial) {
  auto a = start_host();
  Inbox in;
  auto r = a->subscribe_stream(9, in.writer(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no such stream 9");
  auto s = a->send_stream(4, {}, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no such stream 4");
  EXPECT_FALSE(a->dialed_conn_for_op(1));
  EXPECT_FALSE(a->opened_stream_for_op(1));
  EXPECT_FALSE(a->remote_id_hex(1));
  EXPECT_TRUE(a->remote_addr_value(1).is_null());
  auto self = a->dial(addr_of(*a));
  ASSERT_FALSE(self);
  EXPECT_THAT(self.error().text(), StartsWith("connect failed: "));
  EXPECT_THAT(self.error().text(), HasSubstr("ourself"));
  EXPECT_EQ(a->conn_count(), 0u);
}

TEST(NetHost, LoopbackPairCarriesBothWays) {
  auto a = start_host();
  Inbox presence;
  a->subscribe_presence(presence.writer(), 0);
  auto first = a->dial_loopback();
  auto again = a->dial_loopback();
  EXPECT_EQ(first.conn_id, again.conn_id);
  EXPECT_EQ(first.remote_id_hex, a->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_TRUE(a->remote_addr_value(first.conn_id).is_null());

  auto mine = a->open_stream(first.conn_id);
  ASSERT_TRUE(mine);
  const std::uint64_t peer = *mine - 1;
  auto all = a->streams();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(find_stream(all, peer)->initiated_locally);
  EXPECT_TRUE(find_stream(all, *mine)->initiated_locally);
  EXPECT_EQ(find_stream(all, peer)->remote_id_hex, a->node_id_hex());

  Inbox at_peer, at_mine;
  ASSERT_TRUE(a->subscribe_stream(peer, at_peer.writer(), 0));
  ASSERT_TRUE(a->subscribe_stream(*mine, at_mine.writer(), 0));
  ASSERT_TRUE(a->send_stream(*mine, bytes("down"), false));
  EXPECT_EQ(data_text(at_peer.next()), "down");
  ASSERT_TRUE(a->send_stream(peer, bytes("up"), false));
  EXPECT_EQ(data_text(at_mine.next()), "up");
  // More than the pipe holds goes through in order.
  const std::string big(200'000, 'x');
  ASSERT_TRUE(a->send_stream(*mine, bytes(big), true));
  std::string got;
  for (;;) {
    auto e = at_peer.next();
    if (e.kind == proto::kind::net_stream_eof) break;
    got += data_text(e);
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(presence.received(), 0u);  // the loopback connection makes no presence event
}

// A stream log replays what it keeps, then follows live data; one subscriber at a time.
TEST(StreamLog, ReplayWindowTakeoverAndEof) {
  auto registry = std::make_shared<DeliveryRegistry>();
  auto log = std::make_shared<StreamLog>(7, kLogCapacity, registry);
  for (int i = 0; i < 5000; ++i) log->push_data(std::make_shared<const quic::Bytes>(1, static_cast<std::uint8_t>(i)));
  log->finish();

  Inbox first;
  auto fw = first.writer();
  log->subscribe(fw, 0);
  for (std::uint64_t seq = 904; seq < 5000; ++seq) {
    auto e = first.next();
    ASSERT_EQ(payload<proto::NetStreamData>(e).seq, seq);
  }
  EXPECT_EQ(payload<proto::NetStreamEof>(first.next()).next_seq, 5000u);

  // From beyond the end: nothing but the eof.
  Inbox second;
  auto sw = second.writer();
  log->subscribe(sw, 6000);
  EXPECT_EQ(second.next().kind, proto::kind::net_stream_eof);
  EXPECT_EQ(second.received(), 1u);
  log->unsubscribe(fw);  // not the subscriber any more: changes nothing
  registry->shutdown();
}

TEST(StreamLog, NewSubscriberTakesOverAndStaleUnsubscribeLeavesIt) {
  auto registry = std::make_shared<DeliveryRegistry>();
  auto log = std::make_shared<StreamLog>(1, kLogCapacity, registry);
  Inbox one, two;
  auto w1 = one.writer();
  auto w2 = two.writer();
  log->subscribe(w1, 0);
  log->push_data(std::make_shared<const quic::Bytes>(bytes("a")));
  EXPECT_EQ(data_text(one.next()), "a");
  log->subscribe(w2, 0);
  EXPECT_EQ(data_text(two.next()), "a");
  log->unsubscribe(w1);
  log->push_data(std::make_shared<const quic::Bytes>(bytes("b")));
  EXPECT_EQ(data_text(two.next()), "b");
  EXPECT_EQ(one.received(), 1u);
  registry->shutdown();
}

// While its subscriber is a whole log behind, a log has no room: the read pump then reads no
// more, so nothing the subscriber has not had is forgotten.
TEST(StreamLog, NoRoomWhileTheSubscriberIsAWholeLogBehind) {
  auto registry = std::make_shared<DeliveryRegistry>();
  auto log = std::make_shared<StreamLog>(1, 4, registry);
  Inbox in;
  auto w = in.writer();
  in.hold();
  log->subscribe(w, 0);
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(log->has_room());
    log->push_data(std::make_shared<const quic::Bytes>(1, i));
  }
  EXPECT_FALSE(log->has_room());
  in.release();
  for (std::uint64_t seq = 0; seq < 4; ++seq) EXPECT_EQ(payload<proto::NetStreamData>(in.next()).seq, seq);
  EXPECT_TRUE(eventually([&] { return log->has_room(); }));
  log->unsubscribe(w);
  registry->shutdown();
}

TEST(NetHost, FinishedStreamIsReleasedOnceItsEndWasReadAndKeptOtherwise) {
  auto a = start_host();
  auto lo = a->dial_loopback();
  auto s1 = a->open_stream(lo.conn_id);
  auto s2 = a->open_stream(lo.conn_id);
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(a->send_stream(*s1, bytes("one"), true));
  ASSERT_TRUE(a->send_stream(*s2, bytes("two"), true));
  const std::uint64_t read_peer = *s1 - 1, kept_peer = *s2 - 1;
  ASSERT_TRUE(eventually([&] {
    auto all = a->streams();
    return find_stream(all, read_peer)->finished && find_stream(all, kept_peer)->finished;
  }));

  Inbox in;
  auto w = in.writer();
  ASSERT_TRUE(a->subscribe_stream(read_peer, w, 0));
  EXPECT_EQ(data_text(in.next()), "one");
  EXPECT_EQ(in.next().kind, proto::kind::net_stream_eof);
  ASSERT_TRUE(eventually([&] { return find_stream(a->streams(), read_peer) == nullptr; }));

  // Unread, the other one stays for any later subscriber.
  Inbox later;
  ASSERT_TRUE(a->subscribe_stream(kept_peer, later.writer(), 0));
  EXPECT_EQ(data_text(later.next()), "two");

  // The released end's sending side is finished with it: the opener sees its stream end.
  Inbox opener;
  ASSERT_TRUE(a->subscribe_stream(*s1, opener.writer(), 0));
  EXPECT_EQ(opener.next().kind, proto::kind::net_stream_eof);
}

TEST(NetHost, DroppingEndsItsWorkersAndDeliversNothingAfterwards) {
  const auto before = threads_named("kiv-broker-net");
  auto a = start_host();
  const auto a_workers = minus(threads_named("kiv-broker-net"), before);
  auto b = start_host();
  const auto b_workers = minus(minus(threads_named("kiv-broker-net"), before), a_workers);
  EXPECT_EQ(a_workers.size(), 2u);
  EXPECT_EQ(b_workers.size(), 2u);
  Inbox presence;
  auto pw = presence.writer();
  a->subscribe_presence(pw, 0);
  ASSERT_TRUE(b->dial(addr_of(*a)));
  EXPECT_EQ(presence.next().kind, proto::kind::net_presence_event);
  auto sid = b->open_stream(1);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(b->send_stream(*sid, bytes("x"), false));
  ASSERT_TRUE(eventually([&] { return !a->streams().empty(); }));
  Inbox data;
  ASSERT_TRUE(a->subscribe_stream(a->streams()[0].stream_id, data.writer(), 0));
  EXPECT_EQ(data_text(data.next()), "x");

  a.reset();  // its connection closes with it: neither "disconnected" nor an eof goes out
  EXPECT_TRUE(new_workers_become(before, b_workers));
  (void)b->send_stream(*sid, bytes("late"), true);
  b.reset();
  EXPECT_TRUE(new_workers_become(before, {}));
  EXPECT_EQ(presence.received(), 1u);
  EXPECT_EQ(data.received(), 1u);
}

// Tasks parked on the host's own pipes and logs are owned by them while holding them: dropping
// the host must free those, and with them each log's hold on its subscriber.
TEST(NetHost, DroppingFreesParkedStreamsAndTheirSubscribers) {
  auto a = start_host();
  const auto lo = a->dial_loopback().conn_id;
  Inbox in;
  std::vector<std::shared_ptr<proto::ConnectionWriter>> writers;
  auto watch = [&](std::uint64_t stream) {
    writers.push_back(in.writer());
    ASSERT_TRUE(a->subscribe_stream(stream, writers.back(), 0));
  };
  // Both read pumps of an idle pair wait on their pipes.
  auto idle = a->open_stream(lo);
  ASSERT_TRUE(idle);
  watch(*idle);
  watch(*idle - 1);
  // One end finished, read and released; the opener's side stays.
  auto half = a->open_stream(lo);
  ASSERT_TRUE(half);
  watch(*half);
  ASSERT_TRUE(a->send_stream(*half, bytes("x"), true));
  watch(*half - 1);
  EXPECT_EQ(data_text(in.next()), "x");
  EXPECT_EQ(in.next().kind, proto::kind::net_stream_eof);
  ASSERT_TRUE(eventually([&] { return find_stream(a->streams(), *half - 1) == nullptr; }));

  a.reset();
  for (const auto& w : writers) EXPECT_EQ(w.use_count(), 1) << "a stream's log outlived its host";
}

struct OneSubnet final : SeedSource {
  std::vector<SubnetSeed> current_seeds() override {
    return {SubnetSeed{"home", std::vector<std::uint8_t>(20, 's'), 1, std::nullopt}};
  }
};

// What the attach gate is told: whether the host is bound to loopback only, and for each stream
// whether its connection proved its peer, on the dialing and the accepting side alike.
TEST(NetHost, ListingSaysWhetherThePeerWasProved) {
  auto open = loopback_config();
  open.bind_mode = BindMode::AnyPort;
  EXPECT_FALSE(start_host(std::move(open))->loopback_only());

  for (const bool seeds : {false, true}) {
    SCOPED_TRACE(seeds ? "seed source" : "no seed source");
    auto cfg = [&] {
      auto c = loopback_config();
      if (seeds) c.seed_source = std::make_shared<OneSubnet>();
      return c;
    };
    auto a = start_host(cfg());
    auto b = start_host(cfg());
    EXPECT_TRUE(a->loopback_only());
    auto dialed = b->dial(addr_of(*a));
    ASSERT_TRUE(dialed) << dialed.error().text();
    auto sid = b->open_stream(dialed->conn_id);
    ASSERT_TRUE(sid);
    ASSERT_TRUE(b->send_stream(*sid, bytes("x"), false));
    ASSERT_TRUE(eventually([&] { return !a->streams().empty(); }));
    EXPECT_EQ(a->streams().at(0).peer_proved, seeds);
    EXPECT_EQ(find_stream(b->streams(), *sid)->peer_proved, seeds);

    // The loopback connection is this node itself.
    auto mine = a->open_stream(a->dial_loopback().conn_id);
    ASSERT_TRUE(mine);
    auto all = a->streams();
    EXPECT_EQ(find_stream(all, *mine)->peer_proved, true);
    EXPECT_EQ(find_stream(all, *mine - 1)->peer_proved, true);
  }
}

TEST(NetHost, FixedPortTakenFailsToStart) {
  auto first = loopback_config();
  first.bind_mode = BindMode::FixedPort;
  auto a = start_host(std::move(first));
  auto taken = addr_of(*a).addrs.at(0).port();
  auto cfg = loopback_config();
  cfg.bind_mode = BindMode::FixedPort;
  cfg.port = taken;
  auto r = NetHost::start(std::move(cfg));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("endpoint bind failed: "));
}

}  // namespace
}  // namespace kiv::net
