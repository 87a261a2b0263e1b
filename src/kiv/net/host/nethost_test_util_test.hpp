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
#include <thread>
#include <vector>

#include "kiv/net/host/nethost.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::net::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = platform::generous(20s);

// Frames written to the inbox's writers, decoded, in order. Each writer reassembles its own
// frames, since a frame may arrive in several writes and writers run on different threads. The
// writers share the inbox's state, so a host's deliverer that writes after the inbox has gone
// writes into nothing harmful.
class Inbox {
 public:
  std::shared_ptr<proto::ConnectionWriter> writer() {
    auto w = std::make_unique<Sink>();
    w->state = state_;
    return std::make_shared<proto::ConnectionWriter>(std::move(w));
  }
  // The next frame, or throws at the deadline.
  proto::Envelope next(std::chrono::steady_clock::duration d = kWait) {
    State& st = *state_;
    std::unique_lock lock(st.mu);
    if (!st.cv.wait_for(lock, d, [&] { return !st.frames.empty(); })) throw std::runtime_error("no frame in time");
    auto e = std::move(st.frames.front());
    st.frames.pop_front();
    return e;
  }
  // While held, every write blocks: a client that does not read.
  void hold() {
    std::lock_guard lock(state_->mu);
    state_->held = true;
  }
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->held = false;
    }
    state_->cv.notify_all();
  }
  std::size_t received() {
    std::lock_guard lock(state_->mu);
    return state_->total;
  }
  // A held inbox lets its writers go when it goes.
  ~Inbox() { release(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<proto::Envelope> frames;
    std::size_t total = 0;
    bool held = false;

    // `buf` is the writer's own partial frame.
    void feed(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> b) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held; });
      buf.insert(buf.end(), b.begin(), b.end());
      for (;;) {
        if (buf.size() < 4) return;
        const std::size_t len = (std::size_t{buf[0]} << 24) | (std::size_t{buf[1]} << 16) |
                                (std::size_t{buf[2]} << 8) | buf[3];
        if (buf.size() < 4 + len) return;
        proto::MemoryStream ms(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4 + static_cast<long>(len)));
        buf.erase(buf.begin(), buf.begin() + 4 + static_cast<long>(len));
        auto env = proto::codec::read_frame(ms);
        if (!env) throw std::runtime_error("bad frame");
        frames.push_back(std::move(*env));
        ++total;
        cv.notify_all();
      }
    }
  };
  struct Sink final : proto::ByteWriter {
    std::shared_ptr<State> state;
    std::vector<std::uint8_t> partial;
    proto::IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
      state->feed(partial, buf);
      return buf.size();
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline NetHostConfig loopback_config() {
  return NetHostConfig{.relay_mode = RelaySetting::Disabled,
                       .node_key = store::NodeKey::generate(),
                       .seed_source = nullptr,
                       .bind_mode = BindMode::LoopbackOnly,
                       .port = 0,
                       .discovery_off = true};
}

// For a host bound beyond loopback: its rendezvous scheduler reads the ceremony clock at start,
// and the system one would ask a public time server.
inline std::shared_ptr<pairing::CeremonyClock> quiet_clock() {
  return std::make_shared<pairing::ManualCeremonyClock>(1'800'000'000);
}

inline std::shared_ptr<NetHost> start_host(NetHostConfig cfg = loopback_config()) {
  auto h = NetHost::start(std::move(cfg));
  if (!h) throw std::runtime_error(h.error().text());
  return *h;
}

// A roster in `dir` that holds `pubkey_hex` alone, as a member of "home".
inline void write_roster(const std::filesystem::path& dir, const std::string& pubkey_hex) {
  store::RosterStore roster;
  roster.put_member("home", pubkey_hex, "genuine", "m1", std::nullopt, "", 1);
  if (!roster.save_to(dir / "roster.json")) throw std::runtime_error("roster not saved");
}

inline EndpointAddr addr_of(const NetHost& h) {
  auto a = EndpointAddr::from_json(h.addr_value());
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

// Polls a condition the host reaches on its own workers, up to a deadline. It pauses between
// looks: spinning would take a core from the very workers it waits on.
template <class F>
bool eventually(F f, std::chrono::steady_clock::duration d = kWait) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace kiv::net::testing
