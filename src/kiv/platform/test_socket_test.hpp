#pragma once
// Socket names of a test program's own. A test stops what it bound, which removes the file; what
// a failed test left behind is removed when the program returns from main (static
// destruction), and whoever still listens keeps its open socket.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kiv/platform/local_socket.hpp"

namespace kiv::platform::testing {

class SocketFiles {
 public:
  static SocketFiles& instance() {
    static SocketFiles files;
    return files;
  }
  void add(std::filesystem::path p) {
    std::lock_guard lk(mu_);
    paths_.push_back(std::move(p));
  }
  ~SocketFiles() {
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove(p, ec);
  }

 private:
  std::mutex mu_;
  std::vector<std::filesystem::path> paths_;
};

// "<prefix>-<pid>-<n><suffix>", its file (in the runtime directory as it is now) removed when the
// program ends.
inline std::string test_socket_name(std::string_view prefix, std::string_view suffix = "") {
  static std::atomic<int> n{0};
  std::string name = fmt::format("{}-{}-{}{}", prefix, ::getpid(), n++, suffix);
  if (auto path = socket_path(name)) SocketFiles::instance().add(std::move(*path));
  return name;
}

}  // namespace kiv::platform::testing
