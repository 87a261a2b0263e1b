// One side of the seed-proof exchange, on a real loopback connection, against a fake peer that
// follows the exchange's steps with frames the input shapes: its offer, one proofs frame per
// common subnet, a roster frame and a seed-update frame, each honest (proofs computed from the
// seeds both hold), mangled, of another kind, or raw bytes, and it may stop after any of them.
// The side under test plays dialer or acceptor, with or without hooks. Whatever the peer sends,
// the exchange must end once the peer has finished its half.
#include <fuzzer/FuzzedDataProvider.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "fuzz_connections.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/seedproof/exchange.hpp"

namespace {

using namespace kiv::net;
using namespace kiv::net::testing;
using seedproofx::SeedProofRole;

std::vector<std::uint8_t> seed_of(char c) { return std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(c)); }

// Both nodes hold A (the current seed, and the one before it) and B; only we hold C.
const std::vector<SubnetSeed>& our_seeds() {
  static const std::vector<SubnetSeed> s{{"A", seed_of('a'), 2, PreviousSeed{seed_of('p'), 1}},
                                         {"B", seed_of('b'), 1, std::nullopt},
                                         {"C", seed_of('c'), 1, std::nullopt}};
  return s;
}
const std::vector<SubnetSeed>& peer_seeds() {
  static const std::vector<SubnetSeed> s{{"A", seed_of('a'), 2, std::nullopt}, {"B", seed_of('b'), 1, std::nullopt}};
  return s;
}

constexpr auto kBound = std::chrono::seconds(10);

SeedProofHooks hooks(SubnetPolicy policy) {
  SeedProofHooks h;
  h.subnet_policy = [policy](std::string_view, std::string_view) { return policy; };
  h.roster_snapshot = [](const SubnetSet& current, const kiv::json::Value&) {
    std::vector<kiv::store::RosterEntry> members;
    for (const auto& s : current) members.push_back({std::string(64, 'e'), s, "label", "machine", std::nullopt, "1", 1});
    return seedproofx::RosterLists{members, {}};
  };
  h.roster_merge = [](std::vector<kiv::store::RosterEntry>, std::vector<kiv::store::Tombstone>) {};
  h.seed_update = [](std::string_view, std::vector<std::uint8_t>, std::uint64_t) {};
  return h;
}

class FakePeer {
 public:
  FakePeer(FuzzedDataProvider& in, std::shared_ptr<Stream> s) : in_(in), s_(std::move(s)) {}

  // False once the input says stop here.
  bool write(std::vector<std::uint8_t> body) {
    if (in_.ConsumeIntegralInRange(0, 31) == 31) return false;
    std::vector<std::uint8_t> bytes;
    if (in_.ConsumeIntegralInRange(0, 31) == 31) {
      bytes = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange(0, 64));  // unframed
      whole_frames_ = false;
    } else {
      bytes = seedproofx::encode_frame(body);
    }
    auto r = await(s_->async_write(quic::Bytes(bytes.begin(), bytes.end()), asio::use_future), kBound);
    return r.has_value();
  }
  // After bytes that may announce a frame longer than what follows, the other side rightly
  // waits for the rest (the exchange has no time limit of its own), so the peer reads no more.
  std::optional<SeedProofMessage> read() {
    if (!whole_frames_) return std::nullopt;
    auto f = await(seedproofx::read_frame(s_, seedproof::kMaxFrame, asio::use_future), kBound);
    if (!f) return std::nullopt;
    return SeedProofMessage::decode(*f);
  }

  // What the input makes of a frame the exchange expects to be `honest`; an input that has run
  // out sends honest frames to the end.
  std::vector<std::uint8_t> shaped(std::vector<std::uint8_t> honest) {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 5: return in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange(1, 256));
      case 6:
        if (!honest.empty()) honest[in_.ConsumeIntegralInRange<std::size_t>(0, honest.size() - 1)] ^= in_.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        return honest;
      case 7:
        honest.resize(in_.ConsumeIntegralInRange<std::size_t>(0, honest.size()));
        return honest;
      default: return honest;
    }
  }

  std::vector<std::string> names() {
    if (!in_.ConsumeBool()) return {"A", "B"};  // the subnets both hold
    static const char* kNames[] = {"A", "B", "C", "D", "", "A"};
    std::vector<std::string> out;
    const int n = in_.ConsumeIntegralInRange(0, 4);
    for (int k = 0; k < n; ++k) out.push_back(kNames[in_.ConsumeIntegralInRange(0, 5)]);
    return out;
  }

  std::vector<std::uint8_t> proofs(const seedproofx::SubnetProofSet* set, SeedProofRole role) {
    SeedProofMessage::Proofs p;
    if (set && !in_.ConsumeBool()) p.entries = seedproofx::proofs_for_seeds(*set, role);
    const int extra = in_.ConsumeIntegralInRange(0, 2);
    for (int k = 0; k < extra; ++k) {
      seedproof::ProofEntry e;
      e.epoch = in_.ConsumeIntegralInRange<std::uint64_t>(0, 3);
      auto b = in_.ConsumeBytes<std::uint8_t>(32);
      std::copy(b.begin(), b.end(), e.proof.begin());
      p.entries.push_back(e);
    }
    return shaped(SeedProofMessage{std::move(p)}.encode());
  }

  void gossip() {
    std::vector<kiv::store::RosterEntry> members;
    std::vector<kiv::store::Tombstone> tombs;
    const int n = in_.ConsumeIntegralInRange(0, 3);
    for (int k = 0; k < n; ++k) {
      members.push_back({in_.ConsumeRandomLengthString(64), in_.ConsumeRandomLengthString(4), in_.ConsumeRandomLengthString(8),
                         in_.ConsumeRandomLengthString(8), std::nullopt, in_.ConsumeRandomLengthString(4),
                         in_.ConsumeIntegral<std::uint64_t>()});
    }
    if (in_.ConsumeBool()) tombs.push_back({in_.ConsumeRandomLengthString(64), in_.ConsumeRandomLengthString(4), "1"});
    if (!write(shaped(seedproofx::encode_roster(members, tombs)))) return;
    std::vector<seedproofx::SeedUpdate> updates;
    if (in_.ConsumeBool()) {
      updates.push_back({in_.ConsumeRandomLengthString(4), in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange(0, 40)),
                         in_.ConsumeIntegralInRange<std::uint64_t>(0, 4)});
    }
    (void)write(shaped(seedproofx::encode_seed_updates(updates)));
  }

  std::shared_ptr<Stream> stream() const { return s_; }

 private:
  FuzzedDataProvider& in_;
  std::shared_ptr<Stream> s_;
  bool whole_frames_ = true;
};

std::optional<std::vector<seedproofx::SubnetProofSet>> sets_for(const std::vector<std::string>& names, const Key& dialer,
                                                               const Key& acceptor, const seedproof::Key32& dn,
                                                               const seedproof::Key32& an) {
  seedproof::Key32 dk, ak;
  std::copy(dialer.pk.begin(), dialer.pk.end(), dk.begin());
  std::copy(acceptor.pk.begin(), acceptor.pk.end(), ak.begin());
  return seedproofx::build_proof_sets(names, seedproofx::index_seeds(peer_seeds()), dk, ak, dn, an);
}

// The peer dialed: it offers, reads our reply, then sends its proofs and gossip.
void peer_dials(FuzzConnections& h, FuzzedDataProvider& in, FakePeer& peer) {
  const auto nonce = seedproofx::fresh_nonce();
  if (!peer.write(peer.shaped(SeedProofMessage{SeedProofMessage::Offer{nonce, peer.names()}}.encode()))) return;
  auto reply = peer.read();
  if (!reply) return;
  const auto* offer = std::get_if<SeedProofMessage::Offer>(&reply->body);
  if (!offer) return;
  auto sets = sets_for(offer->subnets, h.kf, h.ku, nonce, offer->nonce);
  const std::size_t n = offer->subnets.size() + in.ConsumeIntegralInRange(0, 1);
  for (std::size_t k = 0; k < n; ++k) {
    const auto* set = sets && k < sets->size() ? &(*sets)[k] : nullptr;
    if (!peer.write(peer.proofs(set, SeedProofRole::Dialer))) return;
  }
  peer.gossip();
}

// We dialed: the peer reads our offer, answers it, then sends its proofs and gossip.
void peer_accepts(FuzzConnections& h, FuzzedDataProvider& in, FakePeer& peer) {
  auto first = peer.read();
  if (!first) return;
  const auto* offer = std::get_if<SeedProofMessage::Offer>(&first->body);
  if (!offer) return;
  const auto nonce = seedproofx::fresh_nonce();
  std::vector<std::string> names = peer.names();
  if (!peer.write(peer.shaped(SeedProofMessage{SeedProofMessage::Offer{nonce, names}}.encode()))) return;
  auto sets = sets_for(names, h.ku, h.kf, offer->nonce, nonce);
  const std::size_t n = names.size() + in.ConsumeIntegralInRange(0, 1);
  for (std::size_t k = 0; k < n; ++k) {
    const auto* set = sets && k < sets->size() ? &(*sets)[k] : nullptr;
    if (!peer.write(peer.proofs(set, SeedProofRole::Acceptor))) return;
  }
  peer.gossip();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzConnections h(kMeshAlpn);
  h.next_input();
  FuzzedDataProvider in(data, size);
  const bool we_dial = in.ConsumeBool();
  std::optional<SeedProofHooks> hk;
  if (in.ConsumeBool()) hk = hooks(static_cast<SubnetPolicy>(in.ConsumeIntegralInRange(0, 2)));
  auto key = *kiv::store::NodePublicKey::from_bytes(std::span<const std::uint8_t, 32>(h.ku.pk));
  const auto role = we_dial ? SeedProofRole::Dialer : SeedProofRole::Acceptor;
  auto ours = asio::co_spawn(h.io.io, seedproofx::run(we_dial ? h.u_out : h.u_in, key, role, our_seeds(), hk, nullptr),
                             asio::use_future);
  std::shared_ptr<Stream> s;
  if (we_dial) {
    auto a = await(h.f_in->async_accept_bi(asio::use_future), kBound);
    if (!a) std::abort();
    s = *a;
  } else {
    auto o = await(h.f_out->async_open_bi(asio::use_future), kBound);
    if (!o) std::abort();
    s = *o;
  }
  FakePeer peer(in, s);
  if (we_dial) {
    peer_accepts(h, in, peer);
  } else {
    peer_dials(h, in, peer);
  }
  (void)await(s->async_finish(asio::use_future), kBound);
  // The peer has finished: the exchange ends, whatever it was waiting for.
  if (ours.wait_for(kBound) != std::future_status::ready) std::abort();
  (void)ours.get();
  s->stop_reading(0);
  return 0;
}
