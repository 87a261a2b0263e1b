#pragma once
// Rendezvous test pieces: a joiner and a seed holder on loopback, and the meet endpoints a test
// binds for the holder.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/pairing/clock.hpp"
#include "kiv/net/pairing/meet.hpp"

namespace kiv::net::pairing::meet::testing {

using namespace kiv::net::testing;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kWindow = 56789012;

inline std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

// A joiner and a seed holder on loopback, and the meet endpoints the test binds for the holder.
struct Meet {
  Meet() : Meet(false) {}
  // With discovery on, the joiner's probes of identities nobody serves keep looking until their
  // limit, as they would on a network; with it off they fail at once.
  explicit Meet(bool joiner_discovery)
      : joiner(bind_loopback(io.io, joiner_k, {std::string(kMeshAlpn), std::string(kPairAlpn)}, transport_config(),
                             !joiner_discovery)) {}

  IoThreads io;
  Key joiner_k, holder_k;
  std::shared_ptr<Endpoint> joiner;
  std::shared_ptr<Endpoint> holder = bind_loopback(io.io, holder_k);
  std::vector<std::shared_ptr<Endpoint>> meets;
  std::vector<std::future<void>> serving;

  ~Meet() {
    for (auto& m : meets) m->close();
    // A loop left parked on a closed endpoint would hold it past the runtime.
    for (auto& f : serving) await(f);
    joiner->close();
    holder->close();
  }

  std::shared_ptr<Endpoint> bind(std::uint64_t window) {
    auto ep = bind_host(io.io, "home", window, RelaySetting::Disabled, true, BindMode::LoopbackOnly, 0);
    if (!ep) throw std::runtime_error(ep.error().message());
    meets.push_back(*ep);
    return *ep;
  }
  // Binds the meet endpoint of `window` and answers every probe there with the holder's address.
  void serve(std::uint64_t window, std::chrono::milliseconds limit = kProbeLimit) {
    serving.push_back(asio::co_spawn(io.io, answer_all(bind(window), holder->addr(), limit), asio::use_future));
  }
  static asio::awaitable<void> answer_all(std::shared_ptr<Endpoint> ep, EndpointAddr addr,
                                          std::chrono::milliseconds limit) {
    for (;;) {
      auto r = co_await answer_probe(ep, addr, limit);
      if (!r && r.error().detail() == "meet endpoint closed") co_return;
    }
  }
  ConnResult find(std::uint64_t window, std::chrono::milliseconds limit = kProbeLimit) {
    return await(asio::co_spawn(io.io, meet::find(joiner, "home", window, limit), asio::use_future));
  }
  AddrResult probe(NodeId id) { return await(asio::co_spawn(io.io, meet::probe(joiner, id), asio::use_future)); }
  std::future<std::expected<void, MeetError>> answer_once(std::shared_ptr<Endpoint> ep,
                                                          std::chrono::milliseconds limit = kProbeLimit) {
    return asio::co_spawn(io.io, answer_probe(std::move(ep), holder->addr(), limit), asio::use_future);
  }
  // A raw prober that reaches the meet endpoint at its address.
  std::shared_ptr<Connection> dial(const std::shared_ptr<Endpoint>& meet) {
    auto c = await(joiner->async_connect(meet->addr(), std::string(kPairMeetAlpn), asio::use_future));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
};

// Gives the times it was scripted with, one per reading, then the last one for ever. The
// scheduler reads twice a cycle: for the step, then for the sleep.
class ScriptedClock final : public CeremonyClock {
 public:
  explicit ScriptedClock(std::vector<std::uint64_t> times) : times_(times.begin(), times.end()) {}
  std::uint64_t now() override {
    std::lock_guard lock(mu_);
    const std::uint64_t t = times_.front();
    if (times_.size() > 1) times_.pop_front();
    return t;
  }

 private:
  std::mutex mu_;
  std::deque<std::uint64_t> times_;
};

// ScriptedClock's times, each reading held until the test lets it through, so that the test
// and not the sleeps between a scheduler's readings decides when a cycle begins and when it
// ends. Its readings block: read it off the runtime's workers (a PairingContext's clock_reads)
// with a bound that does not run out first, and open it before stopping what reads it.
class GatedClock final : public CeremonyClock {
 public:
  explicit GatedClock(std::vector<std::uint64_t> times) : times_(times.begin(), times.end()), last_(times_.front()) {}
  std::uint64_t now() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || let_ > 0; });
    if (!open_) --let_;
    last_ = times_.front();
    if (times_.size() > 1) times_.pop_front();
    return last_;
  }
  std::uint64_t now_without_waiting() override {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Lets `n` more readings through.
  void let(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      let_ += n;
    }
    cv_.notify_all();
  }
  // Lets every reading through from now on.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> times_;
  std::uint64_t last_;
  std::size_t let_ = 0;
  bool open_ = false;
};

// Sends `probe` on a fresh stream of `conn` and reads the address the holder replies with; closes
// the connection as a prober does.
inline EndpointAddr raw_probe(const std::shared_ptr<Connection>& conn, std::size_t probe_len = 1) {
  auto s = await(conn->async_open_bi(asio::use_future));
  if (!s) throw std::runtime_error(s.error().text);
  write_all(**s, quic::Bytes(probe_len, 0x01));
  (void)await((*s)->async_finish(asio::use_future));
  auto reply = read_all(**s);
  if (reply.size() < 4) throw std::runtime_error("short reply");
  auto addr = EndpointAddr::from_json(nlohmann::ordered_json::parse(reply.begin() + 4, reply.end()));
  if (!addr) throw std::runtime_error(addr.error());
  conn->close(0, "met");
  return *addr;
}


}  // namespace kiv::net::pairing::meet::testing
