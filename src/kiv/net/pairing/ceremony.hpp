#pragma once
// The two halves of the pairing ceremony on one bidirectional stream of a "kiv-core/pair/0"
// connection.
//
//   joiner                         seed holder
//   Hello {subnet, step, intro} ->
//                               <- Announce {epoch}       (or Abort: unknown subnet, busy,
//   Spake1 {A}                  ->                          back-off, step, bad seed)
//                               <- Spake2 {B, holder tag}
//   Confirm {joiner tag}, finish->                         (or Abort 6 when B or its tag fails)
//                               <- Done {ok}
//                               <- Seed {seed, epoch, roster}, finish
//
// The joiner checks the holder's tag before it shows its own, and a joiner whose tag fails gets
// Done false and nothing more: no byte of the seed reaches a wrong code. Both halves change
// only the in-memory stores and limiter they are given; saving, the time limit and the one
// ceremony at a time are the caller's. Nothing here writes a diagnostic line that could carry a
// seed, a code or a key.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/pairing/frame.hpp"
#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/store/identity.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net::pairing::wire {

struct PairedJoiner {
  std::string joiner_pubkey_hex;
  std::string subnet;
  std::optional<JoinerIntro> intro;
  bool operator==(const PairedJoiner&) const = default;
};

// The joiner's half. `now` is the ceremony time; the Hello announces step(now) - step_back
// (never below 0). On success the subnet record exists in `subnets` (an existing one is kept
// as it was) and the received roster is merged into `roster`. The stores are used by reference
// for the whole run: the caller keeps them alive and leaves them alone until it completes.
asio::awaitable<std::expected<void, PairingError>> run_initiator(std::shared_ptr<Connection> conn,
                                                                 store::NodePublicKey own_key, std::string subnet,
                                                                 std::string code, store::SubnetStore& subnets,
                                                                 store::RosterStore& roster, std::uint64_t now,
                                                                 std::uint64_t step_back,
                                                                 std::optional<JoinerIntro> intro);

// Set by the seed holder's caller when it gives up on a ceremony (its time limit, which closes
// the connection): the failure that follows is not reported to the limiter, whose mark of the
// active ceremony then goes stale on its own rule.
using Dropped = std::shared_ptr<const std::atomic<bool>>;

// The seed holder's half: admits the Hello's subnet (known, then the limiter), runs the
// exchange and reports its outcome to the limiter: a success once the Seed is written. The
// stores are only read; the same lifetime rule holds for them and for `limiter`, which the
// caller gives it alone.
asio::awaitable<std::expected<PairedJoiner, PairingError>> run_responder(std::shared_ptr<Connection> conn,
                                                                         store::NodePublicKey own_key,
                                                                         const store::SubnetStore& subnets,
                                                                         const store::RosterStore& roster,
                                                                         RateLimiter& limiter, std::uint64_t now,
                                                                         Dropped dropped = nullptr);

// The joiner's opening as the seed holder receives it: the ceremony's stream and its Hello.
struct Greeting {
  std::shared_ptr<Stream> stream;
  PairingFrame::Hello hello;
};

// run_responder's opening: accepts the stream and reads the Hello; nothing is sent.
asio::awaitable<std::expected<Greeting, PairingError>> await_hello(std::shared_ptr<Connection> conn);

// run_responder from the admission on, for a Hello already read.
asio::awaitable<std::expected<PairedJoiner, PairingError>> run_responder(Greeting greeting,
                                                                         store::NodePublicKey own_key,
                                                                         const store::SubnetStore& subnets,
                                                                         const store::RosterStore& roster,
                                                                         RateLimiter& limiter, std::uint64_t now,
                                                                         Dropped dropped = nullptr);

// What the seed holder's exchange works from once the subnet is admitted.
struct ResponderExchange {
  std::shared_ptr<Stream> stream;
  std::string subnet;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  std::uint64_t hello_step = 0;
  std::uint64_t epoch = 0;
  store::NodePublicKey joiner_key;
  store::NodePublicKey own_key;
  std::uint64_t now = 0;
  std::optional<store::SubnetSeed> seed;  // none when the record's seed_hex is malformed
};

// From the step check to the Seed frame; run_responder's second phase.
asio::awaitable<std::expected<void, PairingError>> responder_exchange(ResponderExchange x);

// A roster too big for one Seed body (65,536 bytes) loses tombstones from the end, then members
// from the end, never the member `own_pubkey_hex`, until it fits: the joiner still gets its
// seed, where an oversized frame would fail it as a wrong code would. Gives how many of each
// were left out.
struct SeedCap {
  std::size_t members = 0;
  std::size_t tombstones = 0;
};
SeedCap cap_seed_roster(std::vector<store::RosterEntry>& members, std::vector<store::Tombstone>& tombstones,
                        std::string_view own_pubkey_hex);

}  // namespace kiv::net::pairing::wire
