/*
 * Checks ed25519 node keys and their helpers: a known seed must give its published public key,
 * generated keys must survive the trip to bytes and back, unusable public key bytes must be
 * refused, and error and hex texts must match exactly. The tests share only from_hex and keep no
 * state between them.
 */
#include "kiv/store/identity.hpp"

#include <gtest/gtest.h>

namespace kiv::store {
namespace {

// Reads two characters per byte, so the input must hold 64 hex digits: byte 0 comes from
// characters 0 and 1, byte 31 from 62 and 63.
Bytes32 from_hex(std::string_view hex) {
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(NodeKey, DerivesThePublicKeyOfRfc8032) {
  // RFC 8032, section 7.1, test 1.
  const auto key = NodeKey::from_secret_bytes(from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  EXPECT_EQ(key.public_key().to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // libsodium's expanded secret key is the seed followed by the public key.
  EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), key.expanded_secret_key().begin()));
  const auto pub = key.public_key().to_bytes();
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key.expanded_secret_key().begin() + 32));
}

TEST(NodeKey, GeneratedKeysRoundTripAndDiffer) {
  const auto a = NodeKey::generate();
  const auto b = NodeKey::generate();
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  EXPECT_NE(a.public_key(), b.public_key());

  // The secret bytes alone restore the pair, because the public key is derived from them.
  EXPECT_EQ(NodeKey::from_secret_bytes(a.secret_bytes()).public_key(), a.public_key());
  auto back = NodePublicKey::from_bytes(a.public_key().to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a.public_key());

  const std::string hex = a.public_key().to_hex();
  EXPECT_EQ(hex.size(), 64u);
  // npos means that no character lies outside the lower-case hex digits.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(NodePublicKey, RefusesBytesThatAreNoUsablePoint) {
  Bytes32 not_canonical;
  not_canonical.fill(0xff);  // y above the field prime
  Bytes32 identity{};
  identity[0] = 1;  // the neutral point: small order, refused by the stricter check
  for (const auto& bytes : {not_canonical, identity}) {
    auto r = NodePublicKey::from_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityError::Kind::InvalidPublicKey);
    EXPECT_EQ(r.error().text(), "invalid ed25519 public key");
  }
}

TEST(IdentityError, Texts) {
  EXPECT_EQ((IdentityError{IdentityError::Kind::InvalidHex}).text(), "invalid hex");
  EXPECT_EQ((IdentityError{IdentityError::Kind::BadLength, 32, 31}).text(), "bad length: expected 32 bytes, got 31");
}

TEST(HexLower, TwoDigitsPerByteHighHalfFirst) {
  // 0x0f shows that a leading zero is kept, and 0xa0 that the high half comes first: "a0", not
  // "0a".
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace kiv::store
