/*
 * Decides per subnet whether a pairing ceremony may start, and stretches the wait after each
 * failure. An admitted check stores its start time; the success or failure report that follows
 * clears it, and a check that finds it expired books the failure itself.
 */
#include "kiv/net/pairing/ratelimit.hpp"

namespace kiv::net::pairing {

namespace ratelimit {

std::uint64_t backoff(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 13) return kBackoffCapSecs;  // 2^12 = 4096 is already past the cap
  const std::uint64_t secs = std::uint64_t{1} << (failures - 1);
  return secs < kBackoffCapSecs ? secs : kBackoffCapSecs;
}

}  // namespace ratelimit

void RateEntry::fail(std::uint64_t now) {
  if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  const std::uint64_t wait = ratelimit::backoff(failures);
  // Compared before adding, since a wrapped sum would be a small time and would lift the wait.
  next_allowed = now > std::numeric_limits<std::uint64_t>::max() - wait ? std::numeric_limits<std::uint64_t>::max()
                                                                        : now + wait;
}

RateEntry* RateLimiter::find(std::string_view subnet) {
  auto it = entries_.find(std::string(subnet));
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<RateEntry> RateLimiter::entry(std::string_view subnet) const {
  auto it = entries_.find(std::string(subnet));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

RateVerdict RateLimiter::check(std::string_view subnet, std::uint64_t now) {
  // Creates the entry on first sight; the reports go through find and never create one.
  RateEntry& e = entries_[std::string(subnet)];
  if (e.active) {
    // A clock that moved back gives age 0, so the ceremony stays busy instead of the age wrapping
    // to a huge number.
    const std::uint64_t age = now > *e.active ? now - *e.active : 0;
    if (age < kCeremonyActiveSecs) return RateVerdict::busy();
    e.active.reset();
    // Dated now, not at the start: begun at 1000 and checked at 1060, a first failure allows the
    // next at 1061.
    e.fail(now);
  }
  if (now < e.next_allowed) return RateVerdict::rate_limited(e.next_allowed - now);
  e.active = now;
  return RateVerdict::allowed();
}

void RateLimiter::record_success(std::string_view subnet) {
  if (RateEntry* e = find(subnet)) *e = RateEntry{};
}

void RateLimiter::record_failure(std::string_view subnet, std::uint64_t now) {
  RateEntry* e = find(subnet);
  if (!e) return;
  e->active.reset();
  e->fail(now);
}

}  // namespace kiv::net::pairing
