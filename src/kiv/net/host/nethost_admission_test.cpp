// Who gets a place on a full host, and what a dialer is told: a member near or far gets in past
// a crowd that comes back as soon as it is refused, strangers that talk keep no member out, a place once given
// is not taken back by the caps, and a proof cut short by the host's close says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <future>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/net/host/nethost_test_util_test.hpp"
#include "kiv/net/seedproof/exchange.hpp"
#include "kiv/net/seedproof/seedproof.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;
using ::testing::HasSubstr;

constexpr std::string_view kCutByLimit = "closed by peer with code 16: connection limit reached";

// The host's IPv4 address alone: a dial over both would race a second handshake after the
// stagger, and its loser would hold a place for a moment.
EndpointAddr v4_of(const NetHost& to) {
  auto a = addr_of(to);
  std::erase_if(a.addrs, [](const SocketAddr& s) { return s.family() != AF_INET; });
  return a;
}

// A foreign QUIC client under a fresh key that never says a word after its handshake.
struct Silent {
  IoThreads io;
  Key key;
  std::shared_ptr<Endpoint> ep = bind_loopback(io.io, key);
  ConnectResult dial(const NetHost& to) { return await(ep->async_dial(v4_of(to), asio::use_future)); }
  ~Silent() { ep->close(); }
};

// One subnet's seed, read as a proof starts; while held, every proof of the accepting host
// waits there, past its peer's offer.
struct HeldSeeds final : SeedSource {
  std::vector<SubnetSeed> current_seeds() override {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, platform::generous(std::chrono::seconds(20)), [&] { return !held; });
    return {SubnetSeed{"home", std::vector<std::uint8_t>(20, 's'), 1, std::nullopt}};
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // Until a proof has come to read its seeds: its peer is in, and its offer on its way.
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return entered > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  int entered = 0;
};

struct Seeds final : SeedSource {
  std::vector<SubnetSeed> current_seeds() override {
    return {SubnetSeed{"home", std::vector<std::uint8_t>(20, 's'), 1, std::nullopt}};
  }
};

// Proofs wait on held seeds here: no bound of theirs may end one first.
NetHostConfig seeded_config(std::shared_ptr<SeedSource> seeds) {
  auto c = loopback_config();
  c.seed_source = std::move(seeds);
  c.op_bound = std::chrono::duration_cast<std::chrono::milliseconds>(kWait);
  return c;
}

NetHostConfig member_config() { return seeded_config(std::make_shared<Seeds>()); }

// A foreign client that talks: it offers "home" on the proof's stream and then holds its place
// without ever proving. With `heard`, it waits for the host's reply: its bytes were heard.
struct Talker : Silent {
  std::shared_ptr<Stream> stream;
  ConnectResult talk(const NetHost& to, bool heard = true) {
    auto c = dial(to);
    if (!c) return c;
    auto s = await((*c)->async_open_bi(asio::use_future));
    if (!s) throw std::runtime_error(s.error().text);
    stream = *s;
    const auto offer = SeedProofMessage{SeedProofMessage::Offer{{}, {"home"}}}.encode();
    if (!await(seedproofx::write_frame(stream, offer, asio::use_future))) throw std::runtime_error("no offer");
    if (heard && !await(seedproofx::read_frame(stream, seedproof::kMaxFrame, asio::use_future)))
      throw std::runtime_error("no reply");
    return c;
  }
};

// A seeded host cannot tell a member before its proof. A crowd from many sources holding every
// stranger's place and every place in the queue, silent or with one byte of an offer, and back
// the instant it is refused or pushed out, keeps no member out, near or a 300 ms round trip
// away: a place protects a stranger only while its proof moves at the pace of its own round
// trip, a newcomer waits for the first to stop, and the member, whose source holds none, goes
// before the crowd's own.
TEST(NetHostAdmission, AMemberNearOrFarGetsInPastACrowdBackTheInstantItIsRefused) {
  struct Row {
    const char* name;
    bool talk;
    std::chrono::milliseconds renew;
    std::chrono::milliseconds one_way;  // to the member
  };
  const std::vector<Row> rows = {
      {"silent, member near", false, std::chrono::hours(1), std::chrono::milliseconds(0)},
      {"silent, member far", false, std::chrono::hours(1), std::chrono::milliseconds(150)},
      {"one byte, member far", true, std::chrono::hours(1), std::chrono::milliseconds(150)},
      {"one byte renewed, member far", true, std::chrono::milliseconds(300), std::chrono::milliseconds(150)},
  };
  constexpr std::size_t kPlaces = 4;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto cfg = member_config();
    cfg.limits.stranger_conns = kPlaces;
    cfg.limits.stranger_queue = kPlaces;
    cfg.limits.stranger_queue_per_source = 2;
    cfg.limits.silent_floor =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::generous(std::chrono::milliseconds(200)));
    auto a = start_host(std::move(cfg));
    const EndpointAddr to = v4_of(*a);
    Crowd crowd(to.addrs.front(), to.id, kMeshAlpn, Crowd::Shape{4, 3, r.talk, r.renew}, 7);
    ASSERT_TRUE(eventually([&] { return crowd.established() >= 2 * kPlaces; }));
    std::optional<DelayRelay> relay;
    EndpointAddr via = to;
    if (r.one_way.count() > 0) {
      relay.emplace(to.addrs.front(), r.one_way);
      via.addrs = {relay->front()};
    }
    auto member = start_host(member_config());
    auto dialed = member->dial(via);
    ASSERT_TRUE(dialed) << dialed.error().text();
    EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; })) << a->conn_count();
  }
}

// Strangers that each talk a little and hold every stranger's place keep no member of the
// subnet out: its proof ends at once, theirs never.
TEST(NetHostAdmission, StrangersThatTalkKeepNoMemberOut) {
  constexpr std::size_t kPlaces = 4;
  auto cfg = member_config();
  cfg.limits.stranger_conns = kPlaces;
  cfg.limits.silent_floor = std::chrono::milliseconds(0);
  auto a = start_host(std::move(cfg));
  std::vector<std::unique_ptr<Talker>> talkers;
  std::vector<std::shared_ptr<Connection>> held;
  for (std::size_t i = 0; i < kPlaces; ++i) {
    talkers.push_back(std::make_unique<Talker>());
    auto c = talkers.back()->talk(*a);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    held.push_back(*c);
  }
  auto member = start_host(member_config());
  auto r = member->dial(v4_of(*a));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 1; })) << a->conn_count();
  // One talker gives way: which protection lapses first depends on each one's own round trip.
  std::shared_ptr<Connection> gone;
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : held)
      if (c->close_info()) gone = c;
    return gone != nullptr;
  }));
  ASSERT_TRUE(gone);
  EXPECT_THAT(gone->close_info()->text(), HasSubstr("connection limit reached"));
}

// A member whose proof the host cuts short by closing (here a rostered peer takes its place on a
// full host) is told of the close, not that it is no member.
TEST(NetHostAdmission, AProofCutByThePeersCloseSaysSo) {
  store::testing::TempDir dir;
  auto rostered_cfg = member_config();
  write_roster(dir.path(), rostered_cfg.node_key.public_key().to_hex());
  auto seeds = std::make_shared<HeldSeeds>();
  auto cfg = seeded_config(seeds);
  cfg.identity_dir = dir.path();
  cfg.limits.conns = 1;
  auto a = start_host(std::move(cfg));

  auto member = start_host(member_config());
  auto dialed = std::async(std::launch::async, [&] { return member->dial(v4_of(*a)); });
  ASSERT_TRUE(seeds->wait_entered());
  auto rostered = start_host(std::move(rostered_cfg));
  auto second = std::async(std::launch::async, [&] { return rostered->dial(v4_of(*a)); });
  auto r = dialed.get();
  ASSERT_FALSE(r) << "the member's place was not given up";
  EXPECT_THAT(r.error().text(), HasSubstr(kCutByLimit));
  seeds->release();
  auto s = second.get();
  EXPECT_TRUE(s) << s.error().text();
}

// Dialers that arrive together at a host with few places: as many as there are places are told
// they are in, and the caps never close one of those afterwards. No more dialers than one source
// may hold handshakes at once: beyond it a proved Initial takes the place of the source's oldest.
TEST(NetHostAdmission, ADialerToldItIsInIsNotClosedByTheCaps) {
  constexpr std::size_t kPlaces = 4, kDialers = 8;
  auto cfg = loopback_config();
  cfg.limits.stranger_conns = kPlaces;
  auto a = start_host(std::move(cfg));
  std::vector<std::unique_ptr<Silent>> dialers;
  std::vector<std::future<ConnectResult>> dials;
  for (std::size_t i = 0; i < kDialers; ++i) {
    dialers.push_back(std::make_unique<Silent>());
    dials.push_back(dialers.back()->ep->async_dial(v4_of(*a), asio::use_future));
  }
  std::vector<std::shared_ptr<Connection>> in;
  for (auto& d : dials) {
    auto r = await(d);
    if (r) {
      in.push_back(*r);
    } else {
      EXPECT_THAT(r.error().message(), HasSubstr("connection limit reached"));
    }
  }
  EXPECT_EQ(in.size(), kPlaces);
  ASSERT_TRUE(eventually([&] { return a->conn_count() == in.size(); })) << a->conn_count();
  for (const auto& c : in) EXPECT_FALSE(c->close_info().has_value()) << c->close_info()->text();
}

// A member's client under one key that dials afresh each time and never closes what it left:
// its connections stay open from its side. With `prove`, each proves by the seed as a
// member's dial does.
struct Redialer : Silent {
  std::vector<std::shared_ptr<Connection>> held;
  ConnectResult dial_and_keep(const NetHost& to, bool prove) {
    auto c = dial(to);
    if (!c) return c;
    if (prove) {
      auto outcome = await(asio::co_spawn(
          io.io,
          seedproofx::run(*c, store::NodePublicKey::from_bytes(key.pk).value(), seedproof::SeedProofRole::Dialer,
                          Seeds{}.current_seeds(), std::nullopt, ep->addr().to_json()),
          asio::use_future));
      if (!outcome.member) throw std::runtime_error("not proved");
    }
    held.push_back(*c);
    return c;
  }
};

// A member, rostered or proved, is never refused for the connections it left open: at its cap
// its newcomer takes the place of its own oldest one that carries no open stream, closed with
// the limit's code. Only when every one carries a stream is the newcomer refused, and none of
// those is touched.
TEST(NetHostAdmission, AMemberAtItsCapTakesThePlaceOfItsOwnUnusedConnection) {
  for (const bool prove : {false, true}) {
    SCOPED_TRACE(prove ? "proved" : "rostered");
    store::testing::TempDir dir;
    Redialer m;
    NetHostConfig cfg = member_config();
    if (!prove) {
      cfg = loopback_config();
      cfg.identity_dir = dir.path();
      write_roster(dir.path(), to_hex(m.key.pk));
    }
    auto a = start_host(std::move(cfg));

    constexpr std::size_t kAbandoned = 40;
    for (std::size_t i = 0; i <= kAbandoned; ++i) {
      auto c = m.dial_and_keep(*a, prove);
      ASSERT_TRUE(c) << i << ": " << c.error().message();
      // Each is in the table before the next arrives: one still on its way is no idle one.
      ASSERT_TRUE(eventually([&] { return a->conn_count() == std::min(i + 1, kMaxConnsPerPeer); }))
          << i << ": " << a->conn_count();
    }
    for (std::size_t i = 0; i <= kAbandoned - kMaxConnsPerPeer; ++i) {
      EXPECT_THAT(await(m.held[i]->async_closed(asio::use_future)).text(), HasSubstr(kCutByLimit)) << i;
    }
    std::vector<std::shared_ptr<Connection>> in_use(m.held.end() - kMaxConnsPerPeer, m.held.end());
    std::vector<std::shared_ptr<Stream>> streams;  // a stream let go of is finished
    for (const auto& c : in_use) {
      ASSERT_FALSE(c->close_info().has_value()) << c->close_info()->text();
      auto st = await(c->async_open_bi(asio::use_future));
      ASSERT_TRUE(st) << st.error().text;
      ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'x'}, asio::use_future)));
      streams.push_back(*st);
    }
    ASSERT_TRUE(eventually([&] { return a->streams().size() == kMaxConnsPerPeer; })) << a->streams().size();
    auto refused = m.dial(*a);
    ASSERT_FALSE(refused) << "a connection carrying a stream gave up its place";
    EXPECT_THAT(refused.error().message(), HasSubstr("connection limit reached"));
    for (const auto& c : in_use) EXPECT_FALSE(c->close_info().has_value()) << c->close_info()->text();
    EXPECT_EQ(a->conn_count(), kMaxConnsPerPeer);
  }
}

// A host without a seed source learns nothing more of a peer than its key: the peer it has
// registered is not held to the few streams of a handshake just completed.
TEST(NetHostAdmission, ARegisteredPeerOfASeedlessHostHoldsManyStreams) {
  constexpr std::size_t kStreams = 3 * quic::kRestrainedBidiStreams;
  auto a = start_host();
  Silent s;
  auto conn = s.dial(*a);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  std::vector<std::shared_ptr<Stream>> held;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto st = await((*conn)->async_open_bi(asio::use_future));
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'x'}, asio::use_future)));
    held.push_back(*st);
  }
  EXPECT_TRUE(eventually([&] { return a->streams().size() == kStreams; })) << a->streams().size();
}

// A peer that grants no more streams: the host's open waits a moment for its credit, then fails
// with the limit's name, never with the bound that blames an unresponsive peer.
TEST(NetHostAdmission, AnOpenPastThePeersStreamLimitFailsWithTheLimit) {
  IoThreads io;
  Key k;
  auto cfg = endpoint_config(k);
  cfg.restrain_accepted = true;
  auto peer = Endpoint::bind(io.io, cfg).value();
  auto b = start_host();
  auto dialed = b->dial(peer->addr());
  ASSERT_TRUE(dialed) << dialed.error().text();
  for (std::uint64_t i = 0; i < quic::kRestrainedBidiStreams; ++i) {
    auto sid = b->open_stream(dialed->conn_id);
    ASSERT_TRUE(sid) << sid.error().text();
  }
  auto over = b->open_stream(dialed->conn_id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kStreamLimitText);
  peer->close();
}

}  // namespace
}  // namespace kiv::net
