/*
 * Builds the bytes that tie a pairing exchange to its subnet, announce, step and both keys.
 * identity returns them in a buffer, while confirm_tag feeds them, together with the two messages,
 * into an HMAC under the shared key. verify_tag recomputes that tag and compares it with the
 * received one. Numbers are split into bytes by shifting, so the result does not depend on the
 * host's byte order.
 */
#include "kiv/net/pairing/transcript.hpp"

#include <sodium.h>

#include <cstring>

namespace kiv::net::pairing {

namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  // s is signed so that the loop can end below zero. The value 9 gives 0, 0, 0, 9.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

void put_raw(Bytes& out, std::span<const std::uint8_t> bytes) {
  // resize + memcpy: g++ 12 warns falsely about vector::insert from a span here.
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// The length keeps neighbouring fields apart: without it "ab", "c" and "a", "bc" would give the
// same bytes.
void put_lp(Bytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feed the parts in order, then call finish once, as it uses up the state. The destructor wipes
// the state because it is derived from the key.
struct Hmac {
  explicit Hmac(const SharedKey& key) { crypto_auth_hmacsha256_init(&st, key.data(), key.size()); }
  ~Hmac() { sodium_memzero(&st, sizeof st); }
  void feed(std::span<const std::uint8_t> b) { crypto_auth_hmacsha256_update(&st, b.data(), b.size()); }
  void feed_lp(std::span<const std::uint8_t> b) {
    std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(b.size() >> 24), static_cast<std::uint8_t>(b.size() >> 16),
                                    static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
    feed(len);
    feed(b);
  }
  Tag finish() {
    Tag out{};
    crypto_auth_hmacsha256_final(&st, out.data());
    return out;
  }
  crypto_auth_hmacsha256_state st;
};

}  // namespace

std::string_view role_name(PairRole role) { return role == PairRole::Initiator ? "initiator" : "responder"; }

namespace transcript {

Bytes identity(const TranscriptContext& ctx, PairRole role) {
  Bytes out;
  // Label, six length words, the nine-byte role name, the subnet, two eight-byte numbers and 64
  // bytes for the two keys.
  out.reserve(kIdentityLabel.size() + 6 * 4 + 9 + ctx.subnet.size() + 16 + 64);
  put_raw(out, as_bytes(kIdentityLabel));
  put_lp(out, as_bytes(role_name(role)));
  put_lp(out, as_bytes(ctx.subnet));
  put_lp(out, be64(ctx.announce));
  put_lp(out, be64(ctx.step));
  put_lp(out, ctx.joiner_key.to_bytes());
  put_lp(out, ctx.holder_key.to_bytes());
  return out;
}

Tag confirm_tag(const TranscriptContext& ctx, const SharedKey& key, PairRole role, std::span<const std::uint8_t> msg_a,
                std::span<const std::uint8_t> msg_b) {
  Hmac mac(key);
  mac.feed(as_bytes(kConfirmLabel));
  mac.feed(as_bytes(role_name(role)));
  mac.feed_lp(msg_a);
  mac.feed_lp(msg_b);
  mac.feed_lp(as_bytes(ctx.subnet));
  mac.feed(be64(ctx.announce));
  mac.feed(be64(ctx.step));
  mac.feed(ctx.joiner_key.to_bytes());
  mac.feed(ctx.holder_key.to_bytes());
  return mac.finish();
}

bool verify_tag(const TranscriptContext& ctx, const SharedKey& key, PairRole role, std::span<const std::uint8_t> msg_a,
                std::span<const std::uint8_t> msg_b, std::span<const std::uint8_t> received) {
  // Must come first, because crypto_verify_32 reads 32 bytes from each pointer.
  if (received.size() != TAG_LEN) return false;
  const Tag expected = confirm_tag(ctx, key, role, msg_a, msg_b);
  return crypto_verify_32(expected.data(), received.data()) == 0;
}

}  // namespace transcript

}  // namespace kiv::net::pairing
