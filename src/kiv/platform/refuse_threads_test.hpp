#pragma once
// Refuses thread starts by name while it lives, as the system refuses a user at their process
// limit (EAGAIN), so a test can see what a start that fails leaves behind.
#include <cerrno>
#include <atomic>
#include <string>
#include <string_view>

#include "kiv/platform/thread_group.hpp"

namespace kiv::platform::testing {

class RefuseThreads {
 public:
  explicit RefuseThreads(std::string_view name) {
    name_() = std::string(name);
    refused_().store(0);
    previous_ = install_thread_start_seam(&refuse);
  }
  ~RefuseThreads() { install_thread_start_seam(previous_); }
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;

  // Starts refused so far.
  static int refused() { return refused_().load(); }

 private:
  static int refuse(std::string_view name) {
    if (name != name_()) return 0;
    refused_().fetch_add(1);
    return EAGAIN;
  }
  // Written only before the seam is installed, which publishes it.
  static std::string& name_() {
    static std::string n;
    return n;
  }
  static std::atomic<int>& refused_() {
    static std::atomic<int> n{0};
    return n;
  }

  ThreadStartSeam previous_ = nullptr;
};

}  // namespace kiv::platform::testing
