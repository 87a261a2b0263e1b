#include "kiv/services/daemon.hpp"

#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/services/test_util_test.hpp"

namespace kiv::services {
namespace {

// A platform on which nothing really starts: the calls are counted, sleeps return at once.
struct FakePlatform {
  bool elevated = false;
  UnelevatedOutcome unelevated{};
  int exe_calls = 0;
  int sleeps = 0;
  std::vector<LaunchRung> rungs;

  DaemonPlatform make() {
    return DaemonPlatform{
        .current_exe = [this]() -> IoResult<std::string> {
          ++exe_calls;
          return std::string("/opt/kiv/kiv");
        },
        .is_elevated = [this] { return elevated; },
        .spawn_unelevated = [this](const std::string& program, const std::vector<std::string>& args) {
          EXPECT_EQ(program, "/opt/kiv/kiv");
          EXPECT_EQ(args, (std::vector<std::string>{"daemon", "run", "--detached"}));
          return unelevated;
        },
        .launch =
            LaunchOps{
                .run_rung = [this](LaunchRung r, const std::string&, const std::vector<std::string>&)
                    -> IoResult<std::uint32_t> {
                  rungs.push_back(r);
                  if (r == LaunchRung::Breakaway) return 4242u;
                  return std::unexpected(IoError{IoErrorKind::Other, "not here"});
                },
                .env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
            },
        .sleep = [this](std::chrono::milliseconds d) {
          EXPECT_EQ(d, kProbeInterval);
          ++sleeps;
        },
    };
  }
};

using Kind = UnelevatedOutcome::Kind;

TEST(EnsureDaemon, ProbeStartAndWait) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> server;  // none: no server; inner none: never answers
    bool elevated;
    UnelevatedOutcome unelevated;
    int probes;  // connections the seed server saw
    bool ladder;
    std::string error;  // empty: success
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a daemon that answers", std::optional<std::string>("pong"), false, {}, 1, false, "", {}},
      {"a server that answers something else", std::optional<std::string>("nope"), false, {}, 201, true,
       std::string(kDaemonTimedOut), {"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 4242"}},
      // The mend: a server that accepts and never answers costs each probe its 1 s bound, and
      // that second counts toward the window: six probes in all, about six seconds.
      {"a server that never answers", std::optional<std::string>(), false, {}, 6, true,
       std::string(kDaemonTimedOut), {"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 4242"}},
      {"a failed token start", std::optional<std::string>("nope"), true,
       {Kind::Failed, 0, IoError{IoErrorKind::PermissionDenied, "token refused"}}, 1, false,
       "DEELEVATE_FAIL: token refused — refusing to start an ELEVATED daemon (it would deny unelevated clients); run "
       "kiv from an unelevated shell",
       {}},
      {"elevated with no identity to drop to", std::optional<std::string>("nope"), true, {Kind::NotStarted, 0, {}},
       201, true, std::string(kDaemonTimedOut),
       {"ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token",
        "DAEMON_LAUNCH_VIA_BREAKAWAY: pid 4242"}},
      {"a token start", std::optional<std::string>("nope"), true, {Kind::Started, 99, {}}, 201, false,
       std::string(kDaemonTimedOut), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    std::optional<testing::SeedServer> server;
    if (c.server) server.emplace(seed_socket_name(), *c.server);
    FakePlatform fake;
    fake.elevated = c.elevated;
    fake.unelevated = c.unelevated;
    auto ops = fake.make();
    // A server that answers must never be taken for one that does not: on a loaded machine
    // its answer may come later than the real bound, and each probe that ran out would spend
    // a second of the window, leaving fewer probes than the window holds.
    if (c.server && *c.server) ops.probe_bound = platform::generous(std::chrono::milliseconds(20'000));
    diag::Capture lines;
    auto r = ensure_daemon(ops);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(fake.exe_calls, 0);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
    const auto probes = server ? server->connections.load() : 0;
    server.reset();
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(!fake.rungs.empty(), c.ladder);
    if (c.ladder) {
      EXPECT_EQ(fake.rungs, (std::vector<LaunchRung>{LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway}));
    }
    EXPECT_EQ(lines.lines(), c.lines);
  }
}

TEST(EnsureDaemon, ServiceControlAndCommand) {
  const auto s = service_control();
  EXPECT_FALSE(s.is_installed());
  EXPECT_FALSE(s.is_running());
  EXPECT_FALSE(s.start().has_value());
  EXPECT_EQ(s.start_mode(), "manual");
  EXPECT_EQ(s.autostart_note(), std::nullopt);
  auto exe = current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->ends_with("kiv_services_test")) << *exe;
}

}  // namespace
}  // namespace kiv::services
