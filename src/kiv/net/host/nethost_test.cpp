#include "kiv/net/host/nethost.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "kiv/json/record.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/host/eventlog.hpp"
#include "kiv/net/host/nethost_test_util_test.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/testutil_test.hpp"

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

// Two hosts with a registered connection, b dialing a.
struct Dialed {
  std::shared_ptr<NetHost> a, b;
  std::uint64_t conn = 0;  // b's conn id
  explicit Dialed(NetHostConfig ca = loopback_config(), NetHostConfig cb = loopback_config())
      : a(start_host(std::move(ca))), b(start_host(std::move(cb))) {
    auto d = b->dial(addr_of(*a));
    if (!d) throw std::runtime_error(d.error().text());
    conn = d->conn_id;
  }
  // Opens a stream from b, sends `first`, and gives b's id and a's id of it.
  std::pair<std::uint64_t, std::uint64_t> open(const quic::Bytes& first) {
    auto sid = b->open_stream(conn);
    if (!sid) throw std::runtime_error(sid.error().text());
    const auto before = a->streams().size();
    if (!b->send_stream(*sid, first, false)) throw std::runtime_error("send failed");
    std::uint64_t at_a = 0;
    if (!eventually([&] {
          auto all = a->streams();
          if (all.size() <= before) return false;
          at_a = std::max_element(all.begin(), all.end(), [](auto& x, auto& y) { return x.stream_id < y.stream_id; })
                     ->stream_id;
          return true;
        })) {
      throw std::runtime_error("the stream never reached a");
    }
    return {*sid, at_a};
  }
};

// Data events until the end: their bytes in order, the seq of the first and the eof's next_seq.
struct Received {
  std::string bytes;
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;
};
Received read_to_end(Inbox& in) {
  Received r;
  bool first = true;
  for (;;) {
    auto e = in.next();
    if (e.kind == proto::kind::net_stream_eof) {
      r.next_seq = payload<proto::NetStreamEof>(e).next_seq;
      return r;
    }
    if (first) r.first_seq = payload<proto::NetStreamData>(e).seq;
    first = false;
    r.bytes += data_text(e);
  }
}

// The peer finishing its side ends only the receive direction: our side still answers on it,
// and the stream is released only once both ends are done.
TEST(NetHost, HalfClosedStreamCarriesTheReplyAndGoesOnceBothEnded) {
  Dialed d;
  auto [at_b, at_a] = d.open(bytes("question"));
  ASSERT_TRUE(d.b->send_stream(at_b, {}, true));
  Inbox a_in, b_in;
  ASSERT_TRUE(d.a->subscribe_stream(at_a, a_in.writer(), 0));
  ASSERT_TRUE(d.b->subscribe_stream(at_b, b_in.writer(), 0));
  EXPECT_EQ(read_to_end(a_in).bytes, "question");
  ASSERT_NE(find_stream(d.a->streams(), at_a), nullptr) << "released while its send side was open";

  ASSERT_TRUE(d.a->send_stream(at_a, bytes("response"), true));
  EXPECT_EQ(read_to_end(b_in).bytes, "response");
  EXPECT_TRUE(eventually([&] { return find_stream(d.a->streams(), at_a) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return find_stream(d.b->streams(), at_b) == nullptr; }));
}

// A stream ended both ways but never read to its end stays for a later subscriber.
TEST(NetHost, StreamEndedBothWaysButUnreadIsKeptForReplay) {
  auto a = start_host();
  auto lo = a->dial_loopback();
  auto s = a->open_stream(lo.conn_id);
  ASSERT_TRUE(s);
  const std::uint64_t peer = *s - 1;
  ASSERT_TRUE(a->send_stream(*s, bytes("kept"), true));
  ASSERT_TRUE(a->send_stream(peer, {}, true));
  ASSERT_TRUE(eventually([&] {
    auto all = a->streams();
    return find_stream(all, peer)->finished && find_stream(all, *s)->finished;
  }));
  Inbox later;
  ASSERT_TRUE(a->subscribe_stream(peer, later.writer(), 0));
  EXPECT_EQ(read_to_end(later).bytes, "kept");
  EXPECT_TRUE(eventually([&] { return find_stream(a->streams(), peer) == nullptr; }));
}

// A subscriber that falls behind on an ended stream still gets all of it and its end while more
// ended streams that nobody reads pile up than the host keeps, on this node or from a mesh peer:
// the bound lets go of those, never of a stream whose reader has not had its end.
TEST(NetHost, AReaderBehindOnAnEndedStreamGetsItAllWhileUnreadStreamsPileUp) {
  constexpr std::size_t kChunks = 24, kChunk = 64 * 1024, kPile = kRetainedPerPeer + 8;
  for (const bool mesh : {false, true}) {
    SCOPED_TRACE(mesh ? "from a mesh peer" : "on this node");
    std::optional<Dialed> d;
    std::shared_ptr<NetHost> a, b;
    std::uint64_t conn = 0;
    if (mesh) {
      d.emplace();
      a = d->a, b = d->b, conn = d->conn;
    } else {
      a = b = start_host();
      conn = a->dial_loopback().conn_id;
    }
    // Opens a stream at b, sends `first` on it, and gives b's id and a's id of it. The host
    // numbers streams as they come: on this node the peer end first, from the peer one by one.
    std::uint64_t last_at_a = 0;
    auto open = [&](const quic::Bytes& first) {
      auto at_b = b->open_stream(conn);
      if (!at_b) throw std::runtime_error(at_b.error().text());
      if (!b->send_stream(*at_b, first, false)) throw std::runtime_error("send failed");
      const std::uint64_t at_a = mesh ? ++last_at_a : *at_b - 1;
      if (!mesh) last_at_a = *at_b;
      if (!eventually([&] { return find_stream(a->streams(), at_a) != nullptr; })) {
        throw std::runtime_error("the stream never reached a");
      }
      return std::pair{*at_b, at_a};
    };
    auto end_both_ways = [&](std::uint64_t at_b, std::uint64_t at_a) {
      ASSERT_TRUE(b->send_stream(at_b, {}, true));
      ASSERT_TRUE(eventually([&] { return find_stream(a->streams(), at_a)->finished; }));
      ASSERT_TRUE(a->send_stream(at_a, {}, true));
    };

    const auto sent = pattern(kChunks * kChunk, 7);
    auto chunk = [&](std::size_t i) {
      return quic::Bytes(sent.begin() + static_cast<std::ptrdiff_t>(i * kChunk),
                         sent.begin() + static_cast<std::ptrdiff_t>((i + 1) * kChunk));
    };
    auto [read_b, read_a] = open(chunk(0));
    Inbox in;
    ASSERT_TRUE(a->subscribe_stream(read_a, in.writer(), 0));
    in.hold();  // the reader stops reading for a while
    for (std::size_t i = 1; i < kChunks; ++i) ASSERT_TRUE(b->send_stream(read_b, chunk(i), false));
    end_both_ways(read_b, read_a);

    std::uint64_t first_abandoned = 0;
    for (std::size_t i = 0; i < kPile; ++i) {
      auto [at_b, at_a] = open(bytes("x"));
      if (i == 0) first_abandoned = at_a;
      end_both_ways(at_b, at_a);
    }
    // Once the pile is down to the bound, every one of it has settled: one still unsettled
    // would be listed on top.
    ASSERT_TRUE(eventually([&] { return a->streams().size() == 1 + kRetainedPerPeer; }))
        << a->streams().size() << " streams";

    in.release();
    auto got = read_to_end(in);
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes == std::string(sent.begin(), sent.end()));
    EXPECT_TRUE(eventually([&] { return find_stream(a->streams(), read_a) == nullptr; }))
        << "kept after its end was read";
    Inbox late;
    auto r = a->subscribe_stream(first_abandoned, late.writer(), 0);
    ASSERT_FALSE(r) << "the oldest unread stream was kept";
    EXPECT_EQ(r.error().text(), fmt::format("no such stream {}", first_abandoned));
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A broker connection that reads a stream to its end and then goes leaves nothing behind: no
// deliverer thread, no hold on its writer, no descriptor.
TEST(NetHost, ReleasedStreamsLetTheirSubscribersGo) {
  Dialed d;
  const auto threads = threads_named("kiv-net-deliver").size();
  const auto fds = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    auto [at_b, at_a] = d.open(bytes("ping"));
    ASSERT_TRUE(d.b->send_stream(at_b, {}, true));
    Inbox in;
    auto w = in.writer();
    ASSERT_TRUE(d.a->subscribe_stream(at_a, w, 0));
    EXPECT_EQ(read_to_end(in).bytes, "ping");
    ASSERT_TRUE(d.a->send_stream(at_a, bytes("pong"), true));
    ASSERT_TRUE(eventually([&] { return find_stream(d.a->streams(), at_a) == nullptr; }));
    d.a->unsubscribe_stream(at_a, w);  // the broker connection ends: the id is gone already
    ASSERT_TRUE(eventually([&] { return w.use_count() == 1; })) << "round " << i;
  }
  EXPECT_TRUE(eventually([&] { return d.a->active_deliverers() == 0; }));
  EXPECT_TRUE(eventually([&] { return threads_named("kiv-net-deliver").size() == threads; }));
  EXPECT_EQ(open_descriptors(), fds);
}

// ---- memory a peer can make a host hold ------------------------------------------------------

std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }
std::string pattern_range(std::size_t from, std::size_t to) {
  std::string out(to - from, '\0');
  for (std::size_t i = from; i < to; ++i) out[i - from] = static_cast<char>(byte_at(i));
  return out;
}

constexpr std::size_t kBig = 64u << 20;
constexpr std::size_t kSendPiece = 1u << 20;

// Sends [from, to) of the pattern in pieces, running `after` after each.
template <class F>
void send_pattern(NetHost& h, std::uint64_t sid, std::size_t from, std::size_t to, F after) {
  for (std::size_t at = from; at < to; at += kSendPiece) {
    auto piece = pattern_range(at, std::min(to, at + kSendPiece));
    auto r = h.send_stream(sid, quic::Bytes(piece.begin(), piece.end()), false);
    ASSERT_TRUE(r) << r.error().text();
    after();
  }
}

TEST(NetHostMemory, UnsubscribedStreamKeepsOnlyItsNewestBytes) {
  Dialed d;
  auto [at_b, at_a] = d.open(bytes(pattern_range(0, 1)));
  std::uint64_t most = 0;
  send_pattern(*d.b, at_b, 1, kBig, [&] { most = std::max(most, d.a->unsubscribed_bytes()); });
  ASSERT_TRUE(d.b->send_stream(at_b, {}, true));
  ASSERT_TRUE(eventually([&] { return find_stream(d.a->streams(), at_a)->finished; }));
  EXPECT_LE(most, kLogByteBudget);
  EXPECT_LE(d.a->unsubscribed_bytes(), kLogByteBudget);

  Inbox in;
  ASSERT_TRUE(d.a->subscribe_stream(at_a, in.writer(), 0));
  auto got = read_to_end(in);
  EXPECT_GT(got.first_seq, 0u) << "the oldest chunks are forgotten";
  EXPECT_LE(got.bytes.size(), kLogByteBudget);
  EXPECT_GE(got.bytes.size(), kLogByteBudget - kMaxChunkBytes);
  EXPECT_TRUE(got.bytes == pattern_range(kBig - got.bytes.size(), kBig)) << "not the newest bytes";
  EXPECT_EQ(d.a->unsubscribed_bytes(), 0u);
}

TEST(NetHostMemory, SubscriberThatKeepsUpGetsEveryByte) {
  // Under a sanitizer, still four times the log's budget: enough for trimming to show.
  constexpr std::size_t kBytes = platform::kSanitizerSlowdown > 1 ? 4 * kLogByteBudget : kBig;
  Dialed d;
  auto [at_b, at_a] = d.open(bytes(pattern_range(0, 1)));
  Inbox in;
  ASSERT_TRUE(d.a->subscribe_stream(at_a, in.writer(), 0));
  std::thread sender([&] {
    send_pattern(*d.b, at_b, 1, kBytes, [] {});
    EXPECT_TRUE(d.b->send_stream(at_b, {}, true));
  });
  auto got = read_to_end(in);
  sender.join();
  EXPECT_EQ(got.first_seq, 0u);
  EXPECT_EQ(got.bytes.size(), kBytes);
  EXPECT_TRUE(got.bytes == pattern_range(0, kBytes));
}

// Streams nobody subscribes to hold no more than the host's budget together: their pumps wait,
// and once subscribed they go on with nothing lost.
TEST(NetHostMemory, UnsubscribedStreamsWaitAtTheHostBudget) {
  auto cfg = loopback_config();
  cfg.limits.unsubscribed_bytes = 1u << 20;
  Dialed d(std::move(cfg));
  constexpr std::size_t kStreams = 4, kEach = 1u << 20;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
  // Every stream is open before the bulk goes: once the budget is reached the connection's
  // window widens no further, so a stream opened after that could not get its first byte in.
  for (std::size_t i = 0; i < kStreams; ++i) ids.push_back(d.open(bytes(pattern_range(0, 1))));
  for (const auto& id : ids) send_pattern(*d.b, id.first, 1, kEach, [] {});
  const std::uint64_t bound = (1u << 20) + kStreams * kMaxChunkBytes;
  // The pumps read until the budget is reached, then wait.
  ASSERT_TRUE(eventually([&] { return d.a->unsubscribed_bytes() >= (1u << 20); }));
  EXPECT_LE(d.a->unsubscribed_bytes(), bound);

  std::vector<std::unique_ptr<Inbox>> ins;
  for (auto [at_b, at_a] : ids) {
    ins.push_back(std::make_unique<Inbox>());
    ASSERT_TRUE(d.a->subscribe_stream(at_a, ins.back()->writer(), 0));
    ASSERT_TRUE(d.b->send_stream(at_b, {}, true));
  }
  for (auto& in : ins) EXPECT_TRUE(read_to_end(*in).bytes == pattern_range(0, kEach));
}

// ---- incoming connections ------------------------------------------------------------------------

// Pairing connections are served by the pairing host and never enter the connection table; a
// joiner blocks in pair_join until its ceremony has ended.
TEST(NetHostPairing, JoinsThroughTheHostOutsideTheConnectionTable) {
  store::testing::TempDir holder_dir, joiner_dir;
  store::SubnetSeed seed{};
  seed.fill(7);
  {
    store::SubnetStore s;
    ASSERT_TRUE(s.create("home", seed, 1));
    ASSERT_TRUE(s.save_to(holder_dir.path() / "subnet.json"));
  }
  auto clock = std::make_shared<pairing::ManualCeremonyClock>(9000);
  auto config = [&](const store::testing::TempDir& d) {
    auto c = loopback_config();
    c.identity_dir = d.path();
    c.ceremony_clock = clock;
    return c;
  };
  auto a = start_host(config(holder_dir));
  auto b = start_host(config(joiner_dir));
  auto r = b->pair_join("home", pairing::wire::code_for_step(seed, 9000 / 30), addr_of(*a));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "joined subnet 'home'");
  EXPECT_TRUE(store::SubnetStore::load_from(joiner_dir.path() / "subnet.json").find("home"));
  EXPECT_TRUE(eventually([&] {
    auto roster = store::RosterStore::load_from(holder_dir.path() / "roster.json");
    return std::any_of(roster.members.begin(), roster.members.end(),
                       [&](const auto& m) { return m.pubkey_hex == b->node_id_hex(); });
  }));
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_TRUE(a->presence_events().empty());
}

// The join's caller is answered even when the host goes away under it.
TEST(NetHostPairing, AHostDroppedDuringAJoinStillAnswers) {
  store::testing::TempDir dir;
  IoThreads io;
  Key k;
  auto silent = bind_loopback(io.io, k);  // accepts, then never says a word
  auto accepted = silent->async_accept(asio::use_future);
  auto cfg = loopback_config();
  cfg.identity_dir = dir.path();
  auto host = start_host(std::move(cfg));
  NetHost* raw = host.get();
  const EndpointAddr to{k.pk, silent->addr().addrs};
  auto answer = std::async(std::launch::async, [raw, to] { return raw->pair_join("home", "123456", to); });
  auto held = await(accepted);  // the ceremony waits on it now
  ASSERT_TRUE(held);
  host.reset();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  auto r = answer.get();
  // Mid-dial or mid-ceremony, depending on how far the handshake had come.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().class_text(), ::testing::AnyOf("other", "no-seed-holder")) << r.error().text();
  silent->close();
}

// The acceptor's close can beat the dialer's handshake confirmation or follow it: either way
// the dialer ends up without the connection.
::testing::AssertionResult dial_refused(NetHost& from, const NetHost& to) {
  auto r = from.dial(addr_of(to));
  if (!r) {
    if (r.error().text().find("connection limit reached") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().text();
  }
  if (eventually([&] { return !from.remote_id_hex(r->conn_id); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the connection stayed";
}

// One remote id holds at most so many incoming connections, and the host so many in all; the
// ones beyond are closed, and other nodes still get in. The one key is a stranger's, whose
// connections each keep open: a stranger takes none of its own places.
TEST(NetHostCaps, ConnectionsBeyondTheCapsAreRefused) {
  auto cfg = loopback_config();
  cfg.limits.conns = kMaxConnsPerPeer + 2;
  auto a = start_host(std::move(cfg));
  auto c = start_host(), late = start_host();
  IoThreads io;
  Key key;
  auto b = bind_loopback(io.io, key);
  // Over IPv4 alone: a second handshake after the stagger would hold a place for a moment.
  auto to = addr_of(*a);
  std::erase_if(to.addrs, [](const SocketAddr& s) { return s.family() != AF_INET; });
  std::vector<std::shared_ptr<Connection>> held;
  for (std::size_t i = 0; i < kMaxConnsPerPeer; ++i) {
    auto r = await(b->async_dial(to, asio::use_future));
    ASSERT_TRUE(r) << r.error().message();
    held.push_back(*r);
  }
  auto over = await(b->async_dial(to, asio::use_future));
  ASSERT_FALSE(over) << "the 17th of one key";
  EXPECT_THAT(over.error().message(), HasSubstr("connection limit reached"));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == kMaxConnsPerPeer; }));
  for (const auto& h : held) EXPECT_FALSE(h->close_info().has_value()) << h->close_info()->text();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->dial(addr_of(*a)));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == kMaxConnsPerPeer + 2; }));
  EXPECT_TRUE(dial_refused(*late, *a)) << "over the host's cap";
  EXPECT_EQ(a->conn_count(), kMaxConnsPerPeer + 2);

  // A place freed is a place taken again.
  c.reset();
  EXPECT_TRUE(eventually([&] { return a->conn_count() == kMaxConnsPerPeer; }));
  auto again = late->dial(addr_of(*a));
  ASSERT_TRUE(again);
  EXPECT_TRUE(eventually([&] { return a->conn_count() == kMaxConnsPerPeer + 1; }));
  EXPECT_EQ(late->conn_count(), 1u);
  b->close();
}

// A node keeps no more than the cap of the connections it dialed to one peer: a dial past it
// closes its own oldest one that carries no open stream, one no client holds first, and fails
// while each carries one. Both are members, so the peer has a place for each newcomer whatever
// it has yet seen close.
TEST(NetHostCaps, ADialerHoldsNoMoreThanTheCapToOnePeer) {
  struct OneSeed final : SeedSource {
    std::vector<SubnetSeed> current_seeds() override {
      return {SubnetSeed{"home", std::vector<std::uint8_t>(20, 's'), 1, std::nullopt}};
    }
  };
  auto seeded = [] {
    auto c = loopback_config();
    c.seed_source = std::make_shared<OneSeed>();
    return c;
  };
  auto a = start_host(seeded()), b = start_host(seeded());
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < 40; ++i) {
    auto r = b->dial(addr_of(*a));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    ids.push_back(r->conn_id);
  }
  EXPECT_TRUE(eventually([&] { return b->conn_count() == kMaxConnsPerPeer; })) << b->conn_count();
  EXPECT_TRUE(eventually([&] { return a->conn_count() == kMaxConnsPerPeer; })) << a->conn_count();
  std::vector<std::uint64_t> kept(ids.end() - kMaxConnsPerPeer, ids.end());
  for (auto id : kept) ASSERT_TRUE(b->remote_id_hex(id)) << "a newer connection went before an older one: " << id;
  auto busy = [&](std::uint64_t id) {
    auto sid = b->open_stream(id);
    ASSERT_TRUE(sid) << sid.error().text();
  };
  for (std::size_t i = 2; i < kept.size(); ++i) busy(kept[i]);
  b->release_conn(kept[1]);
  auto newest = b->dial(addr_of(*a));
  ASSERT_TRUE(newest) << newest.error().text();
  EXPECT_TRUE(eventually([&] { return !b->remote_id_hex(kept[1]); })) << "the unheld one stayed";
  EXPECT_TRUE(b->remote_id_hex(kept[0])) << "a held one went before an unheld one";
  kept[1] = newest->conn_id;
  busy(kept[0]);
  busy(kept[1]);
  auto over = b->dial(addr_of(*a));
  ASSERT_FALSE(over) << "a connection carrying a stream was closed for a dial";
  EXPECT_THAT(over.error().text(), HasSubstr("connection limit reached"));
  for (auto id : kept) EXPECT_TRUE(b->remote_id_hex(id)) << id;
}

// A dialed connection lives while a client holds it or it carries an open stream; once neither,
// it is closed after the grace, and the peer sees it go.
TEST(NetHostCaps, ADialedConnectionNobodyUsesIsClosedAfterTheGrace) {
  auto cfg = loopback_config();
  cfg.limits.unused_grace = std::chrono::milliseconds(50);
  auto b = start_host(std::move(cfg));
  auto a = start_host();
  auto held = b->dial(addr_of(*a)), streaming = b->dial(addr_of(*a)), left = b->dial(addr_of(*a));
  ASSERT_TRUE(held && streaming && left);
  auto sid = b->open_stream(streaming->conn_id);
  ASSERT_TRUE(sid) << sid.error().text();
  ASSERT_TRUE(b->send_stream(*sid, bytes("hi"), false));
  b->release_conn(streaming->conn_id);
  b->release_conn(left->conn_id);
  ASSERT_TRUE(eventually([&] { return !b->remote_id_hex(left->conn_id); }));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 2; })) << a->conn_count();
  // Past several graces, the other two are still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(b->remote_id_hex(held->conn_id));
  EXPECT_TRUE(b->remote_id_hex(streaming->conn_id));

  // Ended both ways, the stream leaves its connection unused.
  ASSERT_TRUE(eventually([&] { return a->streams().size() == 1; }));
  ASSERT_TRUE(a->send_stream(a->streams().front().stream_id, {}, true));
  ASSERT_TRUE(b->send_stream(*sid, {}, true));
  EXPECT_TRUE(eventually([&] { return !b->remote_id_hex(streaming->conn_id); }));
  EXPECT_TRUE(b->remote_id_hex(held->conn_id));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; })) << a->conn_count();
}

// The loopback port of the first meet endpoint a PAIR_MEET_UP line reports.
std::optional<std::uint16_t> meet_port(const diag::Capture& lines) {
  static const std::regex up(R"(^PAIR_MEET_UP:.* addrs: \[127\.0\.0\.1:(\d+))");
  for (const auto& l : lines.lines()) {
    std::smatch m;
    if (std::regex_search(l, m, up)) return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  return std::nullopt;
}

bool udp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A holds a subnet, so its rendezvous scheduler runs a meet endpoint too: none outlives it.
TEST(NetHost, DroppingEndsItsWorkersAndDeliversNothingAfterwards) {
  const auto before = threads_named("kiv-broker-net");
  store::testing::TempDir a_dir;
  {
    store::SubnetStore s;
    ASSERT_TRUE(s.create("home", store::SubnetSeed{}, 1));
    ASSERT_TRUE(s.save_to(a_dir.path() / "subnet.json"));
  }
  diag::Capture lines;
  auto a_cfg = loopback_config();
  a_cfg.identity_dir = a_dir.path();
  a_cfg.ceremony_clock = quiet_clock();
  auto a = start_host(std::move(a_cfg));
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
  ASSERT_TRUE(eventually([&] { return meet_port(lines).has_value(); }));
  const std::uint16_t meet = *meet_port(lines);
  EXPECT_FALSE(udp_port_free(meet));

  a.reset();  // its connection closes with it: neither "disconnected" nor an eof goes out
  EXPECT_TRUE(udp_port_free(meet)) << "a meet endpoint outlived its host";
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
  // Ended both ways and read: released.
  auto half = a->open_stream(lo);
  ASSERT_TRUE(half);
  watch(*half);
  ASSERT_TRUE(a->send_stream(*half, bytes("x"), true));
  ASSERT_TRUE(a->send_stream(*half - 1, {}, true));
  watch(*half - 1);
  // "x" and both ends' eofs, in whichever order their deliverers get there.
  std::multiset<std::string> kinds;
  for (int i = 0; i < 3; ++i) kinds.insert(in.next().kind);
  EXPECT_EQ(kinds, (std::multiset<std::string>{std::string(proto::kind::net_stream_data),
                                               std::string(proto::kind::net_stream_eof),
                                               std::string(proto::kind::net_stream_eof)}));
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
  open.ceremony_clock = quiet_clock();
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
  first.ceremony_clock = quiet_clock();
  auto a = start_host(std::move(first));
  auto taken = addr_of(*a).addrs.at(0).port();
  auto cfg = loopback_config();
  cfg.bind_mode = BindMode::FixedPort;
  cfg.port = taken;
  auto r = NetHost::start(std::move(cfg));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("endpoint bind failed: "));
}

// Whether a plain socket, sharing nothing, can bind `at`.
bool udp_addr_free(const SocketAddr& at) {
  const int fd = ::socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  if (at.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const bool ok = ::bind(fd, at.data(), at.size()) == 0;
  ::close(fd);
  return ok;
}

// A stopped host gives its addresses back while its handle is still held (a broker keeps its
// own until it goes): a node that comes up again on its fixed port binds it.
TEST(NetHost, StopFreesItsAddressesWhileTheHandleIsHeld) {
  auto a = start_host();
  auto b = start_host();
  ASSERT_TRUE(b->dial(addr_of(*a)));
  for (auto* host : {&a, &b}) {
    const auto addrs = addr_of(**host).addrs;
    std::set<int> families;
    for (const auto& at : addrs) {
      families.insert(at.family());
      EXPECT_FALSE(udp_addr_free(at)) << at.to_string();
    }
    EXPECT_TRUE(families.contains(AF_INET));
    (*host)->stop();
    for (const auto& at : addrs) EXPECT_TRUE(udp_addr_free(at)) << at.to_string() << " is still bound";
  }

  auto fixed = loopback_config();
  fixed.bind_mode = BindMode::FixedPort;
  fixed.ceremony_clock = quiet_clock();
  auto first = start_host(std::move(fixed));
  const auto port = addr_of(*first).addrs.at(0).port();
  first->stop();
  auto again = loopback_config();
  again.bind_mode = BindMode::FixedPort;
  again.port = port;
  again.ceremony_clock = quiet_clock();
  auto second = NetHost::start(std::move(again));
  EXPECT_TRUE(second) << second.error().text();
}

// The process has one clock-correction switch, and every host sets it as it starts (a start
// that fails too): the host started last holds, whatever the others bound.
TEST(NetHost, TheHostStartedLastSetsTheProcesssClockCorrection) {
  auto beyond = [](BindMode mode) {
    auto c = loopback_config();
    c.bind_mode = mode;
    c.ceremony_clock = quiet_clock();
    return c;
  };
  auto local = start_host();
  EXPECT_FALSE(clock_correction_enabled());
  auto open = start_host(beyond(BindMode::AnyPort));
  EXPECT_TRUE(clock_correction_enabled());
  auto local_again = start_host();
  EXPECT_FALSE(clock_correction_enabled());
  auto taken = beyond(BindMode::FixedPort);
  taken.port = addr_of(*open).addrs.at(0).port();
  EXPECT_FALSE(NetHost::start(std::move(taken)));
  EXPECT_TRUE(clock_correction_enabled());
  set_clock_correction_enabled(true);
}

}  // namespace
}  // namespace kiv::net
