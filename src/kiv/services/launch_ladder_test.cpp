/*
 * Checks the ladder's order, forcing, log lines and marker file without starting processes, then
 * the real rungs with programs that must not start. FakeRungs supplies both halves of LaunchOps
 * from its maps, so a test fills `starts` and `env`, runs launch_via_ladder and compares the
 * recorded calls, the result and the captured diagnostics. The last test calls run_rung and
 * spawn_with_breakaway_fallback directly, since those do not go through LaunchOps.
 */
#include "kiv/services/launch_ladder.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"

namespace kiv::services {
namespace {

// A ladder whose rungs start nothing: each call is recorded, and a rung listed in `starts`
// reports that pid.
struct FakeRungs {
  // A rung missing from this map fails, so an empty map makes the whole ladder fail.
  std::map<LaunchRung, std::uint32_t> starts;
  std::map<std::string, std::string> env;
  // Its size after each call numbers the error text, so "#4" proves that the error came from the
  // fourth attempt.
  std::vector<LaunchRung> calls;

  // Both functions capture `this`, so the FakeRungs object must outlive the LaunchOps it returns.
  LaunchOps ops() {
    return LaunchOps{
        .run_rung = [this](LaunchRung r, const std::string&, const std::vector<std::string>&)
            -> IoResult<std::uint32_t> {
          calls.push_back(r);
          if (auto it = starts.find(r); it != starts.end()) return it->second;
          return std::unexpected(IoError{IoErrorKind::Other, fmt::format("rung {} failed #{}", log_name(r), calls.size())});
        },
        .env = [this](std::string_view name) -> std::optional<std::string> {
          if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
          return std::nullopt;
        },
    };
  }
};

using R = LaunchRung;

TEST(Ladder, OrderAndForcedRungs) {
  struct Case {
    std::optional<std::string> force;
    std::vector<LaunchRung> tried;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {R::Wmi, R::Schtasks, R::Breakaway, R::InJob}},
      {"wmi", {R::Wmi, R::Wmi, R::Wmi, R::Wmi}},
      {"schtasks", {R::Schtasks, R::Schtasks, R::Schtasks, R::Schtasks}},
      {"breakaway", {R::Breakaway, R::Breakaway, R::Breakaway, R::Breakaway}},
      {"injob", {R::InJob, R::InJob, R::InJob, R::InJob}},
      {"WMI", {R::Wmi, R::Schtasks, R::Breakaway, R::InJob}},     // case matters
      {"in_job", {R::Wmi, R::Schtasks, R::Breakaway, R::InJob}},  // only the four spellings
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.force.value_or("(unset)"));
    FakeRungs f;
    if (c.force) f.env[std::string(kForceRungVar)] = *c.force;
    diag::Capture lines;
    auto r = launch_via_ladder(f.ops(), "/bin/kiv", {"daemon", "run", "--detached"});
    // Comparing the whole vector checks the count as well as the order: a forced rung must show up
    // four times.
    EXPECT_EQ(f.calls, c.tried);
    ASSERT_FALSE(r.has_value());
    // The last rung's error; the earlier ones are dropped, nothing is logged.
    EXPECT_EQ(r.error().text(), fmt::format("rung {} failed #4", log_name(c.tried.back())));
    EXPECT_TRUE(lines.lines().empty());
  }
}

TEST(Ladder, FirstStartingRungLinesAndMarker) {
  // The pid in the name keeps test processes running side by side from sharing one file.
  const auto marker = std::filesystem::temp_directory_path() / fmt::format("kiv-rung-marker-{}", ::getpid());
  struct Case {
    std::map<LaunchRung, std::uint32_t> starts;
    std::uint32_t pid;
    bool with_marker;
    std::vector<std::string> lines;
    std::string marker;
  };
  // In the first case Wmi and Schtasks fail, Breakaway answers 4242, and InJob's 7 is never asked
  // for. The last case returns pid 0 to show that success is judged by the result holding a value,
  // not by the number.
  const std::vector<Case> cases = {
      {{{R::Breakaway, 4242}, {R::InJob, 7}}, 4242, true, {"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 4242"}, "BREAKAWAY"},
      {{{R::InJob, 7}},
       7,
       true,
       {"DAEMON_LAUNCH_VIA_IN_JOB: pid 7",
        "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching terminal/tab "
        "closes)"},
       "IN_JOB"},
      {{{R::Schtasks, 0}}, 0, false, {"DAEMON_LAUNCH_VIA_SCHTASKS: pid 0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    std::filesystem::remove(marker);
    {
      // The inner scope closes the stream, so the old text is on disk before the launch. It is
      // longer than either rung name: without truncation "BREAKAWAY" would leave
      // "BREAKAWAY-LONGER" behind.
      std::ofstream stale(marker);
      stale << "STALE-AND-LONGER";
    }
    FakeRungs f;
    f.starts = c.starts;
    if (c.with_marker) f.env[std::string(kRungMarkerVar)] = marker.string();
    diag::Capture lines;
    auto r = launch_via_ladder(f.ops(), "/bin/kiv", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.pid);
    EXPECT_EQ(lines.lines(), c.lines);
    std::ifstream in(marker);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    // With no marker variable set, the old content must survive untouched.
    EXPECT_EQ(written, c.with_marker ? c.marker : "STALE-AND-LONGER");
  }
  std::filesystem::remove(marker);
}

TEST(Ladder, LinuxRungs) {
  for (auto rung : {R::Wmi, R::Schtasks}) {
    // These rungs fail before the program is looked at, so its name plays no part in the error.
    auto r = run_rung(rung, "/bin/true", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_TRUE(r.error().text().ends_with("not available on Linux")) << r.error().text();
  }
  // A program that cannot start fails the detached rungs and the shell start alike, with no
  // fallback line: only a refused session of its own falls back.
  diag::Capture lines;
  for (auto rung : {R::Breakaway, R::InJob}) {
    auto r = run_rung(rung, "kiv-no-such-program-here", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  }
  EXPECT_FALSE(spawn_with_breakaway_fallback("kiv-no-such-program-here", {}).has_value());
  EXPECT_TRUE(lines.lines().empty());
}

}  // namespace
}  // namespace kiv::services
