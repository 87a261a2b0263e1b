#pragma once
// What joiner and seed holder bind into their SPAKE2 identities and key-confirmation tags.
//
// identity(role) = kIdentityLabel || lp(role name) || lp(subnet) || lp(u64be announce)
//                  || lp(u64be step) || lp(joiner key) || lp(holder key)
// tag(role)      = HMAC-SHA-256(shared key, kConfirmLabel || role name || lp(message A)
//                  || lp(message B) || lp(subnet) || u64be announce || u64be step
//                  || joiner key || holder key)
// lp(x) is x after its length as a big-endian u32. Message A is always the joiner's, B the
// seed holder's, whichever side computes. Both peers must produce these bytes exactly.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/identity.hpp"

namespace kiv::net::pairing {

inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::size_t kSharedKeyLen = 32;

using Tag = std::array<std::uint8_t, TAG_LEN>;
using SharedKey = std::array<std::uint8_t, kSharedKeyLen>;
using Bytes = std::vector<std::uint8_t>;

// The fixed derivation labels of pairing. Each one is different from every other label of the
// system, so a value computed for one purpose never passes for another.
inline constexpr std::string_view kIdentityLabel = "kiv-core pairing spake2 identity v1";
inline constexpr std::string_view kConfirmLabel = "kiv-core pairing key confirmation v1";
static_assert(kIdentityLabel != kConfirmLabel);

// Joiner is SPAKE2 side A, seed holder side B.
enum class PairRole : std::uint8_t { Initiator = 0, Responder = 1 };
// "initiator" or "responder": nine bytes, mixed into identities and tags.
std::string_view role_name(PairRole role);

// Agreed by both sides before SPAKE2 starts; a difference anywhere gives different keys.
struct TranscriptContext {
  std::string subnet;
  std::uint64_t announce = 0;  // the epoch of the seed holder's Announce
  std::uint64_t step = 0;      // the step of the joiner's Hello
  store::NodePublicKey joiner_key;
  store::NodePublicKey holder_key;
};

// The error of the exchange; a wrong code shows up only as ConfirmFailed.
struct SpakeError {
  enum class Kind : std::uint8_t { Handshake = 0, ConfirmFailed = 1 };
  Kind kind = Kind::ConfirmFailed;
  std::string detail;  // Handshake: "bad side", "invalid length" or "corrupt message"

  static SpakeError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
  static SpakeError confirm_failed() { return {Kind::ConfirmFailed, {}}; }

  // "SPAKE2 handshake failed: {}" or "key confirmation failed — pairing aborted".
  std::string text() const {
    if (kind == Kind::Handshake) return "SPAKE2 handshake failed: " + detail;
    return "key confirmation failed — pairing aborted";
  }
  bool operator==(const SpakeError&) const = default;
};

namespace transcript {

Bytes identity(const TranscriptContext& ctx, PairRole role);
Tag confirm_tag(const TranscriptContext& ctx, const SharedKey& key, PairRole role, std::span<const std::uint8_t> msg_a,
                std::span<const std::uint8_t> msg_b);
// Constant-time compare; a received tag of any length other than TAG_LEN never verifies.
bool verify_tag(const TranscriptContext& ctx, const SharedKey& key, PairRole role, std::span<const std::uint8_t> msg_a,
                std::span<const std::uint8_t> msg_b, std::span<const std::uint8_t> received);

}  // namespace transcript

}  // namespace kiv::net::pairing
