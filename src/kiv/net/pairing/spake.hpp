#pragma once
// SPAKE2 (RFC 9382) over edwards25519 with the code text as password, then key confirmation.
//
//   w  = SHA-512(code text) reduced mod L
//   A: x random, pA = x*G + w*M, sends 'A' || pA
//   B: y random, pB = y*G + w*N, sends 'B' || pB
//   K  = h*x*(pB - w*N) = h*y*(pA - w*M), h = 8
//   key = SHA-256(TT), TT = RFC 9382's transcript over the two role identities, pA, pB, K, w
//
// M and N are RFC 9382's edwards25519 elements. A received element must be a canonical point
// of the prime-order subgroup and give a non-identity K, else "corrupt message": this refuses
// small-order and off-curve inputs that would pin K to a few values.
//
// The joiner checks the seed holder's tag before it reveals a tag of its own, so a guessing
// joiner learns nothing it could test a second code against offline.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kiv/net/pairing/transcript.hpp"

namespace kiv::net::pairing::spake {

inline constexpr std::size_t kElementLen = 32;
inline constexpr std::size_t kMessageLen = 1 + kElementLen;
inline constexpr std::uint8_t kSideA = 0x41;
inline constexpr std::uint8_t kSideB = 0x42;

using Element = std::array<std::uint8_t, kElementLen>;
using Scalar = std::array<std::uint8_t, 32>;

// RFC 9382, edwards25519.
extern const Element kM;
extern const Element kN;

// Side A between Spake1 and Spake2. Wipes its secrets when dropped.
struct Started;
struct Responded;
struct InitiatorFinished;
struct ResponderFinished;

class InitiatorState {
 public:
  InitiatorState(const InitiatorState&) = delete;
  InitiatorState& operator=(const InitiatorState&) = delete;
  InitiatorState(InitiatorState&& other) noexcept;
  InitiatorState& operator=(InitiatorState&&) = delete;
  ~InitiatorState();

 private:
  friend Started start_initiator(const TranscriptContext&, std::string_view);
  friend std::expected<InitiatorFinished, SpakeError> finish_initiator(InitiatorState, std::span<const std::uint8_t>,
                                                                       std::span<const std::uint8_t>);
  explicit InitiatorState(TranscriptContext ctx) : ctx_(std::move(ctx)) {}
  TranscriptContext ctx_;
  Scalar x_{};
  Scalar w_{};
  Bytes msg_a_;
};

// Side B between Spake2 and Confirm.
class ResponderState {
 public:
  ResponderState(const ResponderState&) = delete;
  ResponderState& operator=(const ResponderState&) = delete;
  ResponderState(ResponderState&& other) noexcept;
  ResponderState& operator=(ResponderState&&) = delete;
  ~ResponderState();

 private:
  friend std::expected<Responded, SpakeError> respond(const TranscriptContext&, std::string_view,
                                                      std::span<const std::uint8_t>);
  friend std::expected<ResponderFinished, SpakeError> verify_confirm(const ResponderState&,
                                                                     std::span<const std::uint8_t>);
  explicit ResponderState(TranscriptContext ctx) : ctx_(std::move(ctx)) {}
  TranscriptContext ctx_;
  SharedKey key_{};
  Bytes msg_a_;
  Bytes msg_b_;
};

struct Started {
  InitiatorState state;
  Bytes message_a;
};

struct Responded {
  ResponderState state;
  Bytes message_b;
  Tag tag;
};

struct InitiatorFinished {
  SharedKey key;
  store::NodePublicKey peer;  // the seed holder's key
  Tag tag;                    // the joiner's, for Confirm
};

struct ResponderFinished {
  SharedKey key;
  store::NodePublicKey peer;  // the joiner's key
};

Started start_initiator(const TranscriptContext& ctx, std::string_view code);
// Fails only with Handshake.
std::expected<Responded, SpakeError> respond(const TranscriptContext& ctx, std::string_view code,
                                             std::span<const std::uint8_t> message_a);
// Handshake (no tag looked at) or ConfirmFailed.
std::expected<InitiatorFinished, SpakeError> finish_initiator(InitiatorState state,
                                                              std::span<const std::uint8_t> message_b,
                                                              std::span<const std::uint8_t> responder_tag);
// Only ConfirmFailed.
std::expected<ResponderFinished, SpakeError> verify_confirm(const ResponderState& state,
                                                            std::span<const std::uint8_t> initiator_tag);

}  // namespace kiv::net::pairing::spake
