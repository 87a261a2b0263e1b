#pragma once
// Per-subnet admission of pairing ceremonies: one at a time, and every failure doubles the wait
// before the next (1 s, 2 s, 4 s … capped at an hour), so a six-digit code cannot be guessed
// at speed. No clock of its own: every call passes the ceremony time in Unix seconds.
//
// No lock either: the node's pairing gate holds it from before a check until after the report.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::net::pairing {

// A ceremony that has not reported counts as running this long after its start.
inline constexpr std::uint64_t kCeremonyActiveSecs = 60;
// The longest back-off.
inline constexpr std::uint64_t kBackoffCapSecs = 3600;

struct RateVerdict {
  enum class Kind : std::uint8_t { Busy = 0, RateLimited = 1, Allowed = 2 };
  Kind kind = Kind::Allowed;
  std::uint64_t wait_secs = 0;  // RateLimited only; at least 1

  static RateVerdict busy() { return {Kind::Busy, 0}; }
  static RateVerdict rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
  static RateVerdict allowed() { return {Kind::Allowed, 0}; }
  bool operator==(const RateVerdict&) const = default;
};

// A refusal as the joiner and the logs see it.
struct Refusal {
  enum class Kind : std::uint8_t { Busy = 0, RateLimited = 1 };
  Kind kind = Kind::Busy;
  std::uint64_t retry_after_secs = 0;  // RateLimited only

  static Refusal busy() { return {Kind::Busy, 0}; }
  static Refusal rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
  // "a pairing ceremony is already active for this subnet" or "pairing rate-limited — retry in {}s".
  std::string text() const {
    if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
    return "pairing rate-limited — retry in " + std::to_string(retry_after_secs) + "s";
  }
  bool operator==(const Refusal&) const = default;
};

struct RateEntry {
  std::optional<std::uint64_t> active;  // start of the admitted, unreported ceremony
  std::uint64_t next_allowed = 0;
  std::uint32_t failures = 0;  // consecutive; saturates

  // Counts one failure at `now`.
  void fail(std::uint64_t now);
  bool operator==(const RateEntry&) const = default;
};

namespace ratelimit {
// 0 for none, then 2^(n-1) seconds, at most kBackoffCapSecs.
std::uint64_t backoff(std::uint32_t failures);
}  // namespace ratelimit

class RateLimiter {
 public:
  // Allowed marks the subnet's ceremony active from now. A ceremony still unreported 60 s after
  // its start is counted as a failure first.
  RateVerdict check(std::string_view subnet, std::uint64_t now);
  void record_success(std::string_view subnet);
  void record_failure(std::string_view subnet, std::uint64_t now);

  // The subnet's entry; none before its first check.
  std::optional<RateEntry> entry(std::string_view subnet) const;

 private:
  RateEntry* find(std::string_view subnet);
  // Entries are never removed: one per subnet name that a seed holder holds (unknown subnets
  // never reach the limiter), so the map cannot grow with what peers send.
  std::unordered_map<std::string, RateEntry> entries_;
};

}  // namespace kiv::net::pairing
