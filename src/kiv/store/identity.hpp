#pragma once
// The node's identity values: an Ed25519 key pair and its public key. Plain values with no file
// behind them (the key file lives in nodeid.hpp).
//
// NodeKey keeps the 32-byte seed and libsodium's 64-byte expanded secret key (seed followed by
// the public key), both wiped when the value is dropped or overwritten.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kiv::store {

struct IdentityError {
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };
  Kind kind = Kind::InvalidHex;
  std::size_t expected = 0;  // BadLength only
  std::size_t got = 0;       // BadLength only

  std::string text() const;
  bool operator==(const IdentityError&) const = default;
};

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 32;
inline constexpr std::size_t kExpandedSecretKeyBytes = 64;

using Bytes32 = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, two digits per byte, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);

class NodePublicKey {
 public:
  // Accepts only a canonical encoding of a point in the prime-order subgroup. That is stricter
  // than plain point decoding (small-order points are refused too), but every key derived from a
  // secret passes, so the only keys lost are ones no honest node can present.
  static std::expected<NodePublicKey, IdentityError> from_bytes(std::span<const std::uint8_t, 32> bytes);

  const Bytes32& to_bytes() const { return bytes_; }
  std::string to_hex() const { return hex_lower(bytes_); }

  bool operator==(const NodePublicKey&) const = default;

 private:
  friend class NodeKey;
  explicit NodePublicKey(const Bytes32& bytes) : bytes_(bytes) {}
  Bytes32 bytes_{};
};

class NodeKey {
 public:
  // A fresh key pair from the system's random source.
  static NodeKey generate();
  // The key pair of a 32-byte seed; every value is a valid secret key.
  static NodeKey from_secret_bytes(std::span<const std::uint8_t, 32> secret);

  // Fixed-size arrays: a move would copy anyway, and every copy wipes itself when dropped.
  NodeKey(const NodeKey&) = default;
  NodeKey& operator=(const NodeKey&) = default;
  ~NodeKey();

  NodePublicKey public_key() const { return public_; }
  // A copy the caller owns (and should wipe when done).
  Bytes32 secret_bytes() const { return seed_; }

  // Views of the secret material for the transport layer, valid while this NodeKey lives.
  std::span<const std::uint8_t, 32> seed() const { return seed_; }
  std::span<const std::uint8_t, 64> expanded_secret_key() const { return expanded_; }

 private:
  NodeKey() = default;
  Bytes32 seed_{};
  std::array<std::uint8_t, 64> expanded_{};
  NodePublicKey public_{Bytes32{}};
};

}  // namespace kiv::store
