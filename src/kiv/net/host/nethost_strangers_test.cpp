// The network host under peers it does not know that do not play along: streams recycled
// without end, data nobody subscribes to left behind, and connections that fill its slots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/net/host/nethost_test_util_test.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;

// A foreign QUIC client: an endpoint of its own with a fresh key, on loopback.
struct Stranger {
  IoThreads io;
  Key key;
  std::shared_ptr<Endpoint> ep = bind_loopback(io.io, key);

  std::shared_ptr<Connection> dial(const NetHost& to) {
    auto r = await(ep->async_dial(addr_of(to), asio::use_future));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  ~Stranger() { ep->close(); }
};

// `n` streams on `conn` with `each` bytes written on each, kept open by the handles returned.
std::vector<std::shared_ptr<Stream>> push_streams(const std::shared_ptr<Connection>& conn, std::size_t n,
                                                  std::size_t each) {
  std::vector<std::shared_ptr<Stream>> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto st = await(conn->async_open_bi(asio::use_future));
    if (!st) throw std::runtime_error(st.error().text);
    if (!await((*st)->async_write(pattern(each, static_cast<std::uint32_t>(i)), asio::use_future))) {
      throw std::runtime_error("write failed");
    }
    held.push_back(*st);
  }
  return held;
}

// One byte and the end, then the peer gives the stream up at once and opens the next. The
// transport closes each such stream on its own; the host must still let it go, or the peer's
// credit comes back for every stream while the host keeps them all.
TEST(NetHostStrangers, RecycledStreamsStayBounded) {
  struct Row {
    const char* what;
    bool reset;  // RESET_STREAM after the byte; otherwise FIN, then STOP_SENDING
  };
  const Row rows[] = {{"FIN, then STOP_SENDING", false}, {"RESET_STREAM", true}};
  constexpr std::size_t kStreams = 1500;
  // Streams open at the transport, those ended and kept for a late replay, and a margin for
  // what is on its way.
  constexpr std::size_t kBound = 128 + kRetainedPerPeer + 64;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = start_host();
    Stranger s;
    auto conn = s.dial(*a);
    std::size_t most = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto st = await(conn->async_open_bi(asio::use_future));
      ASSERT_TRUE(st) << st.error().text;
      ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'x'}, asio::use_future)));
      if (row.reset) {
        (*st)->reset(1);
      } else {
        ASSERT_TRUE(await((*st)->async_finish(asio::use_future)));
        (*st)->stop_reading(1);
      }
      if (i % 16 == 0) most = std::max(most, a->streams().size());
    }
    most = std::max(most, a->streams().size());
    EXPECT_LE(most, kBound) << "streams held at once";
    conn->close(0, {});
    // Once it has gone, what is left is no more than the replay window of ended streams.
    EXPECT_TRUE(eventually([&] { return a->conn_count() == 0; }));
    EXPECT_TRUE(eventually([&] { return a->streams().size() <= kRetainedPerPeer; }))
        << a->streams().size() << " streams stay after the peer left";
  }
}

// Ended streams that nobody reads are let go by peer: one peer's pile stays within its share,
// by count and by bytes, and past the host's bound it is the peer holding the most that gives
// up its oldest, so what another peer left earlier stays whole.
TEST(NetHostStrangers, OnePeersEndedUnreadStreamsLeaveAnothersAlone) {
  constexpr std::size_t kEarlier = 3, kPile = kRetainedPerPeer + 16, kPiece = 16 * 1024;
  struct Row {
    const char* what;
    NetHostLimits limits;
    std::size_t each;  // bytes on each stream of the pile
    std::size_t kept;  // of the pile
  };
  NetHostLimits peer_bytes, host_count, host_bytes;
  peer_bytes.retained_bytes_per_peer = 4 * kPiece;
  host_count.retained_streams = 12;
  host_bytes.retained_bytes = 6 * kPiece;  // the earlier streams hold a byte each
  const Row rows[] = {
      {"streams of a peer", {}, 1, kRetainedPerPeer},
      {"bytes of a peer", peer_bytes, kPiece, 4},
      {"streams of the host", host_count, 1, 12 - kEarlier},
      {"bytes of the host", host_bytes, kPiece, 5},
  };
  // One stream each: its bytes, the end, and the peer gives it up; it has ended both ways.
  auto leave = [](const std::shared_ptr<Connection>& conn, std::size_t n, std::size_t each) {
    for (std::size_t i = 0; i < n; ++i) {
      auto st = await(conn->async_open_bi(asio::use_future));
      ASSERT_TRUE(st) << st.error().text;
      ASSERT_TRUE(await((*st)->async_write(pattern(each, static_cast<std::uint32_t>(i)), asio::use_future)));
      ASSERT_TRUE(await((*st)->async_finish(asio::use_future)));
      (*st)->stop_reading(1);
    }
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto cfg = loopback_config();
    cfg.limits = row.limits;
    auto a = start_host(std::move(cfg));
    Stranger earlier, piling;
    auto of = [&](const Stranger& s) {
      std::vector<std::uint64_t> ids;
      for (const auto& info : a->streams()) {
        if (info.remote_id_hex == quic::to_hex(s.key.pk)) ids.push_back(info.stream_id);
      }
      return ids;
    };
    // Held open: a stranger's unread streams go with its connection.
    auto earlier_conn = earlier.dial(*a), piling_conn = piling.dial(*a);
    leave(earlier_conn, kEarlier, 1);
    ASSERT_TRUE(eventually([&] { return of(earlier).size() == kEarlier; }));
    const auto kept_earlier = of(earlier);
    leave(piling_conn, kPile, row.each);
    // Once the pile is down to its bound, every one of it has settled: one still unsettled
    // would be listed on top.
    EXPECT_TRUE(eventually([&] { return of(piling).size() == row.kept; }))
        << ::testing::PrintToString(of(piling)) << " of the pile kept";
    EXPECT_EQ(of(earlier), kept_earlier) << "another peer's pile pushed them out";
  }
}

// Pumps waiting for room in the host's budget of unsubscribed bytes end once their connection
// has closed: nobody will ever read them, and they would keep the whole connection alive. The
// bytes they kept go too.
TEST(NetHostStrangers, WaitingPumpsEndWhenTheirConnectionCloses) {
  constexpr std::uint64_t kBudget = 1u << 20;
  auto cfg = loopback_config();
  cfg.limits.unsubscribed_bytes = kBudget;
  auto a = start_host(std::move(cfg));
  constexpr std::size_t kStreams = 4, kEach = 1u << 20;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Stranger s;
    auto conn = s.dial(*a);
    auto held = push_streams(conn, kStreams, kEach);
    ASSERT_TRUE(eventually([&] { return a->unsubscribed_bytes() >= kBudget; }));
    auto unfinished = [&] {
      std::size_t n = 0;
      for (const auto& st : a->streams()) n += !st.finished;
      return n;
    };
    ASSERT_GT(unfinished(), 0u) << "the pumps do not wait";
    conn->close(0, {});
    EXPECT_TRUE(eventually([&] { return unfinished() == 0; })) << unfinished() << " pumps still wait";
    EXPECT_TRUE(eventually([&] { return a->conn_count() == 0; }));
    // Nobody asked for a stranger's bytes: they go with it, not with 64 streams that end later.
    EXPECT_TRUE(eventually([&] { return a->unsubscribed_bytes() == 0; })) << a->unsubscribed_bytes();
  }
}

// Strangers pushing data nobody subscribes to fill no more than their share of the host's
// budget for it: a peer in the roster still finds room, and its stream is read to its end.
TEST(NetHostStrangers, StrangersLeaveTheUnsubscribedBudgetRoomForGenuinePeers) {
  constexpr std::uint64_t kBudget = 1u << 20, kShare = kBudget / 4;
  constexpr std::size_t kStreams = 4, kEach = 1u << 20, kGenuine = 256u << 10;
  store::testing::TempDir dir;
  Stranger genuine;
  write_roster(dir.path(), quic::to_hex(genuine.key.pk));
  auto cfg = loopback_config();
  cfg.identity_dir = dir.path();
  cfg.limits.unsubscribed_bytes = kBudget;
  cfg.limits.stranger_unsubscribed_bytes = kShare;
  auto a = start_host(std::move(cfg));

  Stranger s;
  auto conn = s.dial(*a);
  auto held = push_streams(conn, kStreams, kEach);
  ASSERT_TRUE(eventually([&] { return a->unsubscribed_bytes() >= kShare; }));

  auto mine = genuine.dial(*a);
  auto st = await(mine->async_open_bi(asio::use_future));
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE(await((*st)->async_write(pattern(kGenuine, 9), asio::use_future)));
  ASSERT_TRUE(await((*st)->async_finish(asio::use_future)));
  const std::string genuine_hex = quic::to_hex(genuine.key.pk);
  EXPECT_TRUE(eventually([&] {
    for (const auto& info : a->streams()) {
      if (info.remote_id_hex == genuine_hex && info.finished) return true;
    }
    return false;
  })) << "the genuine peer's stream was not read to its end";
  // A pump reads at most one chunk past the budget it saw.
  EXPECT_LE(a->unsubscribed_bytes(), kShare + kStreams * kMaxChunkBytes + kGenuine);
}

// Idle streams of strangers are bounded across the host, however many connections hold
// them: the ones beyond are let go as they arrive.
TEST(NetHostStrangers, StrangersStreamsAreBoundedAcrossTheHost) {
  constexpr std::size_t kEach = quic::kRestrainedBidiStreams, kCap = kEach + kEach / 2;
  auto cfg = loopback_config();
  cfg.limits.stranger_streams = kCap;
  auto a = start_host(std::move(cfg));
  Stranger s1, s2;
  std::vector<std::shared_ptr<Stream>> held;
  for (auto* s : {&s1, &s2}) {
    auto conn = s->dial(*a);
    for (std::size_t i = 0; i < kEach; ++i) {
      auto st = await(conn->async_open_bi(asio::use_future));
      ASSERT_TRUE(st) << st.error().text;
      ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'x'}, asio::use_future)));
      held.push_back(*st);
    }
  }
  // Both connections' streams have all arrived once the second's last one has.
  EXPECT_TRUE(eventually([&] { return a->streams().size() >= kCap; }));
  EXPECT_EQ(a->streams().size(), kCap);
}

// A stranger's stream turned away at the host's bound gives no credit back, or the stranger
// opens the next at once and a crowd of them keeps the host turning streams away at full speed.
// A stream the host took still gives its credit back once it has ended.
TEST(NetHostStrangers, AStrangerOverTheStreamBoundOpensNoFurtherStream) {
  constexpr std::size_t kCap = 3, kOpened = quic::kMaxBidiStreams;
  auto cfg = loopback_config();
  cfg.limits.stranger_streams = kCap;
  auto a = start_host(std::move(cfg));
  Stranger s;
  auto conn = s.dial(*a);
  std::vector<std::shared_ptr<Stream>> held;
  std::vector<std::future<bool>> closed;
  for (std::size_t i = 0; i < kOpened; ++i) {
    auto st = await(conn->async_open_bi(asio::use_future));
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'x'}, asio::use_future)));
    closed.push_back((*st)->async_wait_closed(asio::use_future));
    held.push_back(*st);
  }
  auto ended = [&] {
    std::size_t n = 0;
    for (auto& f : closed) n += f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  // Those turned away are ended by the host; their credit would come back with that.
  ASSERT_TRUE(eventually([&] { return ended() == kOpened - kCap; })) << ended();
  EXPECT_EQ(a->streams().size(), kCap);
  auto next = conn->async_open_bi(asio::use_future);
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "a stream turned away gave its credit back";

  // One the host took ends both ways: its credit comes back, and the waiting open goes through.
  std::size_t taken = 0;
  while (closed[taken].wait_for(std::chrono::seconds(0)) == std::future_status::ready) ++taken;
  ASSERT_TRUE(await(held[taken]->async_finish(asio::use_future)));
  held[taken]->stop_reading(1);
  auto opened = await(std::move(next));
  EXPECT_TRUE(opened) << opened.error().text;
}

// Strangers may hold no more than their own share of the host's connections, and a peer in the
// roster that finds the host full takes the place of the oldest stranger.
TEST(NetHostStrangers, GenuinePeerGetsInWhileStrangersHoldEverySlot) {
  store::testing::TempDir dir;
  auto genuine_cfg = loopback_config();
  write_roster(dir.path(), genuine_cfg.node_key.public_key().to_hex());
  constexpr std::size_t kConns = 8, kStrangers = 6;
  auto cfg = loopback_config();
  cfg.identity_dir = dir.path();
  cfg.limits.conns = kConns;
  cfg.limits.stranger_conns = kStrangers;
  auto a = start_host(std::move(cfg));
  std::vector<std::shared_ptr<NetHost>> strangers;
  for (std::size_t i = 0; i < kStrangers; ++i) {
    strangers.push_back(start_host());
    auto r = strangers.back()->dial(addr_of(*a));
    ASSERT_TRUE(r) << r.error().text();
    // In order, so the first is the oldest.
    ASSERT_TRUE(eventually([&] { return a->conn_count() == i + 1; }));
  }
  // Refused as its handshake completes: its dial fails with the host's own close, instead of
  // succeeding to be closed at once.
  auto late = start_host();
  auto r = late->dial(addr_of(*a));
  ASSERT_FALSE(r) << "a stranger beyond their share was told it dialled";
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("connection limit reached"));
  EXPECT_EQ(late->conn_count(), 0u);

  auto genuine = start_host(std::move(genuine_cfg));
  for (std::size_t i = 0; i < kConns - kStrangers + 1; ++i) {
    auto g = genuine->dial(addr_of(*a));
    ASSERT_TRUE(g) << g.error().text();
  }
  EXPECT_TRUE(eventually([&] { return strangers.front()->conn_count() == 0; })) << "the oldest stranger stays";
  EXPECT_TRUE(eventually([&] { return a->conn_count() == kConns; }));
  EXPECT_EQ(genuine->conn_count(), kConns - kStrangers + 1);
  for (std::size_t i = 1; i < kStrangers; ++i) EXPECT_EQ(strangers[i]->conn_count(), 1u) << i;
}

}  // namespace
}  // namespace kiv::net
