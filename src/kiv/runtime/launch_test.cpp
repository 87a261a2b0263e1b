/*
 * Runs real shell commands through AdapterRuntime and checks what the caller gets back and which
 * processes remain. The roles are TOML snippets that runtime_of parses into a runtime; they talk
 * back through captured streams, exit codes and files in a LaunchDir. What the launch calls do not
 * report, such as whether a child was reaped or a grandchild killed, is read from /proc by
 * proc_state and polled by gone_within. Limits that should never be hit go through
 * platform::generous, while limits meant to expire are plain durations.
 */
#include "kiv/runtime/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/refuse_threads_test.hpp"

namespace kiv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Scratch directory of one test, removed with its contents when the test's scope ends. Declare it
// before anything that uses its files, so that it is destroyed last.
struct LaunchDir {
  fs::path path;
  LaunchDir() {
    std::string t = (fs::temp_directory_path() / "kiv-runtime-XXXXXX").string();
    // mkdtemp overwrites the six X's inside `t` itself and returns a pointer into it, so `t` has
    // to be a writable string and `path` takes its copy before `t` goes away.
    path = ::mkdtemp(t.data());
  }
  ~LaunchDir() {
    // With an error_code a failed removal is reported in `ec`, not thrown; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The whole file as bytes. A file that cannot be opened reads as the empty string, which the
// thread-refusal test uses to tell that the child never wrote its pid.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char proc_state(std::uint32_t pid) {
  // Read with plain calls: the process may vanish mid-read, which is an answer, not a fault.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Only the state letter near the start is needed, so it does not matter when the buffer cuts off
  // the later fields.
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string stat(buf, static_cast<std::size_t>(n));
  // The command name stands in parentheses and may itself contain a ')' or blanks, so the search
  // goes from the end. In "42 (sh) S 1" the last ')' is at index 6 and the state at index 8.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Waits, with a deadline, until the process is gone (a zombie counts as not gone).
bool gone_within(std::uint32_t pid, seconds limit) {
  const auto deadline = steady_clock::now() + limit;
  // The state is looked at before the clock, so even a limit of zero gets one check. Because a
  // zombie still has a state letter, true means that some parent has waited for the process.
  while (proc_state(pid) != 0) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A harness manifest whose roles are given as TOML lines.
AdapterRuntime runtime_of(const std::string& roles) {
  auto m = manifest::Manifest::parse(
      "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n" + roles);
  EXPECT_TRUE(m) << m.error().text();
  return AdapterRuntime(std::move(*m));
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Directory `a` holds both names, so the plain file must win over the .exe; in `b` the plain name
// is a directory, so the .exe is taken; `c` has nothing usable and the text comes back as given.
TEST(ResolveRoleProgram, FileThenExeThenThePlainName) {
  LaunchDir t;
  fs::create_directories(t.path / "a");
  fs::create_directories(t.path / "b" / "tool");  // a directory tool never counts
  fs::create_directories(t.path / "c" / "tool");
  std::ofstream(t.path / "a" / "tool") << "";
  std::ofstream(t.path / "a" / "tool.exe") << "";
  std::ofstream(t.path / "b" / "tool.exe") << "";
  // Bait for the "tool.cmd" case: were ".exe" tried after an existing extension, this file would
  // be found.
  std::ofstream(t.path / "b" / "tool.cmd.exe") << "";
  struct Case {
    const char* dir;
    const char* program;
    fs::path want;
  };
  const Case cases[] = {
      {"a", "tool", t.path / "a" / "tool"},
      {"b", "tool", t.path / "b" / "tool.exe"},
      {"b", "tool.cmd", "tool.cmd"},  // has an extension: never given ".exe"
      {"c", "tool", "tool"},
      {"a", "/bin/sh", "/bin/sh"},  // an absolute program replaces the directory
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_role_program(c.program, t.path / c.dir), c.want) << c.dir << " " << c.program;
}

TEST(RoleLaunch, CommandsAndTheirFailures) {
  LaunchDir t;
  ::setenv("KIV_RT_GUARD", "0", 1);
  ::setenv("KIV_RT_GONE", "here", 1);
  // The guard variable is both removed and set, which pins the order: removal first, then "1". The
  // other way round the first echoed line would be empty. The test's own environment holds "0" and
  // "here", so neither value may show up in the output.
  auto rt = runtime_of(
      "[session.self]\ncommand = 'sh -c \"echo $KIV_RT_GUARD; printenv KIV_RT_GONE || echo unset; pwd -P\"'\n"
      "cwd = '{dir}'\nrecursion_guard_env = 'KIV_RT_GUARD'\nenv_remove = ['KIV_RT_GUARD', 'KIV_RT_GONE']\n"
      "[session.resume]\ncommand = 'true'\ncwd = '{nope}/x'\n"
      "[session.signoff]\ncommand = '   '\n"
      "[session.echo_commune]\ncommand = '\"\"'\n");
  const SubstitutionMap map = {{"dir", t.path.string()}};

  auto out = rt.run_role_bounded_no_input("self", map, platform::generous(seconds(30)));
  ASSERT_TRUE(out) << out.error().text();
  // `pwd -P` prints the path with symlinks resolved, so the expected path goes through canonical
  // as well; otherwise a symlinked temp directory would fail the test.
  EXPECT_EQ(text_of(out->stdout_bytes), "1\nunset\n" + fs::canonical(t.path).string() + "\n");
  EXPECT_EQ(out->code, 0);

  // The first star unwraps the result, the second follows the pointer, which leads into the
  // manifest held by `rt`; `rt` must therefore outlive it.
  auto cmd = build_role_command(rt, **session::role(rt.manifest(), "self"), map);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->creation_flags, kCreateNoWindow);
  EXPECT_EQ(cmd->program, "sh");

  struct Case {
    const char* role;
    std::string want;
  };
  // A blank template yields no words at all and fails before any process is started, while a
  // quoted empty string yields one empty word, which is then tried as a program and gets the
  // system's own error. "Self" against the declared "self" shows that role names are
  // case-sensitive.
  const Case cases[] = {
      {"resume", "no value for substitution key {nope} in command: {nope}/x"},
      {"signoff", "command template produced an empty command"},
      {"echo_commune", "failed to spawn session: No such file or directory (os error 2)"},
      {"notif", "manifest declares no [session.notif] role"},
      {"Self", "manifest declares no [session.Self] role"},
  };
  // Launching and bounded running must fail with the same text, so each case goes through both.
  for (const auto& c : cases) {
    auto launched = rt.launch_role(c.role, map);
    ASSERT_FALSE(launched) << c.role;
    EXPECT_EQ(launched.error().text(), c.want);
    auto bounded = rt.run_role_bounded_no_input(c.role, map, seconds(5));
    ASSERT_FALSE(bounded) << c.role;
    EXPECT_EQ(bounded.error().text(), c.want);
  }
  ::unsetenv("KIV_RT_GUARD");
  ::unsetenv("KIV_RT_GONE");
}

TEST(RoleLaunch, SpawnedReadsEndOfInputAndLaunchedLeavesNoZombie) {
  LaunchDir t;
  auto rt = runtime_of("[session.self]\ncommand = 'sh -c \"cat; echo eof > {out}\"'\n");
  const SubstitutionMap map = {{"out", (t.path / "out").string()}};
  auto spawned = rt.spawn_role("self", map);
  ASSERT_TRUE(spawned) << spawned.error().text();
  // `cat` ends only at end of input; if the role's input were left open, this wait would never
  // return.
  EXPECT_EQ(spawned->child().wait(), 0u);  // cat saw end of input at once
  EXPECT_EQ(slurp(t.path / "out"), "eof\n");

  auto pid = rt.launch_role("self", map);
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_TRUE(gone_within(*pid, platform::generous(seconds(10)))) << "state " << proc_state(*pid);

  // A dropped spawned role runs on and is reaped when it ends.
  auto kept = runtime_of("[session.self]\ncommand = 'sh -c \"read x < {fifo}\"'\n");
  // Opening a FIFO for reading blocks until someone opens it for writing, so the shell stays alive
  // for exactly as long as the test wants.
  const auto fifo = t.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::uint32_t dropped_pid = 0;
  {
    auto s = kept.spawn_role("self", {{"fifo", fifo.string()}});
    ASSERT_TRUE(s) << s.error().text();
    dropped_pid = s->pid();
  }
  // The handle is already destroyed here, and nobody has written to the FIFO yet, so the child
  // must still be running.
  const char running = proc_state(dropped_pid);
  EXPECT_TRUE(running != 0 && running != 'Z') << running;
  // This open waits in turn for the shell to open its end, so no other synchronisation with the
  // child's start is needed. The line then lets `read` finish and the shell exit.
  std::ofstream(fifo) << "go\n";
  EXPECT_TRUE(gone_within(dropped_pid, platform::generous(seconds(10)))) << "state " << proc_state(dropped_pid);
}

TEST(BoundedRun, ReturnsBothStreamsWithInputAndTheExitCode) {
  // Each stream gets 1 MiB, far more than a pipe holds, and standard error starts only after the
  // zeros on standard output. A reader that drained one stream to its end before touching the
  // other would leave the child blocked.
  auto rt = runtime_of(
      "[session.self]\ncommand = 'sh -c \"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; cat; exit 7\"'\n");
  auto out = rt.run_role_bounded("self", {}, platform::generous(seconds(60)), std::string("input\n"));
  ASSERT_TRUE(out) << out.error().text();
  // 1048576 zeros and then the 6 bytes of "input\n" that `cat` copies after them.
  EXPECT_EQ(out->stdout_bytes.size(), (1u << 20) + 6);
  EXPECT_EQ(text_of(out->stdout_bytes).substr(1u << 20), "input\n");  // then end of input
  EXPECT_EQ(out->stderr_bytes.size(), 1u << 20);
  EXPECT_FALSE(out->stdout_cut || out->stderr_cut);
  EXPECT_EQ(out->code, 7);
}

// A pipe holds 64 KiB: input above that leaves the writer blocked when the role stops reading,
// and the role's going then ends a write that moved part of its bytes. None of it may reach
// the caller as a signal.
TEST(BoundedRun, InputTheRoleLeavesUnreadNeverKillsTheCaller) {
  struct Case {
    const char* role;
    std::size_t input;
    std::int32_t code;
  };
  // Three ways to treat the input: `self` reads all of it, `resume` never reads and exits after
  // half a second, `signoff` closes its input at once and lives on for a while.
  auto rt = runtime_of(
      "[session.self]\ncommand = 'sh -c \"cat > /dev/null; exit 3\"'\n"
      "[session.resume]\ncommand = 'sh -c \"sleep 0.5; exit 4\"'\n"
      "[session.signoff]\ncommand = 'sh -c \"exec 0<&-; sleep 0.5; exit 5\"'\n");
  // 1000 bytes fit into the pipe, so the write can complete without a reader; 1 MiB cannot. In
  // each case the role's own exit code must come back.
  const Case cases[] = {
      {"self", 1000, 3},   {"self", 1u << 20, 3},   {"resume", 1000, 4},
      {"resume", 1u << 20, 4}, {"signoff", 1000, 5}, {"signoff", 1u << 20, 5},
  };
  for (const auto& c : cases) {
    auto out = rt.run_role_bounded(c.role, {}, platform::generous(seconds(60)), std::string(c.input, 'x'));
    ASSERT_TRUE(out) << c.role << " " << c.input << ": " << out.error().text();
    EXPECT_EQ(out->code, c.code) << c.role << " " << c.input;
  }
}

TEST(BoundedRun, AStreamCutAtTheBoundSaysSo) {
  // Standard output gets 67108865 bytes, one above the bound, and standard error exactly 67108864.
  // The sizes returned are equal, so only the cut flags tell the two apart.
  auto rt = runtime_of("[session.self]\ncommand = 'sh -c \"head -c " + std::to_string(kMaxCapturedBytes + 1) +
                       " /dev/zero; head -c " + std::to_string(kMaxCapturedBytes) + " /dev/zero >&2\"'\n");
  auto out = rt.run_role_bounded_no_input("self", {}, platform::generous(seconds(120)));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_bytes.size(), kMaxCapturedBytes);
  EXPECT_TRUE(out->stdout_cut);
  EXPECT_EQ(out->stderr_bytes.size(), kMaxCapturedBytes);  // exactly the bound: all of it
  EXPECT_FALSE(out->stderr_cut);
}

// A run whose output or input no thread can carry fails and ends its child, rather than answer
// as if the role had printed nothing or been given nothing.
TEST(BoundedRun, AThreadThatCannotStartFailsTheRun) {
  struct Case {
    const char* thread;
    std::optional<std::string> input;
    std::string says;
  };
  const Case cases[] = {
      {"kiv-drain", std::nullopt, "read the role's output"},
      {"kiv-feed", std::string("input\n"), "give the role its input"},
  };
  LaunchDir t;
  const auto pid = t.path / "pid";
  // `exec` lets the sleep take over the shell's pid, so the pid written to the file is that of the
  // process that must die. Its 600 seconds make sure it does not simply finish by itself.
  auto rt = runtime_of("[session.self]\ncommand = 'sh -c \"echo $$ > {pid}; echo out; exec sleep 600\"'\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    // Without this the second case could read the pid left by the first and check the wrong
    // process.
    fs::remove(pid);
    // Lives to the end of the loop body, so it covers the whole run and is gone before the next
    // case sets up its own.
    platform::testing::RefuseThreads refuse(c.thread);
    auto r = rt.run_role_bounded("self", {{"pid", pid.string()}}, platform::generous(seconds(60)), c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("failed to spawn session: cannot {}: start a thread: Resource "
                                            "temporarily unavailable (os error 11)", c.says));
    // The child may have been ended before it got as far as to say who it is.
    if (const std::string said = slurp(pid); !said.empty()) {
      EXPECT_TRUE(gone_within(static_cast<std::uint32_t>(std::stoul(said)), platform::generous(seconds(10))));
    }
  }
}

TEST(BoundedRun, TheLimitBoundsTheWholeCall) {
  LaunchDir t;
  const auto bg = t.path / "bg";
  // `resume` leaves a background sleep beside a running child; `signoff` leaves one beside a child
  // that has already exited. Both write the sleep's pid to {bg}, as the caller never learns it
  // otherwise.
  auto rt = runtime_of(
      "[session.self]\ncommand = 'sleep 600'\n"
      "[session.resume]\ncommand = 'sh -c \"sleep 600 & echo $! > {bg}; exec sleep 600\"'\n"
      "[session.signoff]\ncommand = 'sh -c \"sleep 600 & echo $! > {bg}; echo hi\"'\n");
  const SubstitutionMap map = {{"bg", bg.string()}};

  auto start = steady_clock::now();
  auto r = rt.run_role_bounded_no_input("self", map, seconds(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bounded invocation timed out after 2s (killed): sleep 600");
  EXPECT_LT(steady_clock::now() - start, seconds(2) + platform::generous(seconds(1)));

  // The child's own children go with it.
  r = rt.run_role_bounded_no_input("resume", map, milliseconds(500));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RuntimeError::Timeout>(r.error().error));
  const auto left = static_cast<std::uint32_t>(std::stoul(slurp(bg)));
  EXPECT_TRUE(gone_within(left, platform::generous(seconds(10))));

  // The child ended at once, but its sleep holds the pipes: at the limit the output so far,
  // and the sleep is killed.
  fs::remove(bg);
  // The background sleep inherited the output pipes, so they do not end when the shell does and
  // the run lasts until its limit. As the child itself has exited, that is a success with code 0,
  // not a Timeout.
  start = steady_clock::now();
  r = rt.run_role_bounded_no_input("signoff", map, seconds(1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(steady_clock::now() - start, seconds(1) + platform::generous(seconds(2)));
  EXPECT_EQ(text_of(r->stdout_bytes), "hi\n");
  EXPECT_EQ(r->code, 0);
  const auto sleeper = static_cast<std::uint32_t>(std::stoul(slurp(bg)));
  EXPECT_TRUE(gone_within(sleeper, platform::generous(seconds(10))));
}

TEST(BoundedRun, ANotifRoleFromAManifestFile) {
  LaunchDir t;
  const auto file = t.path / "manifest.toml";
  // No shell takes part: the template starts printf directly, so the '|' characters are plain text
  // of its format.
  std::ofstream(file) << "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
                         "[shell]\nspawn = \"s\"\n"
                         "[session.notif]\ncommand = 'printf %s|%s|%s|%s {notif_id} {notif_from} {notif_subnet} {notif_body}'\n";
  auto m = manifest::Manifest::parse(slurp(file));
  ASSERT_TRUE(m) << m.error().text();
  AdapterRuntime rt(manifest::Manifest::clone(*m));
  // The body has blanks and quotes although {notif_body} is unquoted in the template. It must
  // arrive as one argument, so values are filled in after the template has been split into words;
  // split later, printf would get extra arguments and repeat its format.
  const SubstitutionMap map = {
      {"notif_id", "n-1"}, {"notif_from", "alice"}, {"notif_subnet", "home"}, {"notif_body", "tea is \"ready\" now"}};
  auto out = rt.run_role_bounded_no_input("notif", map, platform::generous(seconds(30)));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(text_of(out->stdout_bytes), "n-1|alice|home|tea is \"ready\" now");
  EXPECT_EQ(out->code, 0);
}

}  // namespace
}  // namespace kiv::runtime
