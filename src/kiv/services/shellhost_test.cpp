#include "kiv/broker/served_broker.hpp"
#include "kiv/services/shellhost.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kiv/broker/broker.hpp"
#include "kiv/services/shellchan.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/services/test_util_test.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"

extern char** environ;

namespace kiv::services {
namespace {

using testing::slurp;
using testing::put;
using testing::eventually;
using testing::running;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child of the test, unrelated to any shell.
struct Bystander {
  pid_t pid = 0;
  Bystander() {
    const char* argv[] = {"sleep", "600", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  ~Bystander() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

manifest::Shell shell_table(std::string spawn) {
  manifest::Shell t;
  t.spawn = std::move(spawn);
  return t;
}

class ShellHost : public ::testing::Test {
 protected:
  testing::ScopedHome home;
  fs::path root = home.path() / "owlery";

  fs::path make_shell(const std::string& name, std::string status = "online", std::string adapter = "sh") {
    const auto dir = store::shell_dir(root, "own", name);
    EXPECT_TRUE(store::write_shell_info(dir, {"Shell", "own", std::move(adapter), std::move(status), std::nullopt}));
    return dir;
  }
  std::string status_of(const std::string& name) {
    auto info = store::read_shell_info(store::shell_dir(root, "own", name));
    return info ? info->status : "<none>";
  }

  // The daemon as a stdin shell meets it: a broker on the home's broker socket, and a seed
  // socket that answers the probe.
  void serve_daemon() {
    auto b = broker::Broker::bind_without_net(broker_socket_name(), home.path() / "effects.log");
    ASSERT_TRUE(b) << b.error().text();
    broker_ = broker::ServedBroker(*b);
    seed_ = std::make_unique<testing::SeedServer>(seed_socket_name(), "pong");
  }

 private:
  broker::ServedBroker broker_;
  std::unique_ptr<testing::SeedServer> seed_;
};

TEST_F(ShellHost, TokenKeyAndSignedLine) {
  const std::string a = new_link_token(), b = new_link_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The key hashes the token's text, and the MAC is HMAC-SHA-256 under it (RFC 4231 case 2
  // with the key "Jefe" taken as is, then as a digest).
  const std::string_view jefe = "Jefe";
  EXPECT_EQ(hmac_hex(std::span(reinterpret_cast<const std::uint8_t*>(jefe.data()), jefe.size()),
                     "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const auto key = link_mac_key("abc");
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(key, "")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string record = shell_close_record("own", "bye <now>");
  EXPECT_EQ(record, "<EVENT type=\"shell_close\" from=\"own\">bye &lt;now&gt;</EVENT>");
  EXPECT_EQ(sign_line(key, record), hmac_hex(key, record) + " " + record);
}

// Whatever shell.pid holds, only a process that it really recorded is signalled, waited for or
// killed; the rest of the close happens all the same.
TEST_F(ShellHost, CloseWithoutACountingPidTouchesNoProcess) {
  Bystander shell_bystander, waker_bystander;
  struct Case {
    std::string name;
    std::optional<std::string> pid_text;
    bool stale = false;
    std::string identity;  // the identity beside shell.pid, when set: of another boot or start
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, ""},
      {"zero", "0", false, ""},
      {"junk", "12ab", false, ""},
      {"blank", " \n", false, ""},
      {"negative", "-1", false, ""},
      {"stale", std::to_string(shell_bystander.pid), true, ""},
      {"other boot", std::to_string(shell_bystander.pid), false, "another-boot"},
      {"other start", std::to_string(shell_bystander.pid), false, "this-boot"},
  };
  // A close that waited would take the whole timeout: it must not wait at all.
  auto table = shell_table("unused");
  table.pre_close = "bye";
  table.close_timeout_ms = 30'000;
  table.command_receipt = manifest::CommandReceipt::Relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = make_shell(c.name);
    put(dir / "link.token", std::string(32, 'a'));
    if (c.pid_text) put(dir / "shell.pid", *c.pid_text);
    if (c.stale) {
      // Written an hour before the process it names began: a pid from before a reboot.
      put(dir / "waker.pid", std::to_string(waker_bystander.pid));
      for (const auto* f : {"shell.pid", "waker.pid"}) fs::last_write_time(dir / f, fs::file_time_type::clock::now() - 1h);
    }
    if (!c.identity.empty()) {
      // The bystander under the recorded number, but not the process the launch recorded.
      const std::string boot = c.identity == "this-boot" ? slurp("/proc/sys/kernel/random/boot_id") : c.identity;
      put(dir / "shell.ident", fmt::format("{} {} 1\n", *c.pid_text, boot.substr(0, boot.find('\n'))));
    }
    const auto started = Clock::now();
    EXPECT_EQ(close_shell(root, "own", c.name, table), ShellResult<bool>(true));
    EXPECT_LT(Clock::now() - started, platform::generous(20s));
    EXPECT_EQ(status_of(c.name), "offline");
    for (const auto* f : {"shell.pid", "shell.ident", "link.token", "waker.pid"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
    auto spooled = store::spool_pending(dir);
    ASSERT_TRUE(spooled);
    EXPECT_TRUE(spooled->empty());
  }
  EXPECT_TRUE(running(shell_bystander.pid));
  EXPECT_TRUE(running(waker_bystander.pid));
}

TEST_F(ShellHost, EphemeralShellGoesAndARecordlessOneFails) {
  auto ephemeral = shell_table("unused");
  ephemeral.ephemeral = true;
  const auto dir = make_shell("tmp");
  EXPECT_EQ(close_shell(root, "own", "tmp", ephemeral), ShellResult<bool>(false));
  EXPECT_FALSE(fs::exists(dir));

  fs::create_directories(store::shell_dir(root, "own", "bare"));
  EXPECT_EQ(close_shell(root, "own", "bare", std::nullopt),
            ShellResult<bool>(std::unexpected("bare: shell record unreadable at close")));
  EXPECT_EQ(close_shell(root, "own", "..", std::nullopt).error(), "not a plain name: '..'");
}

// A stdin shell in the daemon's broker: 24 x 512, handed its token on the command line; its
// close feeds it one signed line before the wait, and its exit on that line ends the wait.
TEST_F(ShellHost, StdinShellReadsItsSignedCloseLineAndItsExitEndsTheWait) {
  serve_daemon();
  const auto dir = make_shell("term");
  const std::string d = dir.string();
  auto table = shell_table(
      fmt::format("sh -c \"stty size > {0}/size; echo $1 > {0}/handed; head -n 1 > {0}/line\" sh {{link_token}}", d));
  table.command_receipt = manifest::CommandReceipt::Stdin;
  table.pre_close = "bye\nnow";
  table.close_timeout_ms = 30'000;
  auto pid = launch_shell(root, "own", "term", "sh", table);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_NE(*pid, 0u);
  EXPECT_EQ(slurp(dir / "shell.pid"), std::to_string(*pid));
  ASSERT_TRUE(eventually([&] { return slurp(dir / "handed").size() == 33; }));
  const std::string token = slurp(dir / "handed").substr(0, 32);
  EXPECT_EQ(read_link_token(dir), token);
  EXPECT_EQ((fs::status(dir / "link.token").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(dir / "size"), "24 512\n");

  const auto started = Clock::now();
  EXPECT_EQ(close_shell(root, "own", "term", table), ShellResult<bool>(true));
  EXPECT_LT(Clock::now() - started, platform::generous(20s));

  const std::string line = slurp(dir / "line");
  const std::string record = "<EVENT type=\"shell_close\" from=\"own\">bye<br>now</EVENT>";
  ASSERT_EQ(line.size(), 64 + 1 + record.size() + 1) << line;
  EXPECT_EQ(line.substr(65), record + "\n");
  EXPECT_EQ(line.substr(0, 64), hmac_hex(link_mac_key(token), record));
  auto left = store::spool_pending(dir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(running(static_cast<pid_t>(*pid)));
  EXPECT_EQ(status_of("term"), "offline");
  EXPECT_FALSE(fs::exists(dir / "shell.pid"));
  EXPECT_FALSE(fs::exists(dir / "link.token"));
}

// A relay shell that ignores its close line is killed at once (no close_timeout_ms), and its
// child in its group with it.
TEST_F(ShellHost, SurvivingShellIsKilledWithItsGroup) {
  const auto dir = make_shell("relay");
  auto table = shell_table(fmt::format("sh -c \"sleep 600 & echo $! > {}/child; wait\"", dir.string()));
  table.pre_close = "bye";
  auto pid = launch_shell(root, "own", "relay", "sh", table);
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return slurp(dir / "child").ends_with("\n"); }));
  const pid_t child = std::stoi(slurp(dir / "child"));
  ASSERT_TRUE(running(child));

  EXPECT_EQ(close_shell(root, "own", "relay", table), ShellResult<bool>(true));
  // The close line was spooled (a relay shell reads its spool itself).
  auto spooled = store::spool_pending(dir);
  ASSERT_TRUE(spooled);
  ASSERT_EQ(spooled->size(), 1u);
  EXPECT_TRUE(spooled->front().body.ends_with(" <EVENT type=\"shell_close\" from=\"own\">bye</EVENT>"));
  EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*pid)) && !running(child); }));
}

// As a step of the wall clock by `step` since the launch leaves the shell directory: every
// wall-clock time recorded in it (the files' writes, the boot base in shell.ident) that much
// behind the clock.
void step_clock_after(const fs::path& dir, std::chrono::seconds step) {
  const auto ident = dir / "shell.ident";
  std::istringstream fields(slurp(ident));
  std::string pid, boot, ticks;
  long long base = 0;
  ASSERT_TRUE(fields >> pid >> boot >> ticks >> base) << slurp(ident);
  put(ident, fmt::format("{} {} {} {}\n", pid, boot, ticks,
                         base - std::chrono::duration_cast<std::chrono::nanoseconds>(step).count()));
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - step);
  }
}

// The shell and its waker are judged by who they are, not by the wall clock: a step of the clock
// since the launch still gets both killed. A waker that wrote its pid as plain decimal is judged
// by its start against its file's write, put on one timeline through the boot base the launch
// recorded; one that started after that write is somebody else, and one that outlives the kill
// keeps its file.
TEST_F(ShellHost, ACloseEndsItsShellAndWakerWhateverTheWallClockDid) {
  enum class Waker { Identified, Plain, PlainBeforeItsStart, Unkillable };
  struct Case {
    const char* name;
    Waker waker;
    std::chrono::seconds step;
  };
  const Case cases[] = {
      {"identified, clock 1 h ahead", Waker::Identified, 1h},
      {"plain, clock 2 s ahead", Waker::Plain, 2s},
      {"plain, clock 5 s ahead", Waker::Plain, 5s},
      {"plain, clock 1 h ahead", Waker::Plain, 1h},
      {"plain, clock 1 h behind", Waker::Plain, -1h},
      {"plain, written an hour before its process began", Waker::PlainBeforeItsStart, 0s},
      // This process stands for a waker that no kill ends: the kill never signals its caller.
      {"plain, outlives the kill", Waker::Unkillable, 5s},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("s{}", n++);
    const auto dir = make_shell(name);
    auto pid = launch_shell(root, "own", name, "sh", shell_table("sleep 600"));
    ASSERT_TRUE(pid) << pid.error();
    Bystander bystander;
    const pid_t waker = c.waker == Waker::Unkillable ? ::getpid() : bystander.pid;
    if (c.waker == Waker::Identified) {
      ASSERT_TRUE(write_pid_file(dir / "waker.pid", static_cast<std::uint32_t>(waker)));
    } else {
      put(dir / "waker.pid", std::to_string(waker));
    }
    if (c.waker == Waker::PlainBeforeItsStart) fs::last_write_time(dir / "waker.pid", fs::file_time_type::clock::now() - 1h);
    step_clock_after(dir, c.step);
    ASSERT_TRUE(running(static_cast<pid_t>(*pid)));

    EXPECT_EQ(close_shell(root, "own", name, std::nullopt), ShellResult<bool>(true));
    EXPECT_TRUE(eventually([&] { return !running(static_cast<pid_t>(*pid)); }));
    for (const auto* f : {"shell.pid", "shell.ident", "waker.ident"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
    switch (c.waker) {
      case Waker::Identified:
      case Waker::Plain:
        EXPECT_TRUE(eventually([&] { return !running(waker); }));
        EXPECT_FALSE(fs::exists(dir / "waker.pid"));
        break;
      case Waker::PlainBeforeItsStart:
        EXPECT_TRUE(running(waker));
        EXPECT_FALSE(fs::exists(dir / "waker.pid"));
        break;
      case Waker::Unkillable:
        EXPECT_TRUE(fs::exists(dir / "waker.pid"));
        break;
    }
  }
}

// The longest close_timeout_ms a manifest can give is a wait for the shell's own exit, not a
// deadline that wraps into the past and kills at once.
TEST_F(ShellHost, TheLongestCloseTimeoutStillWaitsForTheShell) {
  const auto dir = make_shell("patient");
  // Exits a little after its close line is spooled (or after 20 s at most), leaving a mark that a
  // kill would prevent.
  auto table = shell_table(fmt::format(
      "sh -c \"i=0; while [ ! -e {0}/.has-messages ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done; "
      "sleep 0.3; : > {0}/graced\"",
      dir.string()));
  table.pre_close = "bye";
  table.close_timeout_ms = std::numeric_limits<std::int64_t>::max();
  auto pid = launch_shell(root, "own", "patient", "sh", table);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(close_shell(root, "own", "patient", table), ShellResult<bool>(true));
  EXPECT_TRUE(fs::exists(dir / "graced"));
  EXPECT_FALSE(running(static_cast<pid_t>(*pid)));
}

TEST_F(ShellHost, ReconcileRelaunchesOnlyOfflinePersistentResolvableShells) {
  const fs::path adapters = home.path() / "adapters";
  auto adapter = [&](const std::string& name, const std::string& kind, const std::string& body) {
    put(adapters / name / "record.toml",
        fmt::format("name = \"{}\"\nkind = \"{}\"\nmode = \"copy\"\nsource_dir = \"\"\nregistered_at_ms = 1\nactive = true\n",
                    name, kind));
    put(adapters / name / "manifest.toml",
        fmt::format("[adapter]\nname = \"{}\"\nkind = \"{}\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n{}", name,
                    kind, body));
  };
  adapter("keep", "shell", "[shell]\nspawn = 'sh -c \"sleep 600; :\" {link_token} {id} {adapter_name}'\npersistent = true\n");
  put(adapters / "keep/profiles/quiet.toml", "[shell]\nspawn = 'sh -c \"sleep 601; :\" {link_token} {id} {adapter_name}'\n");
  adapter("temp", "shell", "[shell]\nspawn = \"sleep 600\"\n");
  adapter("web", "shell", "[shell]\nspawn = \"sleep 600\"\npersistent = true\ncommand_receipt = \"http\"\n");
  adapter("mock", "harness", "[session.self]\ncommand = \"sleep 600\"\n");

  const auto a = make_shell("a", "offline", "keep");
  const auto b = make_shell("b", "offline", "keep:quiet");
  make_shell("c", "online", "keep");
  make_shell("d", "offline", "temp");
  make_shell("e", "offline", "unregistered");
  make_shell("f", "offline", "mock");
  make_shell("g", "offline", "web");
  put(a / "link.token", std::string(32, '0'));
  put(a / "waker.gaveup", "");

  const auto listed = runtime::list_adapters(adapters);
  auto warnings = reconcile_shells(root, "own", listed, adapters, false, true);
  EXPECT_EQ(warnings, std::vector<std::string>{"g: relaunch: " + std::string(kHttpRefused)});
  for (const auto* n : {"a", "b"}) EXPECT_EQ(status_of(n), "online") << n;
  for (const auto* n : {"c", "d", "e", "f", "g"}) {
    EXPECT_FALSE(fs::exists(store::shell_dir(root, "own", n) / "shell.pid")) << n;
  }
  EXPECT_EQ(status_of("d"), "offline");
  EXPECT_FALSE(fs::exists(a / "waker.gaveup"));
  const auto ta = read_link_token(a), tb = read_link_token(b);
  ASSERT_TRUE(ta && tb);
  EXPECT_NE(*ta, std::string(32, '0'));
  EXPECT_NE(*ta, *tb);
  const auto pa = read_pid_file(a / "shell.pid"), pb = read_pid_file(b / "shell.pid");
  ASSERT_TRUE(pa && pb);
  // Each got its own token, id and adapter spec on its command line, through its own profile.
  auto cmdline = [](std::uint32_t pid) {
    std::string s = slurp(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
  };
  EXPECT_EQ(cmdline(pa->pid), "sh -c sleep 600; : " + *ta + " a keep ");
  EXPECT_EQ(cmdline(pb->pid), "sh -c sleep 601; : " + *tb + " b keep:quiet ");

  // Suspension closes what the wake started, and the online shell that never ran.
  warnings = reconcile_shells(root, "own", listed, adapters, true, false);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  for (const auto* n : {"a", "b", "c"}) EXPECT_EQ(status_of(n), "offline") << n;
  EXPECT_TRUE(eventually([&] { return !running(pa->pid) && !running(pb->pid); }));
}

}  // namespace
}  // namespace kiv::services
