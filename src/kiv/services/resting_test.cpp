/*
 * Tests how a perch moves between the active, dormant and suspended rest states. The first test
 * feeds a table straight to the decision function. The later ones write an info.json record under
 * a scoped home, run one step on it, and read back the returned transition, the record and the
 * marker files. The last one goes through the step installed in the broker, so attach activity has
 * to end up as the same record changes.
 */
#include "kiv/services/resting.hpp"

#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/services/test_util_test.hpp"

namespace kiv::services {
namespace {

using testing::slurp;

namespace fs = std::filesystem;
using S = RestState;
using E = RestEvent;
using U = std::optional<std::uint64_t>;

// An empty expected value means no transition. Tick times are absolute: dormant since 5000 with
// bound 1000, a tick at 6000 gives 1000 and suspends, while 5999 gives 999 and does not. A tick
// before the stamp, such as 4000 against 5000, must not suspend either, although a plain unsigned
// subtraction would wrap to a huge elapsed time.
TEST(NextRestState, TableAndTickRules) {
  struct Case {
    S current;
    U since;
    E event;
    U bound;
    std::optional<S> expected;
  };
  const E tick = E::tick(6000);
  const Case cases[] = {
      // The fifteen cells, Tick with a bound it has reached.
      {S::Active, {}, E::attach_ended(), {}, S::Dormant},
      {S::Active, {}, E::idle(), {}, S::Dormant},
      {S::Active, {}, E::suspend(), {}, S::Suspended},
      {S::Active, 5000, tick, 1000, {}},
      {S::Active, {}, E::attach_started(), {}, {}},
      {S::Dormant, 5000, E::attach_ended(), {}, {}},
      {S::Dormant, 5000, E::idle(), {}, {}},
      {S::Dormant, 5000, E::suspend(), {}, S::Suspended},
      {S::Dormant, 5000, tick, 1000, S::Suspended},
      {S::Dormant, 5000, E::attach_started(), {}, S::Active},
      {S::Suspended, 5000, E::attach_ended(), {}, {}},
      {S::Suspended, 5000, E::idle(), {}, {}},
      {S::Suspended, 5000, E::suspend(), {}, {}},
      {S::Suspended, 5000, tick, 1000, {}},
      {S::Suspended, {}, E::attach_started(), {}, S::Active},
      // Tick on a dormant perch.
      {S::Dormant, 5000, E::tick(5999), 1000, {}},
      {S::Dormant, 5000, E::tick(6000), 0, {}},
      {S::Dormant, 5000, E::tick(6000), {}, {}},
      {S::Dormant, {}, E::tick(6000), 1000, {}},
      {S::Dormant, 5000, E::tick(4000), 1000, {}},
      {S::Dormant, 5000, E::tick(0), 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_rest_state(c.current, c.since, c.event, c.bound), c.expected)
        << rest_state_text(c.current) << " event " << int(c.event.kind) << " t " << c.event.t;
  }
}

// A perch of the test's home with a record in the given state.
struct Perch {
  std::string name;
  fs::path dir;
};

// The state is free text and is stored as given, so a test can write "Active" or leave it out. A
// failed write is only an EXPECT, because gtest's ASSERT macros need a function returning void.
Perch make_perch(std::string name, std::optional<std::string> state, U since = {}, U bound = {}) {
  // Must come before the next line, which moves name away; from there on p.name is the one to
  // read.
  const fs::path dir = *store::perch_dir(name);
  Perch p{std::move(name), dir};
  fs::create_directories(p.dir);
  auto info = store::InfoJson::make(p.name, "2026-01-01T00:00:00Z", 42, "1", "running");
  info.rest_state = std::move(state);
  info.dormant_since_ms = since;
  info.auto_suspend_after_ms = bound;
  EXPECT_TRUE(store::write_info(p.dir, info).has_value());
  return p;
}

TEST(RestStep, PerchBoundWinsOverTheDefault) {
  testing::ScopedHome home;
  struct Case {
    U perch_bound;
    U default_bound;
    std::optional<S> expected;
  };
  // Dormant since 5000, ticked at 6000: 1000 ms have passed.
  const Case cases[] = {
      {1000, 5000, S::Suspended},
      {5000, 1000, {}},
      {0, 1000, {}},  // the perch's 0 is no bound at all
      {{}, 1000, S::Suspended},
      {{}, 5000, {}},
      {{}, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto p = make_perch(fmt::format("bound{}", n++), "dormant", 5000, c.perch_bound);
    const auto r = rest_step(p.dir, E::tick(6000), c.default_bound, 6000, p.name);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Two layers: the outer result carries an error, the inner optional is empty when the perch
    // stays as it is. With a perch bound of 5000 and a default of 1000, the 1000 ms elapsed would
    // meet the default, so an empty result shows that the perch's bound was used.
    EXPECT_EQ(r->has_value() ? std::optional<S>((*r)->to) : std::nullopt, c.expected) << p.name;
  }
}

TEST(RestStep, MarkersAndStampsPerStep) {
  testing::ScopedHome home;
  const fs::path identity = home.path() / "identity";
  struct Case {
    std::optional<std::string> state;
    E event;
    std::optional<RestTransition> transition;
    bool more_done;
    bool sync_pull;
  };
  const Case cases[] = {
      {"active", E::attach_ended(), RestTransition{true, S::Active, S::Dormant}, true, false},
      {{}, E::idle(), RestTransition{true, S::Active, S::Dormant}, true, false},
      {"Active", E::attach_ended(), RestTransition{true, S::Active, S::Dormant}, true, false},
      {"active", E::suspend(), RestTransition{true, S::Active, S::Suspended}, true, false},
      {"dormant", E::attach_started(), RestTransition{false, S::Dormant, S::Active}, false, true},
      {"dormant", E::suspend(), RestTransition{false, S::Dormant, S::Suspended}, false, false},
      {"suspended", E::attach_started(), RestTransition{false, S::Suspended, S::Active}, false, true},
      {"active", E::attach_started(), {}, false, false},
      {"Active", E::attach_started(), {}, false, false},
      {"suspended", E::attach_ended(), {}, false, false},
      {"suspended", E::tick(1'000'000), {}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one home, so markers left by the previous case would distort the checks for
    // this one.
    fs::remove_all(identity);
    // Every row but the exact "active" ones starts with the old stamp 7, so a step into Dormant
    // must replace it and a step to another state must clear it.
    const auto p = make_perch(fmt::format("marks{}", n++), c.state, c.state == "active" ? U{} : U{7});
    const std::string before = slurp(p.dir / "info.json");
    // The step reads the clock itself, so its stamp can only be bracketed between t0 and t1.
    const std::uint64_t t0 = broker::now_unix_ms();
    const auto r = run_rest_step(p.name, c.event, std::nullopt);
    const std::uint64_t t1 = broker::now_unix_ms();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.transition) << p.name;
    EXPECT_EQ(fs::exists(p.dir / ".more-done"), c.more_done) << p.name;
    EXPECT_EQ(fs::exists(identity / "sync-pull-now"), c.sync_pull) << p.name;
    EXPECT_EQ(fs::exists(identity / "advertise-now"), c.transition.has_value()) << p.name;
    // The guard matters: the status of a missing path reports unknown permissions, which would
    // fail the mask.
    if (fs::exists(identity)) {
      EXPECT_EQ(fs::status(identity).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << p.name;
    }
    for (const auto* marker : {"sync-pull-now", "advertise-now"}) {
      if (fs::exists(identity / marker)) {
        EXPECT_EQ(fs::file_size(identity / marker), 0u);
      }
    }
    const auto info = store::read_info(p.dir);
    ASSERT_TRUE(info.has_value());
    // Without a transition the record must stay byte for byte the same, so "Active" is not even
    // rewritten in lower case. The continue also keeps the lines below from dereferencing an empty
    // transition.
    if (!c.transition) {
      EXPECT_EQ(slurp(p.dir / "info.json"), before) << p.name;
      continue;
    }
    EXPECT_EQ(info->rest_state, std::string(rest_state_text(c.transition->to))) << p.name;
    if (c.transition->to == S::Dormant) {
      ASSERT_TRUE(info->dormant_since_ms.has_value()) << p.name;
      EXPECT_GE(*info->dormant_since_ms, t0);
      EXPECT_LE(*info->dormant_since_ms, t1);
    } else {
      EXPECT_FALSE(info->dormant_since_ms.has_value()) << p.name;
    }
  }
}

// The directory exists but holds no info.json. The empty directory at the end also rules out
// leftover temporary or lock files.
TEST(RestStep, WithoutARecordNothingIsWritten) {
  testing::ScopedHome home;
  const fs::path dir = *store::perch_dir("bare");
  fs::create_directories(dir);
  for (const auto& event : {E::attach_ended(), E::attach_started(), E::suspend()}) {
    const auto r = run_rest_step("bare", event, 1000);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNotHostedPerch);
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(fs::exists(home.path() / "identity"));
}

// Every call must succeed, but only one may report the transition; the others must find the perch
// already active.
TEST(RestStep, ConcurrentAttachesWakeAPerchOnce) {
  testing::ScopedHome home;
  const auto p = make_perch("racy", "dormant", 5000);
  constexpr int kSteps = 8;
  std::latch go(kSteps);
  // Sized up front, so each thread writes its own slot and nothing reallocates.
  std::vector<RestResult> results(kSteps);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSteps; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      results[i] = run_rest_step(p.name, E::attach_started(), std::nullopt);
    });
  }
  // The joins must precede reading the results, and precede any ASSERT that returns early, since
  // destroying a joinable thread ends the process.
  for (auto& t : threads) t.join();
  int woke = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    if (r->has_value()) ++woke;
  }
  EXPECT_EQ(woke, 1);
}

TEST(AttachRestStep, MapsAttachActivityToRestEvents) {
  testing::ScopedHome home;
  const auto p = make_perch("pumped", "dormant", 5000);
  auto previous = install_attach_rest_step();
  // Reads the record from disk on each call.
  const auto state = [&] { return store::read_info(p.dir)->rest_state; };
  broker::rest_step()->run(p.name, broker::kActivityAttachStarted);
  EXPECT_EQ(state(), "active");
  broker::rest_step()->run(p.name, 2);  // no activity the pump reports
  EXPECT_EQ(state(), "active");
  broker::rest_step()->run(p.name, broker::kActivityAttachEnded);
  EXPECT_EQ(state(), "dormant");
  // Puts the earlier step back for later tests in this process. The checks above are EXPECTs, so a
  // failing one still reaches this line.
  broker::install_rest_step(std::move(previous));
}

}  // namespace
}  // namespace kiv::services
