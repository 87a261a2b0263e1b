#pragma once
// Test helpers of the services: a home of the test's own (so every socket name is fresh) and a
// seed-socket server that answers as the case asks.
#include <stdlib.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/proto/codec.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::services::testing {

// The whole file, or "" when it cannot be read (a /proc file of a process that ends meanwhile
// fails mid-read, which the stream reports by throwing).
inline std::string slurp(const std::filesystem::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return "";
  }
}

// Writes `text` to `p`, making its directory first.
inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Waits for `done` with a generous deadline, polling every 10 ms.
template <class F>
bool eventually(F done, std::chrono::seconds limit = platform::generous(std::chrono::seconds(20))) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Runs and is not a zombie, by /proc alone (a process that is no child of ours is reaped by
// nobody here).
inline bool running(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A fresh KIV_HOME for the scope; the previous value comes back at its end.
class ScopedHome {
 public:
  ScopedHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-services-home-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    if (const char* old = ::getenv("KIV_HOME")) old_ = old;
    ::setenv("KIV_HOME", tmpl.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("KIV_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("KIV_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

// Listens under a name: every connection's hello is read, then each frame is answered with
// `reply` (none: never answers, reads until the client leaves).
class SeedServer {
 public:
  SeedServer(const std::string& name, std::optional<std::string> reply) : reply_(std::move(reply)) {
    auto l = proto::transport::listen(name);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text());
    listener_ = std::make_unique<proto::transport::Listener>(std::move(*l));
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        ++connections;
        conns_.emplace_back([this, conn = std::move(*c)]() mutable {
          if (!proto::transport::accept_hello(conn, proto::Role::Brain)) return;
          while (auto f = proto::codec::read_frame(conn)) {
            if (reply_ && !proto::codec::write_frame(conn, proto::Envelope::make(*reply_, nullptr))) return;
          }
        });
      }
    });
  }
  ~SeedServer() {
    listener_->shutdown();
    accept_.join();
    for (auto& t : conns_) t.join();
    std::error_code ec;
    std::filesystem::remove(listener_->path(), ec);
  }
  std::atomic<int> connections{0};

 private:
  std::optional<std::string> reply_;
  std::unique_ptr<proto::transport::Listener> listener_;
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined after it
};

}  // namespace kiv::services::testing
