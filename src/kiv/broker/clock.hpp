#pragma once
// The monotonic clock the session timing rules read (the controller stall), injectable so a
// test can move time instead of waiting it out.
#include <atomic>
#include <chrono>
#include <memory>

namespace kiv::broker {

class MonotonicClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// The process's real clock, shared by every session that was given no other.
inline std::shared_ptr<const MonotonicClock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

// A clock that moves only when told to; safe to advance from another thread.
class ManualClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load(std::memory_order_acquire))); }
  void advance(duration d) { ticks_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<duration::rep> ticks_{0};
};

}  // namespace kiv::broker
