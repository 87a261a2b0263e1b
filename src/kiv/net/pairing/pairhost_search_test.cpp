#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

// A joiner without an address: the search's rhythm and limit with a stand-in finder, the search
// again after a failed confirmation, and the rendezvous proper across skewed clocks.
#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "kiv/net/host/nethost_test_util_test.hpp"
#include "kiv/net/pairing/meet_test_util_test.hpp"
#include "kiv/net/pairing/pairhost.hpp"
#include "kiv/net/pairing/pairing_test_util_test.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::net::pairing::pairhost {
namespace {

using namespace pairing::testing;
using namespace std::chrono_literals;
using proto::PairJoinFailure;

constexpr std::uint64_t kSearchNow = 1'800'000'000;

// Every attempt's step; with no holder each fails with its number and moves the clock a step.
struct Finds {
  std::mutex mu;
  std::vector<std::uint64_t> steps;
  std::shared_ptr<ManualCeremonyClock> clock;
  std::optional<EndpointAddr> holder;

  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mu);
    return steps;
  }
};

asio::awaitable<meet::ConnResult> fake_find(std::shared_ptr<Finds> f, std::shared_ptr<Endpoint> node,
                                            std::uint64_t step) {
  std::size_t n = 0;
  {
    std::lock_guard lock(f->mu);
    f->steps.push_back(step);
    n = f->steps.size();
  }
  if (!f->holder) {
    f->clock->advance(kStepSeconds);
    co_return std::unexpected(MeetError::protocol(fmt::format("attempt {}", n)));
  }
  auto c = co_await node->async_connect(*f->holder, std::string(kPairAlpn), asio::use_awaitable);
  if (!c) co_return std::unexpected(MeetError::endpoint(c.error()));
  co_return *c;
}

struct Joiner {
  store::testing::TempDir dir;  // outlives the runtime, whose tasks may still write in it
  IoThreads io;
  Key k;
  std::shared_ptr<Endpoint> ep = bind_loopback(io.io, k);
  std::shared_ptr<ManualCeremonyClock> clock = std::make_shared<ManualCeremonyClock>(kSearchNow);
  std::shared_ptr<Finds> finds = std::make_shared<Finds>();

  Joiner() { finds->clock = clock; }
  ~Joiner() { ep->close(); }

  // With `stand_in` the finder is fake_find; without, the rendezvous proper.
  std::expected<std::string, PairJoinFailure> join(const std::string& code, PairingLimits limits,
                                                   bool stand_in = true) {
    PairingContext ctx{dir.path(), clock, limits};
    if (stand_in)
      ctx.find = [f = finds](std::shared_ptr<Endpoint> node, std::string, std::uint64_t step,
                             std::chrono::milliseconds) { return fake_find(f, std::move(node), step); };
    return await(asio::co_spawn(io.io, pair_join(ep, public_key(k), "home", code, std::nullopt, std::move(ctx)),
                                asio::use_future));
  }
};

TEST(PairingSearch, WithoutAHolderAttemptsRepeatAtFreshStepsUntilTheLimit) {
  struct Case {
    std::chrono::milliseconds search;
    std::size_t fewest, most;  // attempts
  };
  // The limit is looked at only after a failed attempt, so even none allows one; each attempt
  // after the first waits its pause.
  // The pause is a sixth of the limit, so at most seven attempts fit, however slow the machine;
  // the limit is long enough that the first attempt ends within it.
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(platform::generous(200ms));
  for (const Case c : {Case{0ms, 1, 1}, Case{6 * pause, 2, 7}}) {
    SCOPED_TRACE(c.search.count());
    Joiner j;
    auto r = j.join("123456", PairingLimits{.search = c.search, .search_pause = pause});
    const auto steps = j.finds->seen();
    ASSERT_GE(steps.size(), c.fewest);
    ASSERT_LE(steps.size(), c.most);
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], kSearchNow / kStepSeconds + i);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PairJoinFailure{PairJoinFailure::NoSeedHolder{
                             fmt::format("rendezvous meet protocol error: attempt {}", steps.size())}}));
    EXPECT_EQ(r.error().class_text(), "no-seed-holder");
  }
}

// The right code needs one search; a wrong one fails its confirmation and searches again before
// it gives up.
TEST(PairingSearch, AFailedConfirmationSearchesAgain) {
  struct Case {
    bool right_code;
    std::size_t finds;
  };
  for (const Case c : {Case{true, 1}, Case{false, 2}}) {
    SCOPED_TRACE(c.right_code);
    store::testing::TempDir holder_dir;
    store::SubnetSeed seed{};
    seed.fill(9);
    store::SubnetStore s;
    ASSERT_TRUE(s.create("home", seed, 1));
    ASSERT_TRUE(s.save_to(holder_dir.path() / "subnet.json"));
    Joiner j;
    auto cfg = net::testing::loopback_config();
    cfg.identity_dir = holder_dir.path();
    cfg.ceremony_clock = j.clock;
    auto holder = net::testing::start_host(std::move(cfg));
    j.finds->holder = net::testing::addr_of(*holder);

    const std::string right = wire::code_for_step(seed, kSearchNow / kStepSeconds);
    auto r = j.join(c.right_code ? right : (right == "000000" ? "111111" : "000000"),
                    PairingLimits{.ceremony = 10s, .retry_pause = 50ms});
    EXPECT_EQ(j.finds->seen(), std::vector<std::uint64_t>(c.finds, kSearchNow / kStepSeconds));
    if (c.right_code) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), PairJoinFailure{PairJoinFailure::WrongCode{}});
    }
  }
}

// Found by rendezvous, a busy holder is busy too, whether its close beats the end of the
// handshake or not: the search is not what failed.
TEST(PairingSearch, ABusyHolderFoundByRendezvousIsBusy) {
  store::testing::TempDir holder_dir, joiner_dir;  // outlive the runtime
  meet::testing::Meet m;
  auto clock = std::make_shared<ManualCeremonyClock>(kSearchNow);
  auto gate = std::make_shared<PairingGate>();
  auto held = gate->try_take();
  ASSERT_TRUE(held);
  m.serve(kSearchNow / kStepSeconds);
  asio::co_spawn(m.io.io, serve_pairings(m.holder, public_key(m.holder_k), gate, {holder_dir.path(), clock, {}}),
                 asio::detached);
  for (int i = 0; i < 10; ++i) {
    PairingContext ctx{joiner_dir.path(), clock, PairingLimits{.search = 0ms}};  // one attempt
    auto r = await(asio::co_spawn(
        m.io.io, pair_join(m.joiner, public_key(m.joiner_k), "home", "123456", std::nullopt, std::move(ctx)),
        asio::use_future));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().class_text(), "other") << i << ": " << r.error().text();
  }
}

bool has_search_line(const diag::Capture& lines, std::string_view prefix) {
  const auto all = lines.lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The rendezvous proper, against a host whose scheduler has run two cycles, so that the
// services of the steps before and at its own answer. A joiner two steps behind still meets the
// older one and is turned away by the ceremony; one two steps ahead probes nothing there is.
TEST(PairingSearch, ByRendezvousAJoinerTwoStepsOffIsFoundOnlyFromBehind) {
  const std::uint64_t s = kSearchNow / kStepSeconds;  // the holder's step from its second cycle on
  struct Case {
    int steps_off;
    std::string_view class_text;
    bool met;
  };
  for (const Case c : {Case{-2, "clock-skew", true}, Case{2, "no-seed-holder", false}}) {
    SCOPED_TRACE(c.steps_off);
    diag::Capture lines;
    store::testing::TempDir holder_dir;
    store::SubnetStore store;
    ASSERT_TRUE(store.create("home", store::SubnetSeed{}, 1));
    ASSERT_TRUE(store.save_to(holder_dir.path() / "subnet.json"));
    auto cfg = net::testing::loopback_config();
    cfg.identity_dir = holder_dir.path();
    // The first cycle at the last second of step s - 1 sleeps a second; the second is at s.
    cfg.ceremony_clock = std::make_shared<meet::testing::ScriptedClock>(
        std::vector<std::uint64_t>{kSearchNow - 1, kSearchNow - 1, kSearchNow});
    auto holder = net::testing::start_host(std::move(cfg));
    ASSERT_TRUE(net::testing::eventually([&] {
      return has_search_line(lines, fmt::format("PAIR_MEET_UP:home step={} ", s - 1)) &&
             has_search_line(lines, fmt::format("PAIR_MEET_UP:home step={} ", s));
    }));

    Joiner j;
    const std::uint64_t step = static_cast<std::uint64_t>(static_cast<std::int64_t>(s) + c.steps_off);
    j.clock->set(step * kStepSeconds + 5);
    // The probes have all the time a loaded machine needs (one that nothing answers fails at
    // once); the holder's services of s - 1 answer for the 30 s of its second cycle.
    auto r = j.join(wire::code_for_step(store::SubnetSeed{}, step),
                    PairingLimits{.ceremony = 10s, .probe = kDeadline, .search = 1s}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_text(), c.class_text) << r.error().text();
    EXPECT_EQ(has_search_line(lines, fmt::format("PAIR_MEET_ANSWERED:home step={}", s - 1)), c.met);
  }
}

}  // namespace
}  // namespace kiv::net::pairing::pairhost
