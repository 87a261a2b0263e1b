#pragma once
// The seed holder's half of the rendezvous: at every 30-second step boundary of the ceremony
// clock, one meet service per subnet this node serves (detached ones left out), each on its own
// short-lived endpoint that answers probes with this node's address. A service lives for its own
// step and the next, so the services of two consecutive steps answer side by side; the stores
// are read afresh every cycle.
//
// Lines: "PAIR_MEET_UP:{} step={} id={} addr={}", "PAIR_MEET_BIND_FAIL:{}: {}",
// "PAIR_MEET_ANSWERED:{} step={}", "PAIR_MEET_SERVE_ERR:{}: {}".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/pairing/meet.hpp"
#include "kiv/net/pairing/pairhost.hpp"

namespace kiv::net::pairing::pairhost {

// How a meet endpoint is bound: meet::bind_host, or a stand-in a test gives.
using MeetBinder = std::function<std::expected<std::shared_ptr<Endpoint>, EndpointError>(
    asio::io_context& io, std::string_view subnet, std::uint64_t step, RelaySetting relay, bool discovery_off,
    BindMode bind_mode, std::uint16_t port)>;

struct MeetSettings {
  RelaySetting relay = RelaySetting::Default;
  bool discovery_off = false;
  BindMode bind_mode = BindMode::AnyPort;
  std::uint16_t port = 0;
};

// The node's settings as its meet endpoints take them: a fixed port is the node's own, so they
// bind on any port instead.
MeetSettings meet_settings(RelaySetting relay, bool discovery_off, BindMode bind_mode, std::uint16_t port);

// From `now` to the next step boundary, at least a second.
std::chrono::seconds meet_sleep(std::uint64_t now);

// The running scheduler. Dropping it (or stop()) ends the scheduler and every service and
// closes their endpoints; it returns once none of them is left.
class MeetScheduler {
 public:
  struct ServiceInfo {
    std::string subnet;
    std::uint64_t step = 0;
    std::shared_ptr<Endpoint> endpoint;  // null until bound, and after a failed bind
  };

  ~MeetScheduler();
  MeetScheduler(const MeetScheduler&) = delete;
  MeetScheduler& operator=(const MeetScheduler&) = delete;

  // Blocks until every task has ended; call it from outside the runtime's workers.
  void stop();

  // For inspection: the services not yet ended.
  std::vector<ServiceInfo> services() const;
  // Waits until `done(services())` holds, at most `limit`; whether it did.
  bool wait_services(const std::function<bool(const std::vector<ServiceInfo>&)>& done,
                     std::chrono::milliseconds limit) const;

  struct Shared;
  explicit MeetScheduler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the scheduler on `io`; the first cycle runs at once. `ctx` gives the identity
// directory (subnet.json, attachment.json), the ceremony clock and the probe limit and pause.
std::unique_ptr<MeetScheduler> spawn_meet_scheduler(asio::io_context& io, std::shared_ptr<Endpoint> endpoint,
                                                    RelaySetting relay, bool discovery_off, BindMode bind_mode,
                                                    std::uint16_t port, PairingContext ctx, MeetBinder bind = {});

}  // namespace kiv::net::pairing::pairhost
