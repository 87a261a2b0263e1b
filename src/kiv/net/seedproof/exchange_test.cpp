/*
 * Tests the seed-proof exchange at three levels: both sides run over a real loopback connection,
 * gossip bodies encoded and decoded as plain bytes, and whole hosts that register or refuse each
 * other. Pair makes the connection and runs the two sides at once, while the hooks write what each
 * side received into a shared Recorder that is read after both outcomes are in. Seeds are built
 * from one character, so equal characters mean equal seeds. The host tests supply seeds through a
 * SeedSource and watch dial results, connection counts, presence events and close codes.
 */
#include "kiv/net/seedproof/exchange.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include <pthread.h>

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/net/host/nethost_test_util_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;
using seedproofx::SeedProofRole;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Twenty copies of one character: 'a' on both sides is a shared seed, 'a' against 'x' a mismatch.
std::vector<std::uint8_t> seed_of(char c) { return std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(c)); }

// Passing `prev` makes a holder that has moved on one seed and still accepts the one before.
SubnetSeed seed(std::string name, char c, std::uint64_t epoch, std::optional<PreviousSeed> prev = std::nullopt) {
  return SubnetSeed{std::move(name), seed_of(c), epoch, std::move(prev)};
}

// What one side's hooks were given. The hooks run on the I/O threads, hence the mutex. `merges`
// counts calls, so a merge of an empty roster can be told from no merge at all.
struct Recorder {
  std::mutex mu;
  std::vector<seedproofx::SeedUpdate> updates;
  std::vector<store::RosterEntry> merged;
  int merges = 0;
};

// The subnet comes first here although RosterEntry starts with the key. The other fields are
// fixed, so two members with the same arguments compare equal.
store::RosterEntry member(std::string subnet, std::string pk) {
  return store::RosterEntry{std::move(pk), std::move(subnet), "label", "machine", std::nullopt, "1", 3};
}

// The policy and snapshot hooks ignore their arguments. A test can therefore hand out entries for
// a subnet that was never proved and see what the receiver does with them.
SeedProofHooks hooks_for(std::shared_ptr<Recorder> rec, SubnetPolicy policy = SubnetPolicy::AnySeed,
                         std::vector<store::RosterEntry> snapshot = {}) {
  SeedProofHooks h;
  h.subnet_policy = [policy](std::string_view, std::string_view) { return policy; };
  h.roster_snapshot = [snapshot](const SubnetSet&, const json::Value&) {
    return seedproofx::RosterLists{snapshot, {}};
  };
  // Each lambda holds its own share of the recorder, so it stays alive for as long as a copy of
  // the hooks does.
  h.roster_merge = [rec](std::vector<store::RosterEntry> m, std::vector<store::Tombstone>) {
    std::lock_guard lock(rec->mu);
    ++rec->merges;
    rec->merged.insert(rec->merged.end(), m.begin(), m.end());
  };
  h.seed_update = [rec](std::string_view subnet, std::vector<std::uint8_t> s, std::uint64_t epoch) {
    std::lock_guard lock(rec->mu);
    rec->updates.push_back({std::string(subnet), std::move(s), epoch});
  };
  return h;
}

// One side's input. Without hooks that side takes no part in the gossip.
struct Side {
  std::vector<SubnetSeed> seeds;
  std::optional<SeedProofHooks> hooks = std::nullopt;
};

// Runs both sides of one exchange over a real connection: the first side dials.
struct Pair {
  IoThreads io;
  Key kd, ka;
  std::shared_ptr<Endpoint> d = bind_loopback(io.io, kd);
  std::shared_ptr<Endpoint> a = bind_loopback(io.io, ka);

  std::pair<SeedProofOutcome, SeedProofOutcome> run(Side dialer, Side acceptor) {
    // The accept is started before the dial, so it is already pending when the connection arrives.
    auto accepted = a->async_accept(asio::use_future);
    auto out = await(d->async_dial(a->addr(), asio::use_future));
    if (!out) throw std::runtime_error(out.error().message());
    auto in = await(accepted);
    auto key = [](const Key& k) { return *store::NodePublicKey::from_bytes(std::span<const std::uint8_t, 32>(k.pk)); };
    // Both sides are spawned before either is awaited. Each waits for the other's frames, so
    // awaiting the dialer first would never return.
    auto fd = asio::co_spawn(io.io,
                             seedproofx::run(*out, key(kd), SeedProofRole::Dialer, dialer.seeds, dialer.hooks, nullptr),
                             asio::use_future);
    auto fa = asio::co_spawn(
        io.io, seedproofx::run(in, key(ka), SeedProofRole::Acceptor, acceptor.seeds, acceptor.hooks, nullptr),
        asio::use_future);
    return {await(fd), await(fa)};
  }
};

const SeedProofOutcome kNotMember = SeedProofOutcome::not_member();
SeedProofOutcome member(SubnetSet s) { return SeedProofOutcome::member_of(std::move(s)); }

// Each row gives the outcome of both sides, since they judge separately. In the previous-seed row
// the dialer holds epochs 2 and 1 and the acceptor only 1: the acceptor finds its current seed
// proved and reports {"A"}, while the dialer matches only its previous seed and reports a member
// with no current subnets, which is not kNotMember.
TEST(SeedProofExchange, Outcomes) {
  struct Case {
    std::string_view name;
    Side dialer, acceptor;
    SeedProofOutcome want_dialer, want_acceptor;
  };
  const Case cases[] = {
      {"same seed", {{seed("A", 'a', 1)}}, {{seed("A", 'a', 1)}}, member({"A"}), member({"A"})},
      {"common subnets only, in sorted order",
       {{seed("B", 'b', 1), seed("A", 'a', 1)}},
       {{seed("A", 'a', 1), seed("B", 'b', 1), seed("C", 'c', 1)}},
       member({"A", "B"}),
       member({"A", "B"})},
      {"different seed", {{seed("A", 'a', 1)}}, {{seed("A", 'x', 1)}}, kNotMember, kNotMember},
      {"no common subnet", {{seed("A", 'a', 1)}}, {{seed("B", 'b', 1)}}, kNotMember, kNotMember},
      {"empty seed list", {{}}, {{seed("A", 'a', 1)}}, kNotMember, kNotMember},
      {"previous seed: stale on the newer side, current on the older",
       {{seed("A", '2', 2, PreviousSeed{seed_of('1'), 1})}},
       {{seed("A", '1', 1)}},
       member({}),
       member({"A"})},
      {"refused by policy", {{seed("A", 'a', 1)}, hooks_for(std::make_shared<Recorder>(), SubnetPolicy::Refuse)},
       {{seed("A", 'a', 1)}}, kNotMember, member({"A"})},
      {"current seed only, peer proves only the previous",
       {{seed("A", '2', 2, PreviousSeed{seed_of('1'), 1})},
        hooks_for(std::make_shared<Recorder>(), SubnetPolicy::CurrentSeedOnly)},
       {{seed("A", '1', 1)}},
       kNotMember,
       member({"A"})},
  };
  for (const auto& c : cases) {
    // A new pair for each row, so no connection or stream carries over to the next.
    Pair p;
    auto [d, a] = p.run(c.dialer, c.acceptor);
    EXPECT_EQ(d, c.want_dialer) << c.name;
    EXPECT_EQ(a, c.want_acceptor) << c.name;
  }
}

// The dialer is at epoch 2 and the acceptor at epoch 1, so the acceptor is the stale one and
// should receive the epoch 2 seed.
TEST(SeedProofExchange, CatchUpSendsTheCurrentSeedToAStalePeer) {
  auto x = std::make_shared<Recorder>();
  auto y = std::make_shared<Recorder>();
  Pair p;
  auto [dx, ay] = p.run({{seed("A", '2', 2, PreviousSeed{seed_of('1'), 1})}, hooks_for(x)},
                        {{seed("A", '1', 1)}, hooks_for(y)});
  EXPECT_EQ(dx, member({}));
  EXPECT_EQ(ay, member({"A"}));
  // Nothing comes back the other way: the dialer's proofs matched the acceptor's current seed, so
  // the acceptor has no stale subnet to send for.
  EXPECT_TRUE(x->updates.empty());
  ASSERT_EQ(y->updates.size(), 1u);
  EXPECT_EQ(y->updates[0], (seedproofx::SeedUpdate{"A", seed_of('2'), 2}));
}

TEST(SeedProofExchange, RosterGossipKeepsOnlyProvedSubnets) {
  auto x = std::make_shared<Recorder>();
  auto y = std::make_shared<Recorder>();
  Pair p;
  // "Z" is in neither side's seeds. The dialer's snapshot carries it anyway, and the acceptor must
  // drop "p2" and keep "p1".
  auto [d, a] = p.run({{seed("A", 'a', 1)}, hooks_for(x, SubnetPolicy::AnySeed, {member("A", "p1"), member("Z", "p2")})},
                      {{seed("A", 'a', 1)}, hooks_for(y)});
  EXPECT_EQ(d, member({"A"}));
  EXPECT_EQ(a, member({"A"}));
  EXPECT_EQ(y->merges, 1);
  ASSERT_EQ(y->merged.size(), 1u);
  EXPECT_EQ(y->merged[0].pubkey_hex, "p1");
  EXPECT_EQ(x->merges, 1);  // the acceptor's empty roster
}

// The acceptor has no hooks and finishes right after the proofs, so the dialer's wait for a roster
// ends without a frame. Gossip that breaks off must not change an outcome the proofs have settled.
TEST(SeedProofExchange, HooksOnOneSideOnlyLeaveTheOutcomes) {
  auto x = std::make_shared<Recorder>();
  Pair p;
  auto [d, a] = p.run({{seed("A", 'a', 1)}, hooks_for(x)}, {{seed("A", 'a', 1)}});
  EXPECT_EQ(d, member({"A"}));
  EXPECT_EQ(a, member({"A"}));
  // Zero and not one: no roster frame came, whereas an empty roster would have counted as a merge.
  EXPECT_EQ(x->merges, 0);
  EXPECT_TRUE(x->updates.empty());
}

// A roster body over the frame limit is never written, so the peer never reads a later frame
// from inside it: the empty roster goes in its place, on either side, and the steps after it
// (the seed catch-up here) still happen, with no wait for a frame that never comes.
TEST(SeedProofExchange, OversizedRosterGoesAsTheEmptyOne) {
  std::vector<store::RosterEntry> big;
  // An entry like this encodes to 110 bytes, 68 of them the key with its length, so 2000 entries
  // and the two counts make 220,008 bytes.
  for (int i = 0; i < 2000; ++i) big.push_back(member("A", std::string(64, 'f')));
  for (const bool on_dialer : {true, false}) {
    SCOPED_TRACE(on_dialer ? "dialer's roster" : "acceptor's roster");
    auto x = std::make_shared<Recorder>();
    auto y = std::make_shared<Recorder>();
    Pair p;
    auto [d, a] = p.run({{seed("A", '2', 2, PreviousSeed{seed_of('1'), 1})},
                         hooks_for(x, SubnetPolicy::AnySeed, on_dialer ? big : std::vector<store::RosterEntry>{})},
                        {{seed("A", '1', 1)}, hooks_for(y, SubnetPolicy::AnySeed, on_dialer ? std::vector<store::RosterEntry>{} : big)});
    EXPECT_EQ(d, member({}));
    EXPECT_EQ(a, member({"A"}));
    auto& receiver = on_dialer ? *y : *x;
    // One merge with no entries shows that the empty roster arrived in place of the large one; a
    // frame that never came would leave this at zero.
    EXPECT_EQ(receiver.merges, 1);
    EXPECT_TRUE(receiver.merged.empty());
    ASSERT_EQ(y->updates.size(), 1u) << "the catch-up after the roster";
    EXPECT_EQ(y->updates[0], (seedproofx::SeedUpdate{"A", seed_of('2'), 2}));
  }
}

// The test plays the dialer by hand with raw frames, because run itself would not send a wrong
// message at this point.
TEST(SeedProofExchange, WrongMessageKindWhereProofsAreExpected) {
  IoThreads io;
  Key kd, ka;
  auto d = bind_loopback(io.io, kd);
  auto a = bind_loopback(io.io, ka);
  auto accepted = a->async_accept(asio::use_future);
  auto out = await(d->async_dial(a->addr(), asio::use_future));
  ASSERT_TRUE(out);
  auto in = await(accepted);
  auto key = *store::NodePublicKey::from_bytes(std::span<const std::uint8_t, 32>(ka.pk));
  auto fa = asio::co_spawn(io.io, seedproofx::run(in, key, SeedProofRole::Acceptor, {seed("A", 'a', 1)}, std::nullopt, nullptr),
                           asio::use_future);
  auto s = await((*out)->async_open_bi(asio::use_future));
  ASSERT_TRUE(s);
  // The offer leaves its nonce at the default, as the exchange ends before any proof is checked.
  auto offer = SeedProofMessage{SeedProofMessage::Offer{{}, {"A"}}}.encode();
  ASSERT_TRUE(await(seedproofx::write_frame(*s, offer, asio::use_future)));
  // Reading the reply first shows that the acceptor found "A" in common and has gone on to wait
  // for proofs.
  auto reply = await(seedproofx::read_frame(*s, seedproof::kMaxFrame, asio::use_future));
  ASSERT_TRUE(reply);
  // A Nonce is a different alternative of the message, so read_proofs finds no Proofs in it and
  // the acceptor gives up.
  auto nonce = SeedProofMessage{SeedProofMessage::Nonce{}}.encode();
  ASSERT_TRUE(await(seedproofx::write_frame(*s, nonce, asio::use_future)));
  EXPECT_EQ(await(fa), kNotMember);
}

TEST(GossipBodies, EncodingAndRefusals) {
  // An empty roster is two four-byte zero counts; an empty update list is one.
  EXPECT_EQ(seedproofx::encode_roster({}, {}), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(seedproofx::encode_seed_updates({}), std::vector<std::uint8_t>(4, 0));

  auto with_addr = member("A", "p1");
  // One member with an address and one without, so the round trip covers both the JSON text and
  // the empty text that stands for none.
  with_addr.address = json::Value::parse(R"({"id":"x","addrs":[]})");
  const store::Tombstone tomb{"p9", "A", "1700"};
  auto body = seedproofx::encode_roster({with_addr, member("A", "p2")}, {tomb});
  auto back = seedproofx::decode_roster(body);
  ASSERT_TRUE(back);
  EXPECT_THAT(back->first, ElementsAre(with_addr, member("A", "p2")));
  EXPECT_THAT(back->second, ElementsAre(tomb));

  const std::vector<seedproofx::SeedUpdate> ups{{"A", seed_of('s'), 9}};
  EXPECT_EQ(seedproofx::decode_seed_updates(seedproofx::encode_seed_updates(ups)), ups);

  auto trailing = body;
  // One byte too many must be refused just as one too few is.
  trailing.push_back(0);
  EXPECT_FALSE(seedproofx::decode_roster(trailing));
  EXPECT_FALSE(seedproofx::decode_roster(std::span(body).first(body.size() - 1)));
  // A member whose address text is not JSON spoils the whole frame.
  std::vector<std::uint8_t> bad{0, 0, 0, 1};
  // The six texts of a member in wire order, with "{" in the place of the address. All are shorter
  // than 256 bytes, so the last length byte alone carries the size.
  for (std::string_view t : {"p1", "A", "l", "m", "{", "1"}) {
    bad.insert(bad.end(), {0, 0, 0, static_cast<std::uint8_t>(t.size())});
    bad.insert(bad.end(), t.begin(), t.end());
  }
  bad.insert(bad.end(), 12, 0);  // lease epoch, then no tombstones
  EXPECT_FALSE(seedproofx::decode_roster(bad));
  // The byte 0xff never occurs in UTF-8. The encoder writes it unchecked, so the refusal comes
  // from the decoder.
  std::vector<std::uint8_t> bad_utf8 = seedproofx::encode_seed_updates({{"\xff", {}, 1}});
  EXPECT_FALSE(seedproofx::decode_seed_updates(bad_utf8));
}

// ---- through the host -----------------------------------------------------------------------

struct FixedSeeds final : SeedSource {
  std::vector<SubnetSeed> seeds;
  explicit FixedSeeds(std::vector<SubnetSeed> s) : seeds(std::move(s)) {}
  std::vector<SubnetSeed> current_seeds() override { return seeds; }
};

// The outsider uses the same subnet name with another seed, so it gets past the comparison of
// names and fails on the proofs.
TEST(NetHostSeedProof, MembersRegisterAndOthersAreRefusedOnBothSides) {
  auto cfg = [](std::vector<SubnetSeed> s) {
    auto c = loopback_config();
    c.seed_source = std::make_shared<FixedSeeds>(std::move(s));
    return c;
  };
  auto a = start_host(cfg({seed("A", 'a', 1)}));
  auto b = start_host(cfg({seed("A", 'a', 1)}));
  auto outsider = start_host(cfg({seed("A", 'z', 1)}));
  auto ok = b->dial(addr_of(*a));
  ASSERT_TRUE(ok) << ok.error().text();
  // The accepting host registers the connection on its own time, so a successful dial does not
  // mean it is counted there yet.
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));

  auto refused = outsider->dial(addr_of(*a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "seed-proof failed: peer is not a subnet member");
  // The refused dial must leave nothing registered on the side that made it either.
  EXPECT_EQ(outsider->conn_count(), 0u);
  EXPECT_EQ(a->presence_events().size(), 1u);  // the member's "connected" only
}

TEST(NetHostSeedProof, SilentPeerFailsTheDialAtTheBoundAndIsReleased) {
  IoThreads io;
  Key k;
  // A bare endpoint that completes the connection but never runs the exchange, so the host's dial
  // is left waiting for a reply to its Offer.
  auto silent = bind_loopback(io.io, k);
  auto accepted = silent->async_accept(asio::use_future);

  auto c = loopback_config();
  c.seed_source = std::make_shared<FixedSeeds>(std::vector{seed("A", 'a', 1)});
  // A short bound keeps the test quick; the expected error text below is built from the same
  // value.
  c.op_bound = std::chrono::milliseconds(300);
  auto host = start_host(std::move(c));
  auto r = host->dial(silent->addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), op_bound_text(std::chrono::milliseconds(300)));
  EXPECT_THAT(r.error().text(), HasSubstr("the 300ms bound"));
  EXPECT_EQ(host->conn_count(), 0u);
  // The abandoned connection is closed, not left open behind the failed dial.
  auto conn = await(accepted);
  ASSERT_NE(conn, nullptr);
  (void)await(conn->async_closed(asio::use_future));
  // A peer that never proved itself must not appear as connected, not even briefly.
  EXPECT_TRUE(host->presence_events().empty());
}

// Reading the seeds is reading files, which may hang: it never runs on a runtime worker, where
// a hanging read would hold every connection the worker serves. Both sides of a dial read them.
TEST(NetHostSeedProof, SeedsAreReadOffTheRuntime) {
  struct Watched final : SeedSource {
    std::mutex mu;
    std::vector<std::string> readers;  // the names of the threads that read
    std::vector<SubnetSeed> current_seeds() override {
      // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any name.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      readers.emplace_back(name);
      return {seed("A", 'a', 1)};
    }
  };
  auto wa = std::make_shared<Watched>();
  auto wb = std::make_shared<Watched>();
  auto ca = loopback_config();
  ca.seed_source = wa;
  auto cb = loopback_config();
  cb.seed_source = wb;
  auto a = start_host(std::move(ca));
  auto b = start_host(std::move(cb));
  auto dialed = b->dial(addr_of(*a));
  ASSERT_TRUE(dialed) << dialed.error().text();
  ASSERT_TRUE(eventually([&] { return a->conn_count() == 1; }));
  for (auto* w : {wa.get(), wb.get()}) {
    // The source is called from a host thread, so the names are read under the same lock they are
    // added under.
    std::lock_guard lock(w->mu);
    // Exactly one read on each side, made by the file thread: a second read, or one from another
    // thread, fails the match.
    EXPECT_THAT(w->readers, ElementsAre("kiv-net-files"));
  }
}

// An incoming connection has the dial's bound to prove itself; keep-alives would otherwise hold
// a silent one open for ever.
TEST(NetHostSeedProof, IncomingPeerThatDoesNotProveIsDroppedAtTheBound) {
  // A stall before the first byte and a stall inside a frame, which must both run into the same
  // bound.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;  // on the proof stream; none: the stream is never opened
    bool open;
  };
  const Case cases[] = {
      {"never sends its Offer", {}, false},
      {"promises a 65,536-byte frame and goes silent", {0, 1, 0, 0}, true},
  };
  auto c = loopback_config();
  c.seed_source = std::make_shared<FixedSeeds>(std::vector{seed("A", 'a', 1)});
  c.op_bound = std::chrono::milliseconds(300);
  // One host serves both cases and the member at the end, so a connection left over from one would
  // show in the counts of the next.
  auto host = start_host(std::move(c));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    IoThreads io;
    Key k;
    auto peer = bind_loopback(io.io, k);
    auto conn = await(peer->async_dial(addr_of(*host), asio::use_future));
    ASSERT_TRUE(conn) << conn.error().message();
    StreamResult s;  // kept open: a stream let go would end the proof at once
    if (cs.open) {
      s = await((*conn)->async_open_bi(asio::use_future));
      ASSERT_TRUE(s);
      ASSERT_TRUE(await((*s)->async_write(quic::Bytes(cs.sent), asio::use_future)));
    }
    auto info = await((*conn)->async_closed(asio::use_future));
    // Kind, origin and code together show that the host closed the connection on purpose, and that
    // it did not just time out or get closed from this end.
    EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
    EXPECT_TRUE(info.by_peer);
    EXPECT_EQ(info.code, kCloseProofExpired) << info.text();
    EXPECT_EQ(host->conn_count(), 0u);
  }
  // A member still gets in.
  auto member = loopback_config();
  member.seed_source = std::make_shared<FixedSeeds>(std::vector{seed("A", 'a', 1)});
  auto m = start_host(std::move(member));
  auto ok = m->dial(addr_of(*host));
  ASSERT_TRUE(ok) << ok.error().text();
  // Dropping the silent peers must not keep the host from accepting others.
  EXPECT_TRUE(eventually([&] { return host->conn_count() == 1; }));
}

}  // namespace
}  // namespace kiv::net
