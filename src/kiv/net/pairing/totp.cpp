/*
 * Turns a seed and a step number into code text: hotp derives the number and code_for_step pads
 * it.
 */
#include "kiv/net/pairing/totp.hpp"

#include <gnutls/crypto.h>

#include <array>

#include <fmt/format.h>

namespace kiv::net::pairing {

namespace totp {

std::uint32_t hotp(SeedBytes seed, std::uint64_t counter, std::uint32_t digits) {
  std::array<std::uint8_t, 8> msg{};
  // Most significant byte first: counter 1 becomes seven zero bytes and a 1.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::array<std::uint8_t, 20> mac{};
  // Cannot fail for SHA-1 with a non-empty key.
  (void)gnutls_hmac_fast(GNUTLS_MAC_SHA1, seed.data(), seed.size(), msg.data(), msg.size(), mac.data());
  // At most 15, so off + 3 reaches 18 at the furthest, inside the 20 bytes.
  const std::size_t off = mac[19] & 0x0f;
  const std::uint32_t bin = (std::uint32_t{mac[off]} & 0x7f) << 24 | std::uint32_t{mac[off + 1]} << 16 |
                            std::uint32_t{mac[off + 2]} << 8 | std::uint32_t{mac[off + 3]};
  // 10^9 is the largest power of ten that fits.
  std::uint32_t mod = 1;
  for (std::uint32_t i = 0; i < digits; ++i) mod *= 10;
  return bin % mod;
}

}  // namespace totp

namespace wire {

std::string code_for_step(SeedBytes seed, std::uint64_t step) {
  return fmt::format("{:06}", totp::hotp(seed, step, kCodeDigits));
}

}  // namespace wire

}  // namespace kiv::net::pairing
