#pragma once
// The seed-proof exchange on a fresh mesh connection, and the roster gossip and seed catch-up
// that follow it when the host has hooks.
//
// Flow on the one stream the dialer opens (D dialer, A acceptor): D->A Offer; A->D Offer with
// the common subnets (sorted, deduplicated); D->A one Proofs per common subnet; A->D the same;
// with hooks, a roster frame each way and a seed-update frame each way (D writes first in
// each step); then both finish their send halves. Every failure is NotMember: the exchange has
// no error texts of its own. It has no time limit either; the dialing host bounds the dial.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiv/json/json.hpp"
#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/seedproof/seedproof.hpp"
#include "kiv/net/seedproof/seedsource.hpp"
#include "kiv/store/identity.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net::seedproofx {

using seedproof::SeedProofRole;

// Runs one side of the exchange on `conn` and gives its outcome; `progress`, when given, hears
// of every wait on the peer.
asio::awaitable<SeedProofOutcome> run(std::shared_ptr<Connection> conn, store::NodePublicKey own_key,
                                      SeedProofRole role, std::vector<SubnetSeed> seeds,
                                      std::optional<SeedProofHooks> hooks, json::Value own_addr,
                                      std::shared_ptr<ProofProgress> progress = nullptr);

// ---- pure steps, exposed for tests -------------------------------------------------------------

// A throw-away key pair's 32 secret bytes.
seedproof::Key32 fresh_nonce();

struct SubnetProofSet {
  std::string name;
  seedproof::ProofContext current;
  std::optional<seedproof::ProofContext> previous;
};

using SeedIndex = std::map<std::string, SubnetSeed>;
// Later entries of one name replace earlier ones.
SeedIndex index_seeds(const std::vector<SubnetSeed>& seeds);

// One set per name, in order; absent when a name has no seed.
std::optional<std::vector<SubnetProofSet>> build_proof_sets(const std::vector<std::string>& names,
                                                            const SeedIndex& index, const seedproof::Key32& dialer_key,
                                                            const seedproof::Key32& acceptor_key,
                                                            const seedproof::Key32& dialer_nonce,
                                                            const seedproof::Key32& acceptor_nonce);
// Current proof first, then the previous one when the set has it.
std::vector<seedproof::ProofEntry> proofs_for_seeds(const SubnetProofSet& set, SeedProofRole role);

enum class Verdict : std::uint8_t { Current, Stale, Rejected };
Verdict verdict(SubnetPolicy policy, bool current_matched, bool previous_matched);
Verdict check_received(const SubnetProofSet& set, const std::vector<seedproof::ProofEntry>& received,
                       SeedProofRole peer_role, const std::optional<SeedProofHooks>& hooks,
                       std::string_view peer_id_hex);

// ---- gossip bodies -----------------------------------------------------------------------------

// Bodies longer than this are refused by every frame reader, so the writers refuse them too.
inline constexpr std::size_t kMaxGossipBody = seedproof::kMaxFrame;

struct SeedUpdate {
  std::string subnet;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  bool operator==(const SeedUpdate&) const = default;
};

using RosterLists = std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>;

std::vector<std::uint8_t> encode_roster(const std::vector<store::RosterEntry>& members,
                                        const std::vector<store::Tombstone>& tombstones);
std::optional<RosterLists> decode_roster(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encode_seed_updates(const std::vector<SeedUpdate>& items);
std::optional<std::vector<SeedUpdate>> decode_seed_updates(std::span<const std::uint8_t> body);

}  // namespace kiv::net::seedproofx
