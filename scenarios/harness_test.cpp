/*
 * Feeds the runner small tables of lambdas and checks the returned counts along with the exact
 * text written to a string stream. Options are either set by hand or parsed from arguments before
 * being passed to the run. Filter checking is tested apart, as it runs no scenario.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace kiv::scenarios {
namespace {

TEST(Harness, ReportsEachScenarioAndTheClosingLine) {
  std::atomic<int> ran{0};
  std::vector<Scenario> table = {
      {"alpha_passes", [&] { ++ran; }},
      {"beta_fails", [&] { ++ran; fail("beta: expected 3 got 4"); }},
      {"gamma_throws_other", [&] { ++ran; throw std::runtime_error("boom"); }},
  };
  std::ostringstream out;
  auto r = run(table, Options{}, out);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(r.passed, 1);
  EXPECT_EQ(r.failed, 2);
  // The whole text is compared, so report lines must follow table order even though the three
  // scenarios run at once and may finish in any order.
  EXPECT_EQ(out.str(),
            "alpha_passes ... ok\n"
            "beta_fails ... FAILED: beta: expected 3 got 4\n"
            "gamma_throws_other ... FAILED: boom\n"
            "1 passed, 2 failed\n");
}

TEST(Harness, RunsScenariosAtOnceByDefault) {
  // Two scenarios that each wait for the other can only pass when both run concurrently.
  std::atomic<int> arrived{0};
  auto meet = [&] {
    ++arrived;
    // The wait is bounded at 5000 sleeps of 1 ms, so a runner that went one by one would fail here
    // rather than hang.
    for (int i = 0; i < 5000 && arrived.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (arrived.load() < 2) fail("not concurrent");
  };
  std::vector<Scenario> table = {{"a", meet}, {"b", meet}};
  std::ostringstream out;
  auto r = run(table, Options{}, out);
  EXPECT_EQ(r.passed, 2) << out.str();
}

TEST(Harness, FilterListSequentialAndTimeout) {
  std::vector<Scenario> table = {{"one_x", [] {}}, {"two_x", [] {}}, {"three", [] {}}};
  std::vector<std::string_view> args = {"--list", "_x"};
  Options o;
  std::string err;
  ASSERT_TRUE(parse_args(args, o, err));
  std::ostringstream out;
  run(table, o, out);
  EXPECT_EQ(out.str(), "one_x\ntwo_x\n");

  Options exact;
  exact.exact = true;
  exact.sequential = true;
  // "one" is a substring of "one_x" but equals no whole name, so exact matching selects nothing.
  exact.filters = {"one"};
  std::ostringstream out2;
  EXPECT_EQ(run(table, exact, out2).passed, 0);
  EXPECT_EQ(out2.str(), "0 passed, 0 failed\n");

  std::vector<std::string_view> bad = {"--nope"};
  Options o3;
  EXPECT_FALSE(parse_args(bad, o3, err));

  // Shared ownership, captured by value: the timed-out scenario's detached thread may still read
  // the gate after this test has returned.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  std::vector<Scenario> slow = {{"slow", [gate] { while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5)); }}};
  Options t;
  t.timeout = std::chrono::seconds(0);
  std::ostringstream out3;
  auto r = run(slow, t, out3);
  // Opened only after the run has returned, so the scenario cannot finish before its timeout; this
  // then lets the leftover thread end.
  gate->store(true);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(out3.str(), "slow ... FAILED: timed out after 0s\n0 passed, 1 failed\n");
}

// Each filter must name something; a mistyped one is reported, whatever the others select.
TEST(Harness, UnmatchedFilters) {
  const std::vector<Scenario> table = {{"one_x", [] {}}, {"two_x", [] {}}};
  struct Case {
    std::vector<std::string> filters;
    bool exact;
    std::vector<std::string> want;
  };
  // "tow_x" is reported although "one_x" matches, and "one" is unmatched only because of exact.
  const Case cases[] = {
      {{}, false, {}},
      {{"_x"}, false, {}},
      {{"one_x", "tow_x"}, false, {"tow_x"}},
      {{"one"}, true, {"one"}},
      {{"one_x"}, true, {}},
  };
  for (const auto& c : cases) {
    Options o;
    o.filters = c.filters;
    o.exact = c.exact;
    EXPECT_EQ(unmatched_filters(table, o), c.want);
  }
}

}  // namespace
}  // namespace kiv::scenarios
