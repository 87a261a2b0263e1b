#pragma once
// Named pipes where files are expected. A reader that waits on one would hang its test, so the
// wait is bounded, and past the bound the pipe is opened at both ends and closed again until
// the reader lets go: the test then fails instead of hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

#include "kiv/platform/bounds_test.hpp"

namespace kiv::platform::testing {

inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `f` on a thread of its own; true when it returned within the bound, false when it had to
// be released from `fifos`. Either way the thread is joined before this returns.
template <class F>
bool returns_within(const std::vector<std::filesystem::path>& fifos, F&& f,
                    std::chrono::milliseconds bound = generous(std::chrono::milliseconds(5000))) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  if (done.wait_for(bound) == std::future_status::ready) return true;
  do {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  return false;
}

}  // namespace kiv::platform::testing
