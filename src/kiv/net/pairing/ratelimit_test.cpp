/*
 * Checks the limiter through scripted call sequences with explicit times, then the back-off curve,
 * its overflow limits and the refusal texts. Each table case gets a fresh limiter and a single
 * subnet, and its steps run in order because a verdict depends on the calls before it.
 */
#include "kiv/net/pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace kiv::net::pairing {
namespace {

struct Check {
  std::uint64_t now;
  RateVerdict verdict;
};
struct Fail {
  std::uint64_t now;
};
struct Succeed {};
using Call = std::variant<Check, Fail, Succeed>;

// The failure count is compared after the call, so a Check that expires an unreported ceremony
// already shows the added failure.
struct Step {
  Call call;
  std::uint32_t failures_after;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const auto Busy = RateVerdict::busy();
const auto Ok = RateVerdict::allowed();
RateVerdict Limited(std::uint64_t s) { return RateVerdict::rate_limited(s); }

TEST(PairingRateLimiter, CallsAndVerdicts) {
  // In the second case every failure is reported at 500, so the waits of 1, 2 and 4 s end at 501,
  // 502 and 504 even though the checks come later.
  const std::vector<Case> cases = {
      {"an unreported ceremony is busy for 59 s, then a failure",
       {{Check{1000, Ok}, 0}, {Check{1059, Busy}, 0}, {Check{1060, Limited(1)}, 1}, {Check{1061, Ok}, 1}}},
      {"three failures at t wait until t + 4",
       {{Check{500, Ok}, 0},
        {Fail{500}, 1},
        {Check{501, Ok}, 1},
        {Fail{500}, 2},
        {Check{502, Ok}, 2},
        {Fail{500}, 3},
        {Check{503, Limited(1)}, 3},
        {Check{504, Ok}, 3}}},
      {"a success resets the failures",
       {{Check{10, Ok}, 0},
        {Fail{10}, 1},
        {Check{11, Ok}, 1},
        {Fail{11}, 2},
        {Check{13, Ok}, 2},
        {Succeed{}, 0},
        {Check{13, Ok}, 0}}},
      {"a clock moved back sees the ceremony still active",
       {{Check{5000, Ok}, 0}, {Check{4000, Busy}, 0}, {Check{5059, Busy}, 0}}},
      {"a back-off answers with the seconds left",
       {{Check{100, Ok}, 0}, {Fail{100}, 1}, {Check{100, Limited(1)}, 1}, {Check{101, Ok}, 1}, {Fail{101}, 2},
        {Check{101, Limited(2)}, 2}, {Check{102, Limited(1)}, 2}}},
  };
  for (const auto& c : cases) {
    RateLimiter lim;
    std::size_t i = 0;
    for (const auto& step : c.steps) {
      if (auto* ch = std::get_if<Check>(&step.call)) {
        EXPECT_EQ(lim.check("s", ch->now), ch->verdict) << c.name << " step " << i;
      } else if (auto* f = std::get_if<Fail>(&step.call)) {
        lim.record_failure("s", f->now);
      } else {
        lim.record_success("s");
      }
      // The entry can be dereferenced because each case opens with a Check, which creates it; a
      // case opening with a report would read an empty optional.
      EXPECT_EQ(lim.entry("s")->failures, step.failures_after) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(PairingRateLimiter, ReportsForAnUnseenSubnetChangeNothing) {
  RateLimiter lim;
  lim.record_failure("never-checked", 10);
  lim.record_success("never-checked");
  EXPECT_FALSE(lim.entry("never-checked"));
  EXPECT_EQ(lim.check("never-checked", 10), RateVerdict::allowed());
}

TEST(PairingRateLimiter, BackoffDoublesUpToTheCap) {
  struct Row {
    std::uint32_t n;
    std::uint64_t secs;
  };
  // 12 failures give 2^11 = 2048, the last value under the cap; 13 would give 4096. The last row
  // would shift far past 64 bits without the early return.
  constexpr Row rows[] = {{0, 0},     {1, 1},     {2, 2},     {12, 2048}, {13, 3600},
                          {63, 3600}, {64, 3600}, {0xffffffffu, 3600}};
  for (const auto& r : rows) EXPECT_EQ(ratelimit::backoff(r.n), r.secs) << r.n;
}

TEST(PairingRateLimiter, SaturatesInsteadOfWrapping) {
  RateEntry e;
  e.failures = 0xffffffffu;
  // Only 255 s remain before the largest time, less than the 3600 s wait, so the sum has to stop
  // at the maximum.
  e.fail(0xffffffffffffff00ull);
  EXPECT_EQ(e.failures, 0xffffffffu);
  EXPECT_EQ(e.next_allowed, 0xffffffffffffffffull);
}

TEST(PairingRateLimiter, RefusalTexts) {
  EXPECT_EQ(Refusal::busy().text(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(Refusal::rate_limited(17).text(), "pairing rate-limited — retry in 17s");
}

}  // namespace
}  // namespace kiv::net::pairing
