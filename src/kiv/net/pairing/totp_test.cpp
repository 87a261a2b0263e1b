/*
 * Checks the code derivation against the published RFC values, then the padded code text and the
 * step arithmetic. One key serves all the derivations, and the time-based table turns its seconds
 * into counters with step() first.
 */
#include "kiv/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string_view>

namespace kiv::net::pairing {
namespace {

// The 20-byte ASCII key of RFC 4226 appendix D and RFC 6238 appendix B.
std::array<std::uint8_t, 20> rfc_key() {
  std::array<std::uint8_t, 20> k{};
  constexpr std::string_view text = "12345678901234567890";
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(text[i]);
  return k;
}

TEST(PairingCodes, Rfc4226AppendixD) {
  constexpr std::array<std::uint32_t, 10> expected{755224, 287082, 359152, 969429, 338314,
                                                   254676, 287922, 162583, 399871, 520489};
  const auto key = rfc_key();
  // The index is the counter, so 755224 belongs to counter 0.
  for (std::uint64_t c = 0; c < expected.size(); ++c) EXPECT_EQ(totp::hotp(key, c, 6), expected[c]) << c;
}

TEST(PairingCodes, Rfc6238AppendixBSha1) {
  struct Row {
    std::uint64_t t;
    std::uint32_t code;
  };
  // Eight digits here, not the six of pairing. The published 07081804 loses its leading zero as an
  // integer. Time 59 falls in step 1, so 94287082 ends in the 287082 of counter 1 above.
  constexpr Row rows[] = {{59, 94287082},         {1111111109, 7081804}, {1111111111, 14050471},
                          {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130}};
  const auto key = rfc_key();
  for (const auto& r : rows) EXPECT_EQ(totp::hotp(key, totp::step(r.t), 8), r.code) << r.t;
}

TEST(PairingCodes, CodeTextKeepsLeadingZeros) {
  const auto key = rfc_key();
  EXPECT_EQ(wire::code_for_step(key, 1), "287082");
  // The last six digits of 07081804, the eight-digit value for the same time.
  EXPECT_EQ(wire::code_for_step(key, 1111111109 / 30), "081804");
  EXPECT_EQ(wire::code_for_step(key, 349495), "000000");  // its HOTP value is 0
}

TEST(PairingCodes, StepsAndWindow) {
  EXPECT_EQ(totp::step(29), 0u);
  EXPECT_EQ(totp::step(30), 1u);
  EXPECT_EQ(totp::step(59), 1u);
  EXPECT_EQ(totp::step(60), 2u);

  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t a, b;
    bool within;
  };
  // The pairs of 0 and max guard against wrap-around: unsigned 0 - max is 1, which would pass as
  // adjacent.
  constexpr Row rows[] = {{7, 7, true},  {7, 8, true},  {8, 7, true},  {0, 1, true},        {7, 9, false},
                          {9, 7, false}, {0, 2, false}, {max, max - 1, true}, {0, max, false}, {max, 0, false}};
  for (const auto& r : rows) EXPECT_EQ(totp::within_window(r.a, r.b), r.within) << r.a << " " << r.b;
}

}  // namespace
}  // namespace kiv::net::pairing
