#pragma once
// Six-digit pairing codes: RFC 6238 TOTP with T0 = 0, 30-second steps, HMAC-SHA-1. The code is
// never sent; the seed holder recomputes it at the step the joiner announces and uses it as the
// SPAKE2 password. Nothing here reads a clock.
#include <cstdint>
#include <span>
#include <string>

namespace kiv::net::pairing {

// The subnet seed's length: the HMAC key of the codes.
inline constexpr std::size_t TOTP_SEED_LEN = 20;
// One code lasts this long.
inline constexpr std::uint64_t kStepSeconds = 30;
inline constexpr std::uint32_t kCodeDigits = 6;

using SeedBytes = std::span<const std::uint8_t, TOTP_SEED_LEN>;

namespace totp {

// Floor of unix_secs / 30.
constexpr std::uint64_t step(std::uint64_t unix_secs) { return unix_secs / kStepSeconds; }

// RFC 4226: HMAC-SHA-1 over the big-endian counter, dynamic truncation, modulo 10^digits
// (digits at most 9).
std::uint32_t hotp(SeedBytes seed, std::uint64_t counter, std::uint32_t digits);

// Equal or adjacent steps; computed without overflow.
constexpr bool within_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) < 2; }

}  // namespace totp

namespace wire {

// The code text of a step: six decimal digits, leading zeros kept.
std::string code_for_step(SeedBytes seed, std::uint64_t step);

}  // namespace wire

}  // namespace kiv::net::pairing
