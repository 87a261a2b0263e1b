#pragma once
// A helper process that a test's program leaves behind on purpose (one in a session of its own,
// beyond any group kill). The helper writes its pid to a file; the handle takes hold of that
// process once it has, and kills it when it goes, whatever the test saw, so nothing is left
// behind. It holds the process by a pidfd, so a pid reused meanwhile is never hit.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace kiv::platform::testing {

class StrayHelper {
 public:
  explicit StrayHelper(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {}
  StrayHelper(const StrayHelper&) = delete;
  StrayHelper& operator=(const StrayHelper&) = delete;
  ~StrayHelper() {
    if (pidfd_ < 0) return;
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    ::close(pidfd_);
  }

  const std::filesystem::path& pid_file() const { return pid_file_; }

  // Whether the helper has written its whole pid (a line) and is held.
  bool started() {
    if (pidfd_ >= 0) return true;
    std::ifstream in(pid_file_);
    std::string text;
    if (!std::getline(in, text) || in.eof() || text.empty()) return false;
    pid_t pid = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      pid = pid * 10 + (c - '0');
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return pidfd_ >= 0;
  }

 private:
  std::filesystem::path pid_file_;
  int pidfd_ = -1;
};

}  // namespace kiv::platform::testing
