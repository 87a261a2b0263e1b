// The real ladder starting the real daemon: the running executable is the built scenario runner,
// everything else is this system's own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/refuse_threads_test.hpp"
#include "kiv/platform/stray_test.hpp"
#include "kiv/broker/brain.hpp"
#include "kiv/services/daemon.hpp"
#include "kiv/services/daemon_run.hpp"
#include "kiv/services/shellchan.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/services/test_util_test.hpp"

namespace kiv::services {
namespace {

using testing::slurp;
using testing::eventually;
using testing::running;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The live daemons of `home`: processes running the runner as "daemon run --detached" with that
// KIV_HOME.
std::vector<pid_t> daemons_of(const fs::path& home) {
  std::vector<pid_t> out;
  const std::string cmdline = std::string(KIV_SCENARIO_RUNNER) + '\0' + "daemon" + '\0' + "run" + '\0' + "--detached" + '\0';
  const std::string env_entry = "KIV_HOME=" + home.string() + '\0';
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(e.path() / "cmdline") != cmdline) continue;
    const std::string env = '\0' + slurp(e.path() / "environ");
    if (env.find('\0' + env_entry) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (running(pid)) out.push_back(pid);
  }
  return out;
}

// The live children of `parent` whose command line is `argv` (NUL-separated, as /proc has it).
std::vector<pid_t> children_running(pid_t parent, const std::string& argv) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(e.path() / "cmdline") != argv) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != parent) continue;
    const pid_t pid = std::stoi(name);
    if (running(pid)) out.push_back(pid);
  }
  return out;
}

DaemonPlatform runner_platform() {
  auto p = DaemonPlatform::system();
  p.current_exe = []() -> IoResult<std::string> { return std::string(KIV_SCENARIO_RUNNER); };
  return p;
}

// The same, with probes that wait as long as a loaded machine may need for the answer: the tests
// that use it look at whether a probe finds a place, and one shut down to make room shows that at
// once, however long its bound.
DaemonPlatform patient_platform() {
  auto p = runner_platform();
  p.probe_bound = platform::generous(std::chrono::milliseconds(20'000));
  return p;
}

// Runs the runner as "daemon run --detached" in the foreground; its exit status.
int run_daemon_here() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(KIV_SCENARIO_RUNNER, KIV_SCENARIO_RUNNER, "daemon", "run", "--detached", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> daemon_socket_names() {
  return {broker_socket_name(), seed_socket_name(), drive_socket_name(), tunnel_socket_name()};
}

// Each case's own home; whatever daemon of it a failed assertion left running is stopped, and
// what a failed start left beside the sockets is removed.
class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KIV_FORCE_LAUNCH_RUNG");
    ::unsetenv("KIV_LAUNCH_RUNG_MARKER");
  }
  void TearDown() override {
    std::vector<pid_t> left = daemons_of(home.path());
    for (const auto& h : extra_homes) {
      for (pid_t p : daemons_of(h)) left.push_back(p);
    }
    for (pid_t p : left) ::kill(p, SIGTERM);
    for (pid_t p : left) {
      if (!eventually([&] { return !running(p); })) ::kill(p, SIGKILL);
    }
    for (const auto& h : extra_homes) {
      ::setenv("KIV_HOME", h.c_str(), 1);
      clear_start_failure();
    }
    ::setenv("KIV_HOME", home.path().c_str(), 1);
    clear_start_failure();
  }
  // A file that any daemon started from now on leaves: its path.
  fs::path mark_starts() {
    const fs::path marker = home.path() / "launched";
    env.set("KIV_LAUNCH_RUNG_MARKER", marker.string());
    return marker;
  }
  testing::ScopedHome home;
  std::vector<fs::path> extra_homes;  // homes under `home` that a case pointed KIV_HOME at
  store::testing::ScopedEnv env;
};

TEST_F(DaemonEndToEnd, LadderStartsOneDaemonThatServesAndStopsClean) {
  const auto platform = runner_platform();

  // Four at once on a fresh home: each may start one, the home keeps one.
  diag::Capture lines;
  std::vector<std::thread> callers;
  std::vector<IoResult<void>> results(4);
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { results[i] = ensure_daemon(platform); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().text();

  const pid_t pid = std::stoi(slurp(home.path() / "daemon.pid"));
  std::vector<pid_t> launched;
  const std::regex launch_line("DAEMON_LAUNCH_VIA_BREAKAWAY: pid ([0-9]+)");
  for (const auto& l : lines.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, launch_line)) launched.push_back(std::stoi(m[1]));
  }
  ASSERT_FALSE(launched.empty());
  EXPECT_NE(std::find(launched.begin(), launched.end(), pid), launched.end());
  EXPECT_TRUE(eventually([&] { return daemons_of(home.path()) == std::vector<pid_t>{pid}; }));

  // It leads a session of its own and outlives the calls that started it.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(ping_daemon());

  ASSERT_TRUE(send_drive_clear(drive_socket_name(), "own", "sh").has_value());
  ASSERT_TRUE(send_tunnel_clear(tunnel_socket_name(), "own", "sh").has_value());
  // A peer's line break stays inside its own line.
  ASSERT_TRUE(send_drive_clear(drive_socket_name(), "x\nDAEMON_STOPPED: forged", "sh").has_value());
  EXPECT_TRUE(eventually([&] {
    const auto log = slurp(home.path() / "daemon.log");
    return log.find("DRIVE_CLEAR: own/sh\n") != std::string::npos &&
           log.find("TUNNEL_CLEAR: own/sh\n") != std::string::npos &&
           log.find("DRIVE_CLEAR: x\\x0aDAEMON_STOPPED: forged/sh\n") != std::string::npos;
  }));
  EXPECT_EQ(slurp(home.path() / "daemon.log").find("\nDAEMON_STOPPED: forged"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_FALSE(fs::exists(home.path() / "daemon.pid"));
  for (const auto& name : daemon_socket_names()) {
    EXPECT_FALSE(fs::exists(*platform::socket_path(name))) << name;
  }
  EXPECT_FALSE(ping_daemon());
}

TEST_F(DaemonEndToEnd, ShellChannelFeedsAShellInTheDaemonsBroker) {
  const auto platform = runner_platform();
  ASSERT_TRUE(ensure_daemon(platform).has_value());
  const pid_t pid = std::stoi(slurp(home.path() / "daemon.pid"));

  auto spawner = broker::Brain::connect(broker_socket_name(), 1);
  ASSERT_TRUE(spawner.has_value());
  auto session = spawner->spawn(
      proto::SpawnReq{"grep", {"."}, 24, 512, shell_address("own", "sh"), std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(session.has_value());
  const fs::path root = home.path() / "owlery";
  const fs::path dir = store::shell_dir(root, "own", "sh");
  ASSERT_TRUE(store::spool_enqueue(dir, "me", "FIRST").has_value());
  ASSERT_TRUE(store::spool_enqueue(dir, "me", "SECOND").has_value());

  EXPECT_EQ(run_shell_channel(platform, root, "own", "sh"), ChannelResult(2));
  auto pending = store::spool_pending(dir);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());

  (void)spawner->kill();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

TEST_F(DaemonEndToEnd, AStartThatFailsLeavesTheRunningDaemonsFilesAlone) {
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const fs::path pid_file = home.path() / "daemon.pid";
  const pid_t pid = std::stoi(slurp(pid_file));

  // With its pid file gone a second daemon takes the lock, then finds the names answered.
  fs::remove(pid_file);
  EXPECT_EQ(run_daemon_here(), 1);
  EXPECT_TRUE(ping_daemon());
  for (const auto& name : daemon_socket_names()) {
    EXPECT_TRUE(fs::exists(*platform::socket_path(name))) << name;
  }

  // A pid file that is not the one it locked is not its to remove when it stops.
  testing::put(pid_file, "1");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_EQ(slurp(pid_file), "1");
}

// A daemon that cannot start a thread it serves with is not up: it says why, answers nothing and
// leaves none of its files. It runs in a child of this process, where the refusal is installed.
TEST_F(DaemonEndToEnd, AServingThreadThatCannotStartFailsTheStart) {
  struct Case {
    const char* thread;
    const char* says;
  };
  const Case cases[] = {
      {"kiv-accept", "start the broker's accept thread: start a thread: "},
      {"kiv-hub-accept", "start the accept thread of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    const pid_t child = ::fork();
    if (child == 0) {
      // A daemon that goes on without the thread would wait for a stop signal for ever.
      ::alarm(static_cast<unsigned>(platform::generous(std::chrono::seconds(30)).count()));
      platform::testing::RefuseThreads refuse(c.thread);
      ::_exit(daemon_run());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto note = read_start_failure();
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find(c.says), std::string::npos) << *note;
    EXPECT_FALSE(ping_daemon());
    for (const auto& name : daemon_socket_names()) {
      EXPECT_FALSE(fs::exists(*platform::socket_path(name))) << name;
    }
    EXPECT_FALSE(fs::exists(home.path() / "daemon.pid"));
    clear_start_failure();
  }
}

// Its sessions end with it, also one whose program ignores the hang-up of its terminal, and
// what such a program left running in the background.
TEST_F(DaemonEndToEnd, StoppingEndsTheSessions) {
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const pid_t pid = std::stoi(slurp(home.path() / "daemon.pid"));
  auto brain = broker::Brain::connect(broker_socket_name(), 1);
  ASSERT_TRUE(brain.has_value());
  auto spawned = brain->spawn_session(proto::SpawnReq{
      "sh", {"-c", "trap '' HUP; sleep 1000 & echo HELPER $!; exec cat"}, 24, 80, "own", std::nullopt, {},
      std::nullopt});
  ASSERT_TRUE(spawned.has_value());
  ASSERT_TRUE(spawned->pid.has_value());
  const auto child = static_cast<pid_t>(*spawned->pid);
  std::string out;
  std::smatch m;
  const std::regex helper_line("HELPER ([0-9]+)\r?\n");
  while (!std::regex_search(out, m, helper_line)) {
    auto ev = brain->next_event();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    if (auto* o = ev->get<broker::BrainEvent::Output>()) out.append(o->data.begin(), o->data.end());
  }
  const pid_t helper = std::stoi(m[1]);
  ASSERT_TRUE(running(helper));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  EXPECT_TRUE(eventually([&] { return !running(child); }));
  EXPECT_TRUE(eventually([&] { return !running(helper); }));
  for (pid_t p : {child, helper}) {
    if (running(p)) ::kill(p, SIGKILL);
  }
}

// A program that left a helper on its terminal in a session of its own (as a daemonizing tool
// does) holds no stop: the daemon hangs the terminal up rather than wait for the helper, which
// finds its terminal closed.
TEST_F(DaemonEndToEnd, AHelperLeftOnASessionsTerminalHoldsNoStop) {
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const pid_t pid = std::stoi(slurp(home.path() / "daemon.pid"));
  platform::testing::StrayHelper stray(home.path() / "helper.pid");
  const fs::path ended = home.path() / "helper.ended";
  auto brain = broker::Brain::connect(broker_socket_name(), 1);
  ASSERT_TRUE(brain.has_value());
  // A background job's input is /dev/null unless redirected: the terminal goes in as fd 3.
  const std::string helper = "exec 3<&0; trap '' HUP; setsid sh -c 'echo $$ > \"$1\"; while read -r l; do :; done; : > \"$2\"' sh " +
                             stray.pid_file().string() + " " + ended.string() + " <&3 & wait";
  auto spawned = brain->spawn_session(proto::SpawnReq{"sh", {"-c", helper}, 24, 80, "own", std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  ASSERT_TRUE(eventually([&] { return stray.started(); }));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  const std::string log = slurp(home.path() / "daemon.log");
  EXPECT_NE(log.find("DAEMON_STOPPED"), std::string::npos) << log;
  EXPECT_EQ(log.find("BROKER_STOP"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return fs::exists(ended); })) << "the helper's terminal was not hung up";
}

// A daemon killed outright and started again numbers its sessions above the ones it gave
// before: a client that resumes an old id finds no session instead of another program's output.
TEST_F(DaemonEndToEnd, AKilledDaemonNeverGivesAnOldSessionIdAgain) {
  const proto::SpawnReq cat{"cat", {}, 24, 80, "", std::nullopt, {}, std::nullopt};
  std::vector<pid_t> children;
  auto spawn_in_new_daemon = [&]() -> std::uint64_t {
    EXPECT_TRUE(ensure_daemon(runner_platform()).has_value());
    auto brain = broker::Brain::connect(broker_socket_name(), 1);
    EXPECT_TRUE(brain.has_value());
    if (!brain) return 0;
    auto spawned = brain->spawn_session(cat);
    EXPECT_TRUE(spawned.has_value()) << spawned.error().text();
    if (!spawned) return 0;
    if (spawned->pid) children.push_back(static_cast<pid_t>(*spawned->pid));
    return spawned->session_id;
  };
  const std::uint64_t first = spawn_in_new_daemon();
  EXPECT_EQ(first, 1u);
  const pid_t pid = std::stoi(slurp(home.path() / "daemon.pid"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));

  EXPECT_GT(spawn_in_new_daemon(), first);
  auto resumer = broker::Brain::connect(broker_socket_name(), 2);
  ASSERT_TRUE(resumer.has_value());
  ASSERT_TRUE(resumer->view_from(first, 0, "resumer"));
  auto ev = resumer->next_event();
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  const auto* err = ev->get<broker::BrainEvent::Error>();
  ASSERT_NE(err, nullptr) << ev->kind();
  EXPECT_EQ(err->message, fmt::format("no such session {}", first));
  for (pid_t p : children) ::kill(p, SIGKILL);
}

// Nothing of a session outlives the stop: not what a finished program left in its group (that
// ends with the program already), nor the children of spawns still under way when the stop
// comes. A translation binary that never reads holds a spawn between its child's fork and its
// entry: the spawn would wait, up to the commit deadline, to hand it an init record larger than
// the pipe takes, and the stop ends that wait.
TEST_F(DaemonEndToEnd, NothingOfASessionOutlivesTheStop) {
  // Far longer than the stop waits for spawns under way: only ending the wait ends them in time.
  env.set("KIV_INJECT_COMMIT_DEADLINE_MS", "600000");
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const pid_t pid = std::stoi(slurp(home.path() / "daemon.pid"));
  std::vector<pid_t> left_behind;
  auto cleanup = [&] {
    for (pid_t p : left_behind) {
      if (running(p)) ::kill(p, SIGKILL);
    }
  };

  auto brain = broker::Brain::connect(broker_socket_name(), 1);
  ASSERT_TRUE(brain.has_value());
  auto finished = brain->spawn_session(proto::SpawnReq{
      "sh", {"-c", "trap '' HUP; sleep 1000 & echo HELPER $!; exit 0"}, 24, 80, "", std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(finished.has_value()) << finished.error().text();
  std::string out;
  bool exited = false;
  while (!exited) {
    auto ev = brain->next_event();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    if (auto* o = ev->get<broker::BrainEvent::Output>()) out.append(o->data.begin(), o->data.end());
    exited = ev->get<broker::BrainEvent::Exit>() != nullptr;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("HELPER ([0-9]+)"))) << out;
  const pid_t helper = std::stoi(m[1]);
  left_behind.push_back(helper);
  EXPECT_TRUE(eventually([&] { return !running(helper); })) << "the helper outlived its session";

  const fs::path translator = home.path() / "deaf-translator";
  testing::put(translator, "#!/bin/sh\nexec sleep 1002\n");
  fs::permissions(translator, fs::perms::owner_all);
  const std::string endpoint = "held/" + std::string(256 * 1024, 'x');
  constexpr int kSpawns = 4;
  std::vector<std::thread> spawners;
  std::vector<IoResult<proto::Spawned>> answers(kSpawns, std::unexpected(IoError{IoErrorKind::Other, "none"}));
  for (int i = 0; i < kSpawns; ++i) {
    spawners.emplace_back([&, i] {
      auto b = broker::Brain::connect(broker_socket_name(), 1);
      if (!b) return;
      answers[i] = b->spawn_session(proto::SpawnReq{"sh", {"-c", "trap '' HUP; exec sleep 1001"}, 24, 80, endpoint,
                                                    std::nullopt, {}, translator.string()});
    });
  }
  const std::string program = std::string("sleep") + '\0' + "1001" + '\0';
  const std::string translation = std::string("sleep") + '\0' + "1002" + '\0';
  const bool under_way = eventually(
      [&] {
        return children_running(pid, program).size() == kSpawns && children_running(pid, translation).size() == kSpawns;
      },
      platform::generous(std::chrono::seconds(8)));
  for (const auto& argv : {program, translation}) {
    for (pid_t p : children_running(pid, argv)) left_behind.push_back(p);
  }
  if (!under_way) cleanup();
  ASSERT_TRUE(under_way);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (auto& t : spawners) t.join();
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
  for (const auto& a : answers) EXPECT_FALSE(a.has_value()) << "a spawn entered after the stop";
  EXPECT_TRUE(eventually([&] { return std::none_of(left_behind.begin(), left_behind.end(), running); }));
  for (pid_t p : left_behind) EXPECT_FALSE(running(p)) << "pid " << p << " outlived the stop";
  cleanup();
}

// A daemon that cannot start says why to the callers waiting on it, not only to its own
// standard error (which a detached start sends nowhere): here its home cannot even be made.
// Each of several callers at once reads it; the next start clears it before it spawns, so a
// start that then succeeds does not take it for its own.
TEST_F(DaemonEndToEnd, AStartThatFailsSaysWhyToEveryCaller) {
  testing::put(home.path() / "file", "");
  const fs::path unusable = home.path() / "file" / "home";
  extra_homes.push_back(unusable);
  ::setenv("KIV_HOME", unusable.c_str(), 1);
  const auto platform = runner_platform();
  std::vector<IoResult<void>> results(4);
  std::vector<std::thread> callers;
  for (auto& r : results) callers.emplace_back([&] { r = ensure_daemon(platform); });
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(kDaemonStartFailed)) << r.error().text();
    EXPECT_NE(r.error().text().find("daemon.pid"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(fs::exists(*platform::socket_path(start_failure_name())));

  // Each caller started a daemon of its own; one still failing would leave its note after the
  // next start cleared it.
  EXPECT_TRUE(eventually([&] { return daemons_of(unusable).empty(); }));
  fs::remove(home.path() / "file");
  const auto started = ensure_daemon(platform);
  EXPECT_TRUE(started.has_value()) << started.error().text();
}

// Idle connections on the seed socket, as many as it serves at once, hold no slot for long: a
// client ensuring the daemon meanwhile still finds it within the start window.
TEST_F(DaemonEndToEnd, IdleSeedConnectionsDoNotLockClientsOut) {
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  std::vector<proto::transport::Connection> idle;
  for (int i = 0; i < 32; ++i) {
    auto c = open_seed_channel(seed_socket_name());
    ASSERT_TRUE(c.has_value()) << c.error().text();
    idle.push_back(std::move(*c));
  }
  EXPECT_TRUE(ensure_daemon(runner_platform()).has_value());
}

// Clients that keep pinging the seed socket, more than it serves at once, hold no slot between
// their pings: a client ensuring the daemon meanwhile finds it at its first probe and starts
// nothing.
TEST_F(DaemonEndToEnd, PingingSeedConnectionsDoNotLockClientsOut) {
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const fs::path marker = mark_starts();
  constexpr int kPingers = 40;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int first_rounds = 0;
  std::vector<std::thread> pingers;
  for (int i = 0; i < kPingers; ++i) {
    pingers.emplace_back([&, i] {
      std::optional<proto::transport::Connection> conn;
      for (int round = 0;; ++round) {
        if (!conn) {
          if (auto c = open_seed_channel(seed_socket_name())) conn.emplace(std::move(*c));
        }
        bool answered = false;
        // A slow answer is waited for: a pinger that gave up would dial again, and a storm of
        // new connections on a loaded machine is not what this test is about.
        if (conn && conn->set_read_bound(platform::generous(std::chrono::seconds(5))) &&
            proto::codec::write_frame(*conn, proto::Envelope::make("ping", nullptr))) {
          auto f = proto::codec::read_frame(*conn);
          answered = f && f->kind == "pong";
        }
        if (!answered) conn.reset();  // closed by the daemon: dial again next time
        std::unique_lock lk(mu);
        if (round == 0 && ++first_rounds == kPingers) cv.notify_all();
        // Once a second, spread over the second so that they do not all come at once.
        if (cv.wait_for(lk, std::chrono::milliseconds(1000 + 10 * i), [&] { return stop; })) return;
      }
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, platform::generous(std::chrono::seconds(20)), [&] { return first_rounds == kPingers; }));
  }
  EXPECT_TRUE(ensure_daemon(patient_platform()).has_value());
  EXPECT_FALSE(fs::exists(marker)) << "a daemon was started: the first probe found no slot";
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : pingers) t.join();
}

// Idle clients that dial again the moment they are closed, as many as the seed socket serves at
// once: each place they hold goes to a newcomer, so a client ensuring the daemon meanwhile finds
// it at its first probe and starts nothing, time after time.
TEST_F(DaemonEndToEnd, ReconnectingIdleSeedClientsDoNotLockClientsOut) {
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const fs::path marker = mark_starts();
  constexpr int kHolders = 32;
  std::atomic<bool> stop{false};
  std::atomic<int> holding{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.emplace_back([&] {
      std::optional<proto::transport::Connection> conn;
      bool counted = false;
      while (!stop.load()) {
        if (!conn) {
          auto c = open_seed_channel(seed_socket_name());
          if (!c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          conn.emplace(std::move(*c));
          // Short, so that the stop is seen; a read that runs out keeps the connection.
          (void)conn->set_read_bound(std::chrono::milliseconds(50));
          if (!std::exchange(counted, true)) ++holding;
        }
        std::uint8_t byte = 0;
        auto r = conn->read({&byte, 1});
        if (!r && (r.error().kind == IoErrorKind::WouldBlock || r.error().kind == IoErrorKind::TimedOut)) continue;
        if (!r || *r == 0) conn.reset();  // closed by the daemon: dial again at once
      }
    });
  }
  EXPECT_TRUE(eventually([&] { return holding.load() == kHolders; }, platform::generous(std::chrono::seconds(20))));
  for (int round = 0; round < 3 && !fs::exists(marker); ++round) {
    const auto r = ensure_daemon(patient_platform());
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
  EXPECT_FALSE(fs::exists(marker)) << "a daemon was started: the first probe found no place";
  stop = true;
  for (auto& t : holders) t.join();
}

// A home it has to make is private, as the store makes it.
TEST_F(DaemonEndToEnd, AHomeItMakesIsPrivate) {
  const fs::path fresh = home.path() / "fresh";
  extra_homes.push_back(fresh);
  ::setenv("KIV_HOME", fresh.c_str(), 1);
  ASSERT_TRUE(ensure_daemon(runner_platform()).has_value());
  const pid_t pid = std::stoi(slurp(fresh / "daemon.pid"));
  EXPECT_EQ(fs::status(fresh).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

}  // namespace
}  // namespace kiv::services
