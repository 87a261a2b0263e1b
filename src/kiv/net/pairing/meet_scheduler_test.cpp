#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/meet_scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <random>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/pairing/meet_test_util_test.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net::pairing::pairhost {
namespace {

using namespace kiv::net::testing;
using meet::testing::GatedClock;
using namespace std::chrono_literals;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr std::uint64_t kStep = 57'000'000;
constexpr std::uint64_t kBase = kStep * kStepSeconds;

// Cycles at steps kStep, kStep + 1 and kStep + 2, each read as the test lets it: two readings a
// cycle, for the step and for the sleep (a second in the first two; the third would stay for a
// whole step).
std::shared_ptr<GatedClock> three_cycles() {
  return std::make_shared<GatedClock>(
      std::vector<std::uint64_t>{kBase + 29, kBase + 29, kBase + 59, kBase + 59, kBase + 60});
}

struct Lines {
  Lines()
      : capture_([this](std::string_view line) {
          {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
          }
          cv_.notify_all();
        }) {}
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool wait_count(std::string_view prefix, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.starts_with(prefix);
             })) >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  diag::ScopedCapture capture_;
};

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / fmt::format("kiv-meet-{}", rd());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

using Services = std::vector<MeetScheduler::ServiceInfo>;

bool has(const Services& s, std::string_view subnet, std::uint64_t step, bool bound = true) {
  return std::any_of(s.begin(), s.end(), [&](const auto& i) {
    return i.subnet == subnet && i.step == step && (!bound || i.endpoint != nullptr);
  });
}

// A seed holder's node endpoint, its identity directory and a joiner that probes it.
struct Holder {
  Lines lines;
  IoThreads io;
  Key node_k, joiner_k;
  std::shared_ptr<Endpoint> node = bind_loopback(io.io, node_k);
  std::shared_ptr<Endpoint> joiner = bind_loopback(io.io, joiner_k);
  TempDir dir;
  // The clock's readings, which a gated clock blocks: off the runtime's workers.
  asio::thread_pool reads{1};
  std::shared_ptr<GatedClock> gate;
  std::unique_ptr<MeetScheduler> scheduler;

  explicit Holder(std::vector<std::string> subnets, std::vector<std::string> detached = {}) {
    write_subnets(subnets);
    std::ofstream(dir.path / "attachment.json") << nlohmann::json{{"detached", detached}}.dump();
  }
  ~Holder() {
    if (gate) gate->open();
    scheduler.reset();
    joiner->close();
    node->close();
  }
  void write_subnets(const std::vector<std::string>& names) {
    store::SubnetStore s;
    for (const auto& n : names) EXPECT_TRUE(s.create(n, store::SubnetSeed{}, 1));
    ASSERT_TRUE(s.save_to(dir.path / "subnet.json"));
  }
  void start(std::shared_ptr<CeremonyClock> clock, BindMode mode = BindMode::LoopbackOnly, std::uint16_t port = 0,
             MeetBinder bind = {}) {
    PairingLimits limits;
    limits.probe = kDeadline;  // a probe's exchange on a loaded machine
    limits.serve_pause = 50ms;
    // A held reading waits for the test, not for this bound.
    limits.clock_read = 1h;
    scheduler = spawn_meet_scheduler(io.io, node, RelaySetting::Disabled, true, mode, port,
                                     PairingContext{dir.path, std::move(clock), limits, reads.get_executor()},
                                     std::move(bind));
  }
  void start_gated(std::shared_ptr<GatedClock> clock, MeetBinder bind = {}) {
    gate = clock;
    start(std::move(clock), BindMode::LoopbackOnly, 0, std::move(bind));
  }
  // A stop waits for the scheduler, which may wait for a reading.
  void stop() {
    if (gate) gate->open();
    scheduler->stop();
  }
  bool wait(const std::function<bool(const Services&)>& done) { return scheduler->wait_services(done, kDeadline); }
  std::shared_ptr<Endpoint> service_endpoint(std::string_view subnet, std::uint64_t step) const {
    for (const auto& s : scheduler->services())
      if (s.subnet == subnet && s.step == step) return s.endpoint;
    throw std::runtime_error("no such service");
  }
  // What the service of `subnet` at `step` answers a probe from `from` with.
  EndpointAddr probe(const std::shared_ptr<Endpoint>& from, std::string_view subnet, std::uint64_t step) const {
    auto c = await(from->async_connect(service_endpoint(subnet, step)->addr(), std::string(kPairMeetAlpn),
                                       asio::use_future));
    if (!c) throw std::runtime_error(c.error().message());
    return meet::testing::raw_probe(*c);
  }
};

TEST(PairingScheduler, SleepsToTheNextBoundaryAndAtLeastASecond) {
  struct Case {
    std::uint64_t now;
    std::chrono::seconds sleep;
  };
  for (const Case c : {Case{3599, 1s}, Case{3570, 30s}, Case{3600, 30s}, Case{3598, 2s}, Case{0, 30s}}) {
    EXPECT_EQ(meet_sleep(c.now), c.sleep) << c.now;
  }
}

// Two consecutive steps' services answer side by side, the one before is stopped at the next
// boundary, the stores are read every cycle and a detached subnet is never served.
TEST(PairingScheduler, CyclesFollowTheStoresAndOverlapByOneStep) {
  Holder h({"home", "away"}, {"away"});
  auto clock = three_cycles();
  h.start_gated(clock);
  clock->let(2);  // the first cycle, up to the end of its sleep
  ASSERT_TRUE(h.wait([](const Services& s) { return has(s, "home", kStep); }));
  h.write_subnets({"home", "away", "late"});
  // The second cycle reads its step and the stores; its sleep, and with it the end of the first
  // cycle's services, waits for the next reading.
  clock->let(1);

  ASSERT_TRUE(h.wait([](const Services& s) { return has(s, "home", kStep + 1) && has(s, "late", kStep + 1); }));
  EXPECT_TRUE(has(h.scheduler->services(), "home", kStep, true));
  EXPECT_FALSE(has(h.scheduler->services(), "late", kStep, false));
  // Both steps' services answer, and one answers two joiners.
  Key second_k;
  auto second = bind_loopback(h.io.io, second_k);
  for (const auto& from : {h.joiner, second}) EXPECT_EQ(h.probe(from, "home", kStep), h.node->addr());
  EXPECT_EQ(h.probe(h.joiner, "home", kStep + 1), h.node->addr());
  EXPECT_TRUE(h.lines.wait_count(fmt::format("PAIR_MEET_ANSWERED:home step={}", kStep), 2));
  auto oldest = h.service_endpoint("home", kStep);

  clock->let(2);  // the second cycle sleeps and ends the first's services; the third begins
  ASSERT_TRUE(h.wait([](const Services& s) {
    return has(s, "home", kStep + 2) && has(s, "late", kStep + 2) && !has(s, "home", kStep, false) &&
           has(s, "home", kStep + 1);
  }));
  EXPECT_EQ(await(oldest->async_accept(asio::use_future)), nullptr);  // closed with its service
  oldest.reset();
  second->close();

  EXPECT_EQ(h.lines.count("PAIR_MEET_UP:away"), 0u);
  EXPECT_EQ(h.lines.count(fmt::format("PAIR_MEET_UP:home step={} id=", kStep)), 1u);
  EXPECT_EQ(h.lines.count("PAIR_MEET_SERVE_ERR:"), 0u);  // an aborted service says nothing

  // Stopping closes every meet endpoint still running.
  std::vector<std::shared_ptr<Endpoint>> eps;
  for (const auto& s : h.scheduler->services()) eps.push_back(s.endpoint);
  ASSERT_EQ(eps.size(), 4u);
  h.stop();
  EXPECT_TRUE(h.scheduler->services().empty());
  for (const auto& ep : eps) EXPECT_EQ(await(ep->async_accept(asio::use_future)), nullptr);
}

TEST(PairingScheduler, AFailedBindIsLoggedAndNotRetriedInItsStep) {
  Holder h({"home"});
  std::mutex mu;
  std::map<std::uint64_t, int> binds;  // per step
  auto clock = three_cycles();
  h.start_gated(clock, [&](asio::io_context&, std::string_view, std::uint64_t step, RelaySetting, bool, BindMode,
                           std::uint16_t) -> std::expected<std::shared_ptr<Endpoint>, EndpointError> {
    std::lock_guard lock(mu);
    ++binds[step];
    return std::unexpected(EndpointError::bind("no socket for you"));
  });
  clock->let(4);  // two cycles
  ASSERT_TRUE(h.lines.wait_count("PAIR_MEET_BIND_FAIL:home: endpoint bind failed: no socket for you", 2));
  h.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(binds[kStep], 1);
  EXPECT_EQ(binds[kStep + 1], 1);
}

TEST(PairingScheduler, MeetEndpointsNeverTakeTheNodesFixedPort) {
  EXPECT_EQ(meet_settings(RelaySetting::Disabled, true, BindMode::FixedPort, 4433).bind_mode, BindMode::AnyPort);
  struct Case {
    BindMode node_mode;
    bool loopback;  // every meet socket on a loopback address, else every one a wildcard
  };
  for (const Case c : {Case{BindMode::LoopbackOnly, true}, Case{BindMode::FixedPort, false}}) {
    Holder h({"home"});
    const std::uint16_t node_port = h.node->local_addrs().front().port();
    h.start(std::make_shared<ManualCeremonyClock>(kBase), c.node_mode, node_port);
    ASSERT_TRUE(h.wait([](const Services& s) { return has(s, "home", kStep); }));
    auto ep = h.scheduler->services().front().endpoint;
    for (const auto& a : ep->local_addrs()) {
      EXPECT_EQ(c.loopback, !a.is_unspecified()) << a.to_string();
      EXPECT_NE(a.port(), node_port);
    }
    EXPECT_TRUE(h.lines.wait_count(fmt::format("PAIR_MEET_UP:home step={} id={} addr=EndpointAddr {{ id: {}, addrs: [",
                                               kStep, ep->node_id_hex(), ep->node_id_hex()),
                                   1));
  }
}

}  // namespace
}  // namespace kiv::net::pairing::pairhost
