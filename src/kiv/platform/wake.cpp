/*
 * An eventfd paired with an atomic flag. set() raises the flag and then makes the descriptor
 * readable, which ends a poll() that lists it; sleep_for() waits on that descriptor alone, while
 * poll() waits on it beside the caller's own.
 */
#include "kiv/platform/wake.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kiv::platform {

IoResult<std::shared_ptr<Wake>> Wake::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "eventfd"));
  return std::make_shared<Wake>(fd);
}

Wake::~Wake() { ::close(fd_); }

void Wake::set() {
  // Only the first caller gets false here, so the counter is written once however many threads
  // call set().
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  // Never read: the descriptor stays readable, so every later wait returns at once too.
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

bool Wake::sleep_for(std::chrono::milliseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (is_set()) return true;
    // Rounded up: 0.4 ms left becomes 1, not 0, so the loop ends at the deadline and not before
    // it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
  }
}

IoResult<short> Wake::poll(int fd, short events, const Wake* wake, std::string_view context, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {wake ? wake->fd_ : -1, POLLIN, 0}};
  if (::poll(p, wake ? 2 : 1, timeout_ms) < 0) {
    if (errno == EINTR) return 0;
    return std::unexpected(IoError::from_errno(errno, context));
  }
  // 0 can mean a timeout or a set wake; is_set() tells them apart.
  return p[0].revents;
}

}  // namespace kiv::platform
