/*
 * Runs both sides of SPAKE2 on Ed25519 with libsodium, turning a short code into a shared key that
 * each end confirms with a tag. start_initiator makes the first message, respond answers it with
 * its own message and tag, finish_initiator checks that tag and returns one of its own, and
 * verify_confirm checks the last one before the responder gives out its key. A wrong code raises
 * no error of its own: the two ends derive different keys and a tag check fails.
 */
#include "kiv/net/pairing/spake.hpp"

#include <sodium.h>

#include <optional>
#include <stdexcept>

namespace kiv::net::pairing::spake {

namespace {

// The prime-order subgroup's cofactor, as a scalar.
constexpr Scalar kCofactor{8};

// Expects two lowercase hex digits for each byte and checks neither length nor alphabet, so it
// suits only constants like the two below. "d0" becomes 13 << 4 | 0 = 208.
Element hex_element(std::string_view hex) {
  Element e{};
  for (std::size_t i = 0; i < e.size(); ++i) {
    auto nib = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    e[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return e;
}

// sodium_init returns 1 when the library is already running, so each entry point may call this
// again; only a negative result is a failure.
void init_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// Reduces a 64-byte hash modulo the group order, which leaves next to no bias in the scalar. The
// code's bytes are hashed as given, so a leading zero or a space changes the result and both ends
// must pass the same text.
Scalar password_scalar(std::string_view code) {
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> h{};
  crypto_hash_sha512(h.data(), reinterpret_cast<const unsigned char*>(code.data()), code.size());
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), h.data());
  sodium_memzero(h.data(), h.size());
  return w;
}

// x*G + w*P for our own fresh x. Neither product can be the identity: x is never zero and P is
// of prime order, so only w = 0 (a reduced hash that is zero) would, and then w*P is left out.
Element blinded(const Scalar& x, const Scalar& w, const Element& p) {
  Element xg{};
  Element wp{};
  Element out{};
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), x.data()) != 0) throw std::logic_error("zero SPAKE2 scalar");
  if (crypto_scalarmult_ed25519_noclamp(wp.data(), w.data(), p.data()) != 0) return xg;
  crypto_core_ed25519_add(out.data(), xg.data(), wp.data());
  return out;
}

// h*s*(peer - w*P), or none when the peer's element is not a prime-order point or K would be the
// identity.
std::optional<Element> shared_element(const Scalar& s, const Scalar& w, const Element& p, const Element& peer) {
  // Turns away small-order points and those outside the prime-order subgroup, before any secret
  // scalar touches them.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::nullopt;
  Element wp{};
  // Starts as the peer's element so that w = 0 subtracts nothing, matching blinded, which then
  // adds nothing.
  Element z = peer;
  if (crypto_scalarmult_ed25519_noclamp(wp.data(), w.data(), p.data()) == 0)
    crypto_core_ed25519_sub(z.data(), peer.data(), wp.data());
  Scalar hs{};
  // The responder turns x*G + w*M into x*G and multiplies by 8*y; the initiator turns y*G + w*N
  // into y*G and multiplies by 8*x. Both reach 8*x*y*G.
  crypto_core_ed25519_scalar_mul(hs.data(), kCofactor.data(), s.data());
  Element k{};
  // Fails when z is the identity, as when the peer sends exactly w*P.
  const bool ok = crypto_scalarmult_ed25519_noclamp(k.data(), hs.data(), z.data()) == 0;
  sodium_memzero(hs.data(), hs.size());
  if (!ok) return std::nullopt;
  return k;
}

// Shifts the bytes out one by one, so the result does not depend on the host's byte order: 32
// becomes 20 00 00 00 00 00 00 00 in hex.
void put_le64(crypto_hash_sha256_state& st, std::size_t n) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  crypto_hash_sha256_update(&st, b.data(), b.size());
}

// The length prefix fixes where each field ends; without it "ab", "c" and "a", "bc" would hash
// alike.
void put_field(crypto_hash_sha256_state& st, std::span<const std::uint8_t> b) {
  put_le64(st, b.size());
  crypto_hash_sha256_update(&st, b.data(), b.size());
}

// RFC 9382: TT = len(A)||A || len(B)||B || len(pA)||pA || len(pB)||pB || len(K)||K || len(w)||w,
// lengths as 8-byte little-endian numbers; the key is its SHA-256.
SharedKey derive_key(const TranscriptContext& ctx, const Element& pa, const Element& pb, const Element& k,
                     const Scalar& w) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The initiator's values come first on both ends. Ordering by own and peer instead would give
  // the two sides different keys.
  put_field(st, transcript::identity(ctx, PairRole::Initiator));
  put_field(st, transcript::identity(ctx, PairRole::Responder));
  put_field(st, pa);
  put_field(st, pb);
  put_field(st, k);
  put_field(st, w);
  SharedKey key{};
  crypto_hash_sha256_final(&st, key.data());
  // The state has absorbed K and w, so it is wiped like them.
  sodium_memzero(&st, sizeof st);
  return key;
}

Bytes message(std::uint8_t side, const Element& e) {
  Bytes out;
  out.reserve(kMessageLen);
  out.push_back(side);
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

// The element of a peer's message, or the Handshake error it earns.
std::expected<Element, SpakeError> peer_element(std::span<const std::uint8_t> msg, std::uint8_t side) {
  // The length test comes first, so that reading the side byte and copying the rest stay in
  // bounds.
  if (msg.size() != kMessageLen) return std::unexpected(SpakeError::handshake("invalid length"));
  if (msg[0] != side) return std::unexpected(SpakeError::handshake("bad side"));
  Element e{};
  std::copy(msg.begin() + 1, msg.end(), e.begin());
  return e;
}

// sodium_memzero is not optimized away, as a plain memset on an object about to die could be.
void wipe(Scalar& s) { sodium_memzero(s.data(), s.size()); }

}  // namespace

// kM blinds the initiator's element and kN the responder's. Both ends need the same pair, or
// removing the blinding leaves a remainder and the tags do not match.
const Element kM = hex_element("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
const Element kN = hex_element("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");

// Moving a scalar copies its bytes, so the source is wiped to leave the secrets in the new state
// alone.
InitiatorState::InitiatorState(InitiatorState&& o) noexcept
    : ctx_(std::move(o.ctx_)), x_(o.x_), w_(o.w_), msg_a_(std::move(o.msg_a_)) {
  wipe(o.x_);
  wipe(o.w_);
}
InitiatorState::~InitiatorState() {
  wipe(x_);
  wipe(w_);
}

ResponderState::ResponderState(ResponderState&& o) noexcept
    : ctx_(std::move(o.ctx_)), key_(o.key_), msg_a_(std::move(o.msg_a_)), msg_b_(std::move(o.msg_b_)) {
  sodium_memzero(o.key_.data(), o.key_.size());
}
ResponderState::~ResponderState() { sodium_memzero(key_.data(), key_.size()); }

Started start_initiator(const TranscriptContext& ctx, std::string_view code) {
  init_sodium();
  InitiatorState st(ctx);
  st.w_ = password_scalar(code);
  crypto_core_ed25519_scalar_random(st.x_.data());
  st.msg_a_ = message(kSideA, blinded(st.x_, st.w_, kM));
  // Copied out before the state is moved; the state keeps its own copy, which finish_initiator
  // needs for the transcript and the tags.
  Bytes msg = st.msg_a_;
  return Started{std::move(st), std::move(msg)};
}

std::expected<Responded, SpakeError> respond(const TranscriptContext& ctx, std::string_view code,
                                             std::span<const std::uint8_t> message_a) {
  init_sodium();
  auto pa = peer_element(message_a, kSideA);
  if (!pa) return std::unexpected(pa.error());
  Scalar w = password_scalar(code);
  Scalar y{};
  crypto_core_ed25519_scalar_random(y.data());
  const Element pb = blinded(y, w, kN);
  auto k = shared_element(y, w, kM, *pa);
  // Wiped before the result is tested, so the failing path is covered too.
  wipe(y);
  if (!k) {
    wipe(w);
    return std::unexpected(SpakeError::handshake("corrupt message"));
  }
  ResponderState st(ctx);
  st.key_ = derive_key(ctx, *pa, pb, *k, w);
  sodium_memzero(k->data(), k->size());
  wipe(w);
  st.msg_a_.assign(message_a.begin(), message_a.end());
  st.msg_b_ = message(kSideB, pb);
  // The responder proves the key first, over both messages, so the initiator can detect a wrong
  // code before it sends a tag.
  Tag tag = transcript::confirm_tag(ctx, st.key_, PairRole::Responder, st.msg_a_, st.msg_b_);
  Bytes msg_b = st.msg_b_;
  return Responded{std::move(st), std::move(msg_b), tag};
}

// Takes the state by value: an attempt uses it up, and its destructor wipes the scalars on every
// return path.
std::expected<InitiatorFinished, SpakeError> finish_initiator(InitiatorState state,
                                                              std::span<const std::uint8_t> message_b,
                                                              std::span<const std::uint8_t> responder_tag) {
  auto pb = peer_element(message_b, kSideB);
  if (!pb) return std::unexpected(pb.error());
  auto k = shared_element(state.x_, state.w_, kN, *pb);
  if (!k) return std::unexpected(SpakeError::handshake("corrupt message"));
  // Recovers our own element from the sent message by skipping the side byte.
  Element pa{};
  std::copy(state.msg_a_.begin() + 1, state.msg_a_.end(), pa.begin());
  SharedKey key = derive_key(state.ctx_, pa, *pb, *k, state.w_);
  sodium_memzero(k->data(), k->size());
  // Checked before our own tag is made, so a peer with the wrong key gets no initiator tag to test
  // guesses against.
  if (!transcript::verify_tag(state.ctx_, key, PairRole::Responder, state.msg_a_, message_b, responder_tag)) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected(SpakeError::confirm_failed());
  }
  Tag tag = transcript::confirm_tag(state.ctx_, key, PairRole::Initiator, state.msg_a_, message_b);
  return InitiatorFinished{key, state.ctx_.holder_key, tag};
}

// The responder's key leaves its state only here, after the initiator's tag has matched. The state
// keeps its copy until its destructor wipes it; the returned copy is the caller's to wipe.
std::expected<ResponderFinished, SpakeError> verify_confirm(const ResponderState& state,
                                                            std::span<const std::uint8_t> initiator_tag) {
  if (!transcript::verify_tag(state.ctx_, state.key_, PairRole::Initiator, state.msg_a_, state.msg_b_, initiator_tag))
    return std::unexpected(SpakeError::confirm_failed());
  return ResponderFinished{state.key_, state.ctx_.joiner_key};
}

}  // namespace kiv::net::pairing::spake
