#pragma once
// What the embedding application may give a network host for the seed proof: the seed list of
// the subnets it belongs to, and optional hooks that judge subnets and trade roster data and
// newer seeds. The one seed source here reads an identity directory's subnet store; nothing
// here provides hooks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net {

struct PreviousSeed {
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  bool operator==(const PreviousSeed&) const = default;
};

struct SubnetSeed {
  std::string name;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
  bool operator==(const SubnetSeed&) const = default;
};

// Shared and thread-safe; asked once per connection, just before its proof.
class SeedSource {
 public:
  virtual ~SeedSource() = default;
  virtual std::vector<SubnetSeed> current_seeds() = 0;
};

// The subnets of `identity_dir`/subnet.json that attachment.json does not list as detached,
// read again whenever either file changes, so a subnet joined by pairing counts from the next
// connection on while a crowd of connections costs no file reads.
// A record whose seed is not 40 hex digits is left out; a previous seed is given the epoch
// before the current one.
std::shared_ptr<SeedSource> subnet_store_seeds(std::filesystem::path identity_dir);

enum class SubnetPolicy : std::uint8_t { AnySeed = 0, Refuse = 1, CurrentSeedOnly = 2 };

using SubnetSet = std::set<std::string>;

// Called synchronously on a runtime worker, possibly from several exchanges at once.
struct SeedProofHooks {
  std::function<SubnetPolicy(std::string_view subnet, std::string_view peer_id_hex)> subnet_policy;
  std::function<std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>(
      const SubnetSet& current, const json::Value& own_addr)>
      roster_snapshot;
  std::function<void(std::vector<store::RosterEntry>, std::vector<store::Tombstone>)> roster_merge;
  std::function<void(std::string_view subnet, std::vector<std::uint8_t> seed, std::uint64_t epoch)> seed_update;
};

// Where an acceptor's proof stands, for the host's caps: since when it waits on the peer (its
// next message, or room for ours), or none while this side is at work. Read from any thread.
class ProofProgress {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProofProgress(Clock::time_point awaited_since = Clock::now())
      : since_(awaited_since.time_since_epoch().count()) {}
  void awaiting_peer() { since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void working() { since_.store(kWorking, std::memory_order_relaxed); }
  std::optional<Clock::time_point> awaited_since() const {
    const auto v = since_.load(std::memory_order_relaxed);
    if (v == kWorking) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

 private:
  static constexpr Clock::rep kWorking = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> since_;
};

// NotMember, or Member with the subnets the peer proved under this node's current seed.
struct SeedProofOutcome {
  bool member = false;
  SubnetSet current;

  static SeedProofOutcome not_member() { return {}; }
  static SeedProofOutcome member_of(SubnetSet s) { return {true, std::move(s)}; }
  bool operator==(const SeedProofOutcome&) const = default;
};

}  // namespace kiv::net
