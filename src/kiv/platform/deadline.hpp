#pragma once
// Deadlines from durations that a manifest, a caller or a peer chose.
#include <chrono>

namespace kiv::platform {

// `now` plus `d`, or the clock's last time point when the sum would pass it: a wait longer than
// the clock can count lasts until what it waits for happens. A duration of zero or less is `now`.
template <class Clock, class Rep, class Period>
typename Clock::time_point deadline_after(typename Clock::time_point now, std::chrono::duration<Rep, Period> d) {
  using Tp = typename Clock::time_point;
  if (d <= d.zero()) return now;
  // Compared in the coarser of the two units, where the room left converts without overflow.
  const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Tp::max() - now);
  if (d >= room) return Tp::max();
  return now + std::chrono::duration_cast<typename Clock::duration>(d);
}

}  // namespace kiv::platform
