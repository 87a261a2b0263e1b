#pragma once
// Generous "never flakes" bounds for tests. A sanitizer slows every instrumented line down many
// times, so a bound that is generous on a plain build is widened there instead of being chosen
// for the slowest build everywhere.
#include <chrono>

namespace kiv::platform {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIV_BOUNDS_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define KIV_BOUNDS_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__) || defined(KIV_BOUNDS_TSAN)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__) || defined(KIV_BOUNDS_ASAN)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#undef KIV_BOUNDS_TSAN
#undef KIV_BOUNDS_ASAN

// `d` as a plain build needs it, widened by the sanitizer's slowdown.
template <class Rep, class Period>
constexpr auto generous(std::chrono::duration<Rep, Period> d) {
  return d * kSanitizerSlowdown;
}

}  // namespace kiv::platform
