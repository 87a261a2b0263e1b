#pragma once
// Test pieces for the network host: a ConnectionWriter whose frames land in an inbox that a test
// waits on with a deadline, and hosts bound on loopback.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/net/nethost.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::net::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 20s;

// Frames written to the writer, decoded, in order.
class Inbox {
 public:
  std::shared_ptr<proto::ConnectionWriter> writer() {
    auto w = std::make_unique<Sink>();
    w->inbox = this;
    return std::make_shared<proto::ConnectionWriter>(std::move(w));
  }
  // The next frame, or throws at the deadline.
  proto::Envelope next(std::chrono::steady_clock::duration d = kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return !frames_.empty(); })) throw std::runtime_error("no frame in time");
    auto e = std::move(frames_.front());
    frames_.pop_front();
    return e;
  }
  // While held, every write blocks: a client that does not read.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::size_t received() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  struct Sink final : proto::ByteWriter {
    Inbox* inbox = nullptr;
    proto::IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
      inbox->feed(buf);
      return buf.size();
    }
  };
  void feed(std::span<const std::uint8_t> b) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    buf_.insert(buf_.end(), b.begin(), b.end());
    for (;;) {
      if (buf_.size() < 4) return;
      const std::size_t len = (std::size_t{buf_[0]} << 24) | (std::size_t{buf_[1]} << 16) |
                              (std::size_t{buf_[2]} << 8) | buf_[3];
      if (buf_.size() < 4 + len) return;
      proto::MemoryStream ms(std::vector<std::uint8_t>(buf_.begin(), buf_.begin() + 4 + static_cast<long>(len)));
      buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<long>(len));
      auto env = proto::codec::read_frame(ms);
      if (!env) throw std::runtime_error("bad frame");
      frames_.push_back(std::move(*env));
      ++total_;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> buf_;
  std::deque<proto::Envelope> frames_;
  std::size_t total_ = 0;
  bool held_ = false;
};

inline NetHostConfig loopback_config() {
  return NetHostConfig{.relay_mode = RelaySetting::Disabled,
                       .node_key = store::NodeKey::generate(),
                       .seed_source = nullptr,
                       .bind_mode = BindMode::LoopbackOnly,
                       .port = 0,
                       .discovery_off = true};
}

inline std::shared_ptr<NetHost> start_host(NetHostConfig cfg = loopback_config()) {
  auto h = NetHost::start(std::move(cfg));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

inline EndpointAddr addr_of(const NetHost& h) {
  auto a = EndpointAddr::from_json(h.addr_value());
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

// Polls a condition the host reaches on its own workers, up to a deadline.
template <class F>
bool eventually(F f, std::chrono::steady_clock::duration d = kWait) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return f();
}

}  // namespace kiv::net::testing
