// The seed-proof exchange (exchange.hpp): proofs sent and checked both ways, then the roster
// gossip and seed catch-up that follow them.

#include "kiv/net/seedproof/exchange.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <asio/use_awaitable.hpp>

#include "kiv/store/text.hpp"

namespace kiv::net::seedproofx {

using seedproof::Key32;
using seedproof::ProofContext;
using seedproof::ProofEntry;

namespace {

using Frame = std::optional<std::vector<std::uint8_t>>;

// ---- body encoding ------------------------------------------------------------------------------

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The top byte goes first, so 258 becomes 0, 0, 1, 2. The shift count is signed because the loop
  // ends by stepping below zero.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Every variable-length field is a four-byte length followed by its raw bytes, which is the form
// Cursor::bytes and Cursor::text read back.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put_u32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
void put_text(std::vector<std::uint8_t>& out, std::string_view t) {
  put_bytes(out, {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

// One pass over a body; every read is absent once it would run past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> body) : body_(body) {}
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    // pos_ never passes the end, so this subtraction cannot wrap. A refused take leaves pos_ where
    // it was, which is why the decoders stop at the first absent read instead of trying the next
    // field.
    if (body_.size() - pos_ < n) return std::nullopt;
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    std::uint32_t v = 0;
    // Mirrors put_u32: each step moves the earlier bytes up, so 0, 0, 1, 2 gives 258.
    for (auto x : *b) v = (v << 8) | x;
    return v;
  }
  std::optional<std::uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (auto x : *b) v = (v << 8) | x;
    return v;
  }
  std::optional<std::vector<std::uint8_t>> bytes() {
    auto n = u32();
    if (!n) return std::nullopt;
    auto b = take(*n);
    if (!b) return std::nullopt;
    // Copied out, so the result does not depend on the frame buffer the cursor views.
    return std::vector<std::uint8_t>(b->begin(), b->end());
  }
  std::optional<std::string> text() {
    auto n = u32();
    if (!n) return std::nullopt;
    auto b = take(*n);
    if (!b) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b->data()), b->size());
    // The bytes are already consumed at this point, so text that is not UTF-8 ends the whole
    // decode and is not skipped as one bad field.
    if (!store::is_valid_utf8(s)) return std::nullopt;
    return s;
  }
  // Decoders ask this last, so that a body with bytes left over after its final field is refused.
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// ---- stream steps -------------------------------------------------------------------------------

// Coroutine parameters are taken by value and every co_await stands alone in its statement:
// g++ 12 mishandles temporaries around a co_await nested inside a larger expression.
// `progress` (the acceptor's, else null) hears of each wait on the peer.
asio::awaitable<Frame> read_one(std::shared_ptr<Stream> s, ProofProgress* progress) {
  if (progress) progress->awaiting_peer();
  Frame f = co_await read_frame(s, seedproof::kMaxFrame, asio::use_awaitable);
  if (progress) progress->working();
  co_return f;
}

// The body is a by-value parameter so that it lives in this coroutine's frame while the write is
// suspended. A write is reported as a wait on the peer just as a read is.
asio::awaitable<bool> write_one(std::shared_ptr<Stream> s, std::vector<std::uint8_t> body, ProofProgress* progress) {
  if (progress) progress->awaiting_peer();
  const bool ok = co_await write_frame(s, body, asio::use_awaitable);
  if (progress) progress->working();
  co_return ok;
}

// The result of finishing is dropped because the callers' outcome no longer depends on it.
asio::awaitable<void> finish(std::shared_ptr<Stream> s) {
  (void)co_await s->async_finish(asio::use_awaitable);
}

// Folds a missing frame and an undecodable one into the same absent value, so callers need a
// single check for both.
std::optional<SeedProofMessage> decode_frame(const Frame& f) {
  if (!f) return std::nullopt;
  return SeedProofMessage::decode(*f);
}

// The pointer looks into `m`, so the caller must keep the decoded message in a named local for as
// long as it uses the offer.
const SeedProofMessage::Offer* as_offer(const std::optional<SeedProofMessage>& m) {
  return m ? std::get_if<SeedProofMessage::Offer>(&m->body) : nullptr;
}

// Writes a gossip frame. A body over the limit every reader applies would leave the peer
// reading the next frame from inside this one, so `empty` (the same kind of body with nothing
// in it) goes in its place: the frames keep their count and order and the peer never waits
// for one that does not come.
asio::awaitable<bool> write_gossip(std::shared_ptr<Stream> s, std::vector<std::uint8_t> body,
                                   std::vector<std::uint8_t> empty, ProofProgress* progress) {
  // A body of exactly kMaxGossipBody bytes still goes out; the swap starts one byte above it.
  if (body.size() > kMaxGossipBody) body = std::move(empty);
  const bool ok = co_await write_one(std::move(s), std::move(body), progress);
  co_return ok;
}

std::vector<std::uint8_t> empty_roster() { return encode_roster({}, {}); }
std::vector<std::uint8_t> empty_seed_updates() { return encode_seed_updates({}); }

// The state of one run. It lives in run's coroutine frame, and the helpers may hold it by
// reference because run awaits each of them to its end. The index and peer_hex are set before a
// message moves; verify_peer fills `current` and `stale`, and gossip relies on both.
struct Exchange {
  std::shared_ptr<Stream> stream;
  SeedProofRole role;
  std::optional<SeedProofHooks> hooks;
  json::Value own_addr;
  std::string peer_hex;
  SeedIndex index;
  // Subnets in which the peer proved the seed we hold as current. This set alone becomes the
  // membership in the outcome.
  SubnetSet current;
  // Subnets in which the peer matched only our previous seed; these are the ones catch_up_body
  // sends our current seed for.
  std::vector<std::string> stale;
  ProofProgress* progress = nullptr;  // the caller's, which outlives the exchange
};

// Both kinds of proof together. Roster entries are accepted on this wider set, while seed updates
// are accepted on `current` alone.
SubnetSet proved(const Exchange& x) {
  SubnetSet all = x.current;
  all.insert(x.stale.begin(), x.stale.end());
  return all;
}

// Applies the peer's roster after dropping every entry and tombstone whose subnet it did not
// prove. An undecodable body is ignored without ending the gossip, since the frame was read whole
// and the stream still stands at a frame boundary. The hook runs even when nothing is left in the
// lists.
void merge_filtered(Exchange& x, const Frame& f) {
  if (!f) return;
  auto lists = decode_roster(*f);
  if (!lists) return;
  const SubnetSet ok = proved(x);
  std::erase_if(lists->first, [&](const store::RosterEntry& e) { return !ok.contains(e.subnet); });
  std::erase_if(lists->second, [&](const store::Tombstone& t) { return !ok.contains(t.subnet); });
  if (x.hooks->roster_merge) x.hooks->roster_merge(std::move(lists->first), std::move(lists->second));
}

// Asks the host for its roster, naming only the subnets proved with the current seed. With no
// snapshot hook the lists stay empty but still encode to a frame, which the peer is waiting for.
std::vector<std::uint8_t> snapshot_body(Exchange& x) {
  RosterLists lists;
  if (x.hooks->roster_snapshot) lists = x.hooks->roster_snapshot(x.current, x.own_addr);
  return encode_roster(lists.first, lists.second);
}

// Decoding is all or nothing, so a body with one bad item applies none of them.
void apply_updates(Exchange& x, const Frame& f) {
  if (!f) return;
  auto items = decode_seed_updates(*f);
  if (!items) return;
  for (auto& u : *items) {
    // A peer that proved only our previous seed is behind us, so its seeds are not taken.
    // Accepting them could put an older seed in place of the newer one.
    if (!x.current.contains(u.subnet)) continue;
    if (x.hooks->seed_update) x.hooks->seed_update(u.subnet, std::move(u.seed), u.epoch);
  }
}

// Offers our current seed and epoch for each stale subnet. If we hold epoch 2 with epoch 1 as
// previous and the peer proved epoch 1 for "A", the body carries "A" with the epoch 2 seed. With
// no stale subnet it is a list of count zero, which is still sent.
std::vector<std::uint8_t> catch_up_body(const Exchange& x) {
  std::vector<SeedUpdate> items;
  for (const auto& name : x.stale) {
    auto it = x.index.find(name);
    // Stale names come from proof sets built out of this same index, so the lookup is expected to
    // succeed.
    if (it == x.index.end()) continue;
    items.push_back(SeedUpdate{name, it->second.seed, it->second.epoch});
  }
  return encode_seed_updates(items);
}

// Both gossip steps. A frame that is missing or refused by its header abandons the rest: after
// a refused header the stream is inside an unread body and no later frame can be trusted.
// Neither side refuses its own body (write_gossip), so an honest peer never causes that.
asio::awaitable<void> gossip(Exchange& x) {
  // Without hooks this side neither reads nor writes gossip and goes on to finish the stream; a
  // peer that does have hooks then gets no frame and gives up its own gossip.
  if (!x.hooks) co_return;
  // The dialer writes first in each step and the acceptor reads first. The two branches must stay
  // mirror images: if both sides began with a read, each would wait for the other.
  if (x.role == SeedProofRole::Dialer) {
    auto roster_body = snapshot_body(x);
    auto no_roster = empty_roster();
    const bool roster_sent = co_await write_gossip(x.stream, std::move(roster_body), std::move(no_roster), x.progress);
    if (!roster_sent) co_return;
    Frame roster = co_await read_one(x.stream, x.progress);
    if (!roster) co_return;
    merge_filtered(x, roster);
    // Built from the verdicts, not from the roster just merged, so a roster that failed to decode
    // does not hold back the catch-up.
    auto seed_body = catch_up_body(x);
    auto no_seeds = empty_seed_updates();
    const bool seeds_sent = co_await write_gossip(x.stream, std::move(seed_body), std::move(no_seeds), x.progress);
    if (!seeds_sent) co_return;
    Frame updates = co_await read_one(x.stream, x.progress);
    apply_updates(x, updates);
    co_return;
  }
  Frame roster = co_await read_one(x.stream, x.progress);
  if (!roster) co_return;
  // On this side the merge hook runs before the snapshot hook, the reverse of the dialer's order.
  merge_filtered(x, roster);
  auto roster_body = snapshot_body(x);
  auto no_roster = empty_roster();
  (void)co_await write_gossip(x.stream, std::move(roster_body), std::move(no_roster), x.progress);
  // A failed roster write does not stop the acceptor, which still tries to read the dialer's
  // updates; a missing frame ends the gossip here.
  Frame updates = co_await read_one(x.stream, x.progress);
  if (!updates) co_return;
  apply_updates(x, updates);
  auto seed_body = catch_up_body(x);
  auto no_seeds = empty_seed_updates();
  (void)co_await write_gossip(x.stream, std::move(seed_body), std::move(no_seeds), x.progress);
}

// Sorts the subnets into `current` and `stale` by the peer's proofs. Proofs are made under the
// sender's role, so they are checked under the role opposite to ours. Entry i of `got` belongs to
// set i, because both sides follow the order of names in the acceptor's Offer.
void verify_peer(Exchange& x, const std::vector<SubnetProofSet>& sets, const std::vector<std::vector<ProofEntry>>& got) {
  const SeedProofRole peer = x.role == SeedProofRole::Dialer ? SeedProofRole::Acceptor : SeedProofRole::Dialer;
  for (std::size_t i = 0; i < sets.size() && i < got.size(); ++i) {
    switch (check_received(sets[i], got[i], peer, x.hooks, x.peer_hex)) {
      case Verdict::Current: x.current.insert(sets[i].name); break;
      case Verdict::Stale: x.stale.push_back(sets[i].name); break;
      // A rejected subnet is only left out; the other subnets of the same exchange still count.
      case Verdict::Rejected: break;
    }
  }
}

// A peer with stale matches alone is a member of an empty set, which is a different outcome from
// not_member. For example, only "A" proved and only by the previous seed gives member_of({}).
SeedProofOutcome outcome(const Exchange& x) {
  if (x.current.empty() && x.stale.empty()) return SeedProofOutcome::not_member();
  return SeedProofOutcome::member_of(x.current);
}

// Sends one frame per set in set order, since the frames carry no check here of which subnet they
// belong to and the peer pairs them by position.
asio::awaitable<bool> send_proofs(Exchange& x, const std::vector<SubnetProofSet>& sets) {
  for (const auto& set : sets) {
    SeedProofMessage m{SeedProofMessage::Proofs{proofs_for_seeds(set, x.role)}};
    auto body = m.encode();
    const bool sent = co_await write_one(x.stream, std::move(body), x.progress);
    if (!sent) co_return false;
  }
  co_return true;
}

// Reads exactly `n` Proofs frames. One missing, undecodable or different message discards those
// already read, and the caller ends as not_member.
asio::awaitable<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(Exchange& x, std::size_t n) {
  std::vector<std::vector<ProofEntry>> got;
  for (std::size_t i = 0; i < n; ++i) {
    Frame f = co_await read_one(x.stream, x.progress);
    auto m = decode_frame(f);
    auto* p = m ? std::get_if<SeedProofMessage::Proofs>(&m->body) : nullptr;
    if (!p) co_return std::nullopt;
    // The entries are moved out here because `p` points into `m`, which dies at the end of this
    // pass.
    got.push_back(std::move(p->entries));
  }
  co_return got;
}

// The dialer's side: offer, read the common subnets, send all proofs, then read all of the peer's.
// Each early return gives not_member, and no hook has run by then.
asio::awaitable<SeedProofOutcome> run_dialer(Exchange& x, const std::vector<SubnetSeed>& seeds, const Key32& own_key,
                                             const Key32& peer_key) {
  const Key32 nonce = fresh_nonce();
  SeedProofMessage::Offer offer{nonce, {}};
  // The names in list order, duplicates kept: the acceptor sorts and deduplicates.
  for (const auto& s : seeds) offer.subnets.push_back(s.name);
  auto offer_body = SeedProofMessage{std::move(offer)}.encode();
  const bool offered = co_await write_one(x.stream, std::move(offer_body), x.progress);
  if (!offered) co_return SeedProofOutcome::not_member();

  Frame reply_frame = co_await read_one(x.stream, x.progress);
  auto reply_msg = decode_frame(reply_frame);
  const auto* reply = as_offer(reply_msg);
  if (!reply) co_return SeedProofOutcome::not_member();
  // The acceptor may only name subnets we hold. all_of is true for an empty list, so the case of
  // nothing in common needs its own test below.
  const bool known = std::all_of(reply->subnets.begin(), reply->subnets.end(),
                                 [&](const std::string& n) { return x.index.contains(n); });
  if (reply->subnets.empty() || !known) {
    co_await finish(x.stream);
    co_return SeedProofOutcome::not_member();
  }
  // Our key and nonce fill the dialer's places and the peer's the acceptor's. Both sides must
  // build the same context, so the places follow the role and not who is calling. The names are
  // used in the order the reply gave them.
  auto sets = build_proof_sets(reply->subnets, x.index, own_key, peer_key, nonce, reply->nonce);
  if (!sets) co_return SeedProofOutcome::not_member();
  const bool proofs_sent = co_await send_proofs(x, *sets);
  if (!proofs_sent) co_return SeedProofOutcome::not_member();
  auto got = co_await read_proofs(x, sets->size());
  if (!got) co_return SeedProofOutcome::not_member();
  // Must come before gossip, which filters by the sets this fills.
  verify_peer(x, *sets, *got);
  co_await gossip(x);
  co_await finish(x.stream);
  co_return outcome(x);
}

// The acceptor's side: it picks the subnets both hold, and its reply fixes the order in which
// proofs travel in both directions.
asio::awaitable<SeedProofOutcome> run_acceptor(Exchange& x, const Key32& own_key, const Key32& peer_key) {
  Frame first_frame = co_await read_one(x.stream, x.progress);
  auto first_msg = decode_frame(first_frame);
  const auto* first = as_offer(first_msg);
  if (!first) co_return SeedProofOutcome::not_member();
  std::vector<std::string> common;
  for (const auto& n : first->subnets) {
    if (x.index.contains(n)) common.push_back(n);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first. An offer of B, A,
  // B, D against seeds for A, B and C leaves B, A, B, which becomes A, B.
  std::sort(common.begin(), common.end());
  common.erase(std::unique(common.begin(), common.end()), common.end());

  const Key32 nonce = fresh_nonce();
  auto reply_body = SeedProofMessage{SeedProofMessage::Offer{nonce, common}}.encode();
  // The reply goes out even when nothing is common, so the dialer sees an empty list and does not
  // wait for it.
  const bool replied = co_await write_one(x.stream, std::move(reply_body), x.progress);
  if (!replied) {
    co_return SeedProofOutcome::not_member();
  }
  if (common.empty()) {
    co_await finish(x.stream);
    co_return SeedProofOutcome::not_member();
  }
  // The peer is the dialer here, so its key and nonce come first, matching the call in run_dialer.
  auto sets = build_proof_sets(common, x.index, peer_key, own_key, first->nonce, nonce);
  if (!sets) co_return SeedProofOutcome::not_member();
  // All of the dialer's proofs are read before any of ours goes out.
  auto got = co_await read_proofs(x, sets->size());
  if (!got) co_return SeedProofOutcome::not_member();
  const bool proofs_sent = co_await send_proofs(x, *sets);
  if (!proofs_sent) co_return SeedProofOutcome::not_member();
  // Our proofs are already sent, so a rejection here does not show in what the peer received. Each
  // side reaches its own verdict, and the two outcomes may differ.
  verify_peer(x, *sets, *got);
  co_await gossip(x);
  co_await finish(x.stream);
  co_return outcome(x);
}

}  // namespace

// ---- pure steps ---------------------------------------------------------------------------------

Key32 fresh_nonce() {
  auto k = store::NodeKey::generate();
  return k.secret_bytes();
}

SeedIndex index_seeds(const std::vector<SubnetSeed>& seeds) {
  SeedIndex index;
  for (const auto& s : seeds) index.insert_or_assign(s.name, s);
  return index;
}

// Builds the contexts that both making and checking proofs use. The names, keys and nonces must be
// equal on both sides for a proof to match.
std::optional<std::vector<SubnetProofSet>> build_proof_sets(const std::vector<std::string>& names,
                                                            const SeedIndex& index, const Key32& dialer_key,
                                                            const Key32& acceptor_key, const Key32& dialer_nonce,
                                                            const Key32& acceptor_nonce) {
  std::vector<SubnetProofSet> sets;
  for (const auto& name : names) {
    auto it = index.find(name);
    // One unknown name voids all the sets, since leaving it out would shift the position of every
    // frame after it.
    if (it == index.end()) return std::nullopt;
    const SubnetSeed& e = it->second;
    ProofContext cur{name, e.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce, {}};
    cur.mesh_key = seedproof::mesh_key(e.seed, name, e.epoch);
    SubnetProofSet set{name, cur, std::nullopt};
    if (e.previous) {
      // Copying keeps the name, keys and nonces; only the epoch and the mesh key derived from that
      // epoch's seed change.
      ProofContext prev = cur;
      prev.epoch = e.previous->epoch;
      prev.mesh_key = seedproof::mesh_key(e.previous->seed, name, e.previous->epoch);
      set.previous = prev;
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

// Sending both proofs lets hosts one seed apart recognise each other: a host at epoch 2 sends
// entries for 2 and 1, and a host still at epoch 1 finds the second one to match its current seed.
std::vector<ProofEntry> proofs_for_seeds(const SubnetProofSet& set, SeedProofRole role) {
  std::vector<ProofEntry> out;
  out.push_back(ProofEntry{set.current.epoch, seedproof::proof(set.current, set.current.mesh_key, role)});
  if (set.previous) {
    out.push_back(ProofEntry{set.previous->epoch, seedproof::proof(*set.previous, set.previous->mesh_key, role)});
  }
  return out;
}

// A match on the current seed outranks one on the previous seed, so a peer that proves both is
// Current. Under CurrentSeedOnly a previous match counts for nothing.
Verdict verdict(SubnetPolicy policy, bool current_matched, bool previous_matched) {
  switch (policy) {
    case SubnetPolicy::Refuse: return Verdict::Rejected;
    case SubnetPolicy::CurrentSeedOnly: return current_matched ? Verdict::Current : Verdict::Rejected;
    case SubnetPolicy::AnySeed: break;
  }
  if (current_matched) return Verdict::Current;
  return previous_matched ? Verdict::Stale : Verdict::Rejected;
}

// Tests the peer's entries against our current and previous contexts, then lets the policy decide.
// An empty list matches neither and is Rejected under any policy.
Verdict check_received(const SubnetProofSet& set, const std::vector<ProofEntry>& received, SeedProofRole peer_role,
                       const std::optional<SeedProofHooks>& hooks, std::string_view peer_id_hex) {
  auto matches = [&](const ProofContext& ctx) {
    return std::any_of(received.begin(), received.end(), [&](const ProofEntry& e) {
      // The epoch is compared first, so an entry made for another epoch is passed over without
      // verifying its proof.
      return e.epoch == ctx.epoch && seedproof::verify_proof(ctx, ctx.mesh_key, peer_role, e.proof);
    });
  };
  const bool cur = matches(set.current);
  const bool prev = set.previous && matches(*set.previous);
  SubnetPolicy policy = SubnetPolicy::AnySeed;
  // The hook is asked whether or not a proof matched. With no hooks, or none for policy, AnySeed
  // stands.
  if (hooks && hooks->subnet_policy) policy = hooks->subnet_policy(set.name, peer_id_hex);
  return verdict(policy, cur, prev);
}

// ---- gossip bodies --------------------------------------------------------------------------------

std::vector<std::uint8_t> encode_roster(const std::vector<store::RosterEntry>& members,
                                        const std::vector<store::Tombstone>& tombstones) {
  // Layout: member count, then per member six texts and a 64-bit lease epoch; tombstone count,
  // then three texts each. The order must match decode_roster field by field, as nothing in the
  // body names the fields.
  std::vector<std::uint8_t> out;
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.subnet);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    std::string addr;
    if (m.address) {
      try {
        addr = m.address->dump();
      } catch (const nlohmann::json::exception&) {
        addr.clear();  // not writable as JSON: sent as no address
      }
    }
    // Empty text stands for no address, and decode_roster reads it back as such.
    put_text(out, addr);
    put_text(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.subnet);
    put_text(out, t.stamp);
  }
  return out;
}

std::optional<RosterLists> decode_roster(std::span<const std::uint8_t> body) {
  Cursor c(body);
  RosterLists out;
  auto n = c.u32();
  if (!n) return std::nullopt;
  // The count comes from the peer and nothing is reserved from it. A count of 1000 over a body
  // holding two entries fails at the third, when the reads run out.
  for (std::uint32_t i = 0; i < *n; ++i) {
    store::RosterEntry e;
    auto pk = c.text();
    // Each read runs only if the one before it succeeded, so checking the last covers them all and
    // the dereferences below are valid.
    auto subnet = pk ? c.text() : std::nullopt;
    auto label = subnet ? c.text() : std::nullopt;
    auto machine = label ? c.text() : std::nullopt;
    auto addr = machine ? c.text() : std::nullopt;
    auto seen = addr ? c.text() : std::nullopt;
    auto lease = seen ? c.u64() : std::nullopt;
    if (!lease) return std::nullopt;
    e.pubkey_hex = std::move(*pk);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine);
    if (!addr->empty()) {
      auto v = json::parse(*addr);
      if (!v) return std::nullopt;
      e.address = std::move(*v);
    }
    e.last_seen = std::move(*seen);
    e.lease_epoch = *lease;
    out.first.push_back(std::move(e));
  }
  auto t = c.u32();
  if (!t) return std::nullopt;
  for (std::uint32_t i = 0; i < *t; ++i) {
    auto pk = c.text();
    auto subnet = pk ? c.text() : std::nullopt;
    auto stamp = subnet ? c.text() : std::nullopt;
    if (!stamp) return std::nullopt;
    out.second.push_back(store::Tombstone{std::move(*pk), std::move(*subnet), std::move(*stamp)});
  }
  // The counts must account for every byte, or the roster is refused.
  if (!c.at_end()) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> encode_seed_updates(const std::vector<SeedUpdate>& items) {
  std::vector<std::uint8_t> out;
  put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& u : items) {
    put_text(out, u.subnet);
    put_bytes(out, u.seed);
    put_u64(out, u.epoch);
  }
  return out;
}

// The counterpart of encode_seed_updates, with the same chained reads as decode_roster: one bad
// item or a leftover byte refuses the whole list.
std::optional<std::vector<SeedUpdate>> decode_seed_updates(std::span<const std::uint8_t> body) {
  Cursor c(body);
  auto n = c.u32();
  if (!n) return std::nullopt;
  std::vector<SeedUpdate> out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto subnet = c.text();
    auto seed = subnet ? c.bytes() : std::nullopt;
    auto epoch = seed ? c.u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    out.push_back(SeedUpdate{std::move(*subnet), std::move(*seed), *epoch});
  }
  if (!c.at_end()) return std::nullopt;
  return out;
}

asio::awaitable<SeedProofOutcome> run(std::shared_ptr<Connection> conn, store::NodePublicKey own_key, SeedProofRole role,
                                      std::vector<SubnetSeed> seeds, std::optional<SeedProofHooks> hooks,
                                      json::Value own_addr, std::shared_ptr<ProofProgress> progress) {
  // The peer's identity is taken from the connection and not from any message of the exchange; the
  // same key enters the proofs and the policy hook.
  auto peer = store::NodePublicKey::from_bytes(std::span<const std::uint8_t, 32>(conn->remote_id()));
  if (!peer) co_return SeedProofOutcome::not_member();
  Exchange x;
  x.role = role;
  x.hooks = std::move(hooks);
  x.own_addr = std::move(own_addr);
  x.peer_hex = peer->to_hex();
  x.index = index_seeds(seeds);
  // A plain pointer is enough because the `progress` parameter stays in this coroutine's frame
  // until the exchange has ended.
  x.progress = progress.get();
  StreamResult s;
  if (role == SeedProofRole::Dialer) {
    s = co_await conn->async_open_bi(asio::use_awaitable);
  } else {
    // Accepting waits for the peer to open the stream, so it is reported like a read. The dialer's
    // open is not reported.
    if (progress) progress->awaiting_peer();
    s = co_await conn->async_accept_bi(asio::use_awaitable);
    if (progress) progress->working();
  }
  if (!s) co_return SeedProofOutcome::not_member();
  x.stream = std::move(*s);
  const Key32 own = own_key.to_bytes();
  const Key32 theirs = peer->to_bytes();
  SeedProofOutcome result;
  if (role == SeedProofRole::Dialer) {
    result = co_await run_dialer(x, seeds, own, theirs);
  } else {
    result = co_await run_acceptor(x, own, theirs);
  }
  co_return result;
}

}  // namespace kiv::net::seedproofx
