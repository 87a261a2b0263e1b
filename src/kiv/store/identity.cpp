/*
 * Makes and checks Ed25519 keys through libsodium and renders bytes as hexadecimal. Bytes from
 * outside become a public key only through the point check in NodePublicKey::from_bytes, while
 * NodeKey::generate draws a seed and passes it to from_secret_bytes, which derives the public key
 * and needs no such check. These three call ensure_sodium before any other library call.
 */
#include "kiv/store/identity.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kiv::store {
namespace {

// sodium_init is idempotent and internally locked; once per process is enough.
void ensure_sodium() {
  // sodium_init gives 0 the first time, 1 when already initialised and a negative value on
  // failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source and no crypto: nothing here can work
}

}  // namespace

std::string IdentityError::text() const {
  switch (kind) {
    case Kind::InvalidHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::InvalidPublicKey: return "invalid ed25519 public key";
  }
  return {};
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first, and leading zeros stay: 0x0a becomes "0a".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<NodePublicKey, IdentityError> NodePublicKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return std::unexpected(IdentityError{IdentityError::Kind::InvalidPublicKey});
  Bytes32 b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return NodePublicKey(b);
}

NodeKey NodeKey::generate() {
  ensure_sodium();
  Bytes32 seed;
  randombytes_buf(seed.data(), seed.size());
  NodeKey key = from_secret_bytes(seed);
  // The key holds its own copy by now, and a plain array does not wipe itself.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

NodeKey NodeKey::from_secret_bytes(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  // The library writes through bare pointers without lengths, so the header's array sizes must
  // match its constants.
  static_assert(crypto_sign_SEEDBYTES == kSecretKeyBytes);
  static_assert(crypto_sign_SECRETKEYBYTES == kExpandedSecretKeyBytes);
  static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeyBytes);
  NodeKey key;
  std::copy(secret.begin(), secret.end(), key.seed_.begin());
  Bytes32 pk;
  crypto_sign_seed_keypair(pk.data(), key.expanded_.data(), key.seed_.data());
  key.public_ = NodePublicKey(pk);
  return key;
}

NodeKey::~NodeKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

}  // namespace kiv::store
