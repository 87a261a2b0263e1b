#pragma once
// A one-way wake-up for threads that wait on a descriptor: the wait polls the wake's descriptor
// beside its own, so whoever tears the thing down ends the wait at once, whatever the process at
// the other end of the descriptor does (a stray program holding a terminal or a pipe open).
// Once set it stays set.
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "kiv/platform/io_error.hpp"

namespace kiv::platform {

class Wake {
 public:
  static IoResult<std::shared_ptr<Wake>> make();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Sleeps for `d` or until set: whether it was set.
  bool sleep_for(std::chrono::milliseconds d) const;

  // Waits until `fd` has one of `events` (or an error or hang-up) or `wake` (when given) is
  // set, at most `timeout_ms` (-1: no bound): what poll reported for `fd`. EINTR counts as
  // ready, with nothing reported: the caller looks again.
  // A failure's text begins with `context`.
  static IoResult<short> poll(int fd, short events, const Wake* wake, std::string_view context,
                              int timeout_ms = -1);

  explicit Wake(int fd) : fd_(fd) {}

 private:
  int fd_;
  std::atomic<bool> set_{false};
};

}  // namespace kiv::platform
