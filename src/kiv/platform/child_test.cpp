/*
 * Starts real programs (cat, sleep, sh) and checks what comes back through their pipes, their exit
 * codes, and what a start leaves behind in the caller. run_to_end folds a child's output and exit
 * code, or its start error, into one string, so table cases and threads compare a single value.
 * proc_state and ends_within watch a process from outside through /proc, which works without
 * reaping it and for processes that are not our children. Order matters throughout: a child's
 * input is closed before its output is read to the end, and output is drained before the wait.
 */
#include "kiv/platform/child.hpp"
#include "kiv/platform/bounds_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "kiv/platform/bytes_test.hpp"

namespace kiv::platform {
namespace {

using kiv::platform::testing::bytes;

// Resolves symbolic links, because the child's `pwd -P` prints the physical path and the temporary
// directory may be reached through a link. The path must exist, or canonical throws.
std::string fs_real(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Blocks until the last write end of the pipe is closed. A read error ends the loop just as end of
// file does, so a failure shows up as text that is too short.
std::string read_all(PipeReader& r) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = r.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(PipedChild, EchoesThroughItsPipesAndEndsAtEndOfInput) {
  auto c = spawn_piped("cat");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_GT(c->process.pid(), 0u);
  // Six bytes fit in the pipe's buffer, so the write cannot block although nobody has read cat's
  // output yet.
  ASSERT_TRUE(c->stdin_pipe.write_all(bytes("hello\n")));
  { PipeWriter close_it = std::move(c->stdin_pipe); }
  // Returns only because the block above closed our write end: cat would otherwise wait for more
  // input and keep its own output open.
  EXPECT_EQ(read_all(c->stdout_pipe), "hello\n");
  auto code = c->process.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  // Reaped: both queries keep answering the same code.
  auto again = c->process.try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::optional<std::uint32_t>(0));
}

TEST(PipedChild, MissingProgramIsAnIoError) {
  auto c = spawn_piped("/nonexistent/kiv-no-such-program");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoErrorKind::NotFound);
  // The text has no context in front, unlike a working directory failure, which says what could
  // not be entered.
  EXPECT_EQ(c.error().text(), "No such file or directory (os error 2)");
}

TEST(PipedChild, RunningChildIsKilledAndAWriteToItIsBrokenPipe) {
  auto c = spawn_piped("sleep", {"60"});
  ASSERT_TRUE(c) << c.error().text();
  // Two layers: the outer result says whether the query worked, the inner optional is empty while
  // the child still runs.
  auto running = c->process.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(c->process.kill());
  // The wait also ensures that the child's read end of stdin is closed. The kill alone takes
  // effect asynchronously, so the write below could still land in the pipe.
  auto code = c->process.wait();
  ASSERT_TRUE(code);
  // A death by signal is reported as 128 plus the signal number: SIGKILL is 9, which gives 137.
  EXPECT_EQ(*code, 128u + 9u);
  // No reader is left: the write fails instead of killing this process with SIGPIPE.
  auto w = c->stdin_pipe.write_all(bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char proc_state(pid_t pid) {
  // Read with plain calls: the process may vanish mid-read, which is an answer, not a fault.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A process reaped between the open and the read has nothing to report, which counts as gone.
  if (n <= 0) return 0;
  const std::string stat(buf, static_cast<std::size_t>(n));
  // The program name may itself contain spaces or parentheses, so the last ')' is the one that
  // ends it. In "42 (cat) S 1" it is at index 7 and the state letter at index 9.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// Polls (with a deadline) until `pid` is gone or only a zombie of someone else's.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const char st = proc_state(pid);
    if (st == 0 || st == 'Z' || st == 'X') return true;
    std::this_thread::yield();
  }
  // The state is looked at only before the deadline, so a limit of zero gives false even for a
  // process that is already gone.
  return false;
}

// A child that prints "hi" and exits with 0 gives "hi\n[0]", a failed start gives "error: ..." and
// a failed wait ends in "[?]".
std::string run_to_end(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& o) {
  auto c = spawn_child(program, args, o);
  if (!c) return "error: " + c.error().text();
  // Drained before the wait: a child that fills the pipe would block on its write and never exit.
  std::string out = c->stdout_pipe ? read_all(*c->stdout_pipe) : "";
  auto code = c->process.wait();
  return out + (code ? fmt::format("[{}]", *code) : "[?]");
}

TEST(SpawnChild, EnvironmentWorkingDirectoryAndStreams) {
  ::setenv("KIV_CHILD_T1", "caller", 1);
  ::setenv("KIV_CHILD_T2", "caller", 1);
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/kiv-child-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // for sh -c
    SpawnOptions options;
    std::string want;
  };
  SpawnOptions env;
  env.stdout_mode = Stdio::Piped;
  // KIV_CHILD_T1 is both removed and set, and the set value must win. The script's ${NAME-unset}
  // prints "unset" only for a variable that does not exist, so an empty value would not pass for a
  // removed one.
  env.env_remove = {"KIV_CHILD_T1", "KIV_CHILD_T2"};
  env.env_set = {{"KIV_CHILD_T1", "1"}};
  SpawnOptions cwd;
  cwd.stdout_mode = Stdio::Piped;
  cwd.cwd = dir;
  SpawnOptions null_in;
  null_in.stdin_mode = Stdio::Null;
  null_in.stdout_mode = Stdio::Piped;
  SpawnOptions err_piped_only;  // stdout to the null device; nothing reaches our pipe
  err_piped_only.stdout_mode = Stdio::Null;
  err_piped_only.stderr_mode = Stdio::Piped;
  // The script compares the shell's process group with its own pid. If they differ, it prints
  // nothing and the result is "[1]".
  SpawnOptions group;
  group.stdout_mode = Stdio::Piped;
  group.own_process_group = true;
  const Case cases[] = {
      {"removed, then set", {"-c", "echo ${KIV_CHILD_T1-unset} ${KIV_CHILD_T2-unset}"}, env, "1 unset\n[0]"},
      {"working directory", {"-c", "pwd -P"}, cwd, fs_real(dir) + "\n[0]"},
      {"null stdin is end of input", {"-c", "cat; echo done"}, null_in, "done\n[0]"},
      {"own process group", {"-c", "[ $(ps -o pgid= $$) -eq $$ ] && echo leads"}, group, "leads\n[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_to_end("sh", c.args, c.options), c.want) << c.what;

  auto e = spawn_child("sh", {"-c", "echo out; echo err >&2; exit 3"}, err_piped_only);
  ASSERT_TRUE(e) << e.error().text();
  // Only a piped stream hands back a pipe, so the "out" line is lost in the null device and stderr
  // carries "err" alone.
  EXPECT_FALSE(e->stdout_pipe);
  EXPECT_EQ(read_all(*e->stderr_pipe), "err\n");
  EXPECT_EQ(e->process.wait(), 3u);

  // The script is valid and sh was started above, so NotFound here points at the working
  // directory.
  SpawnOptions missing;
  missing.cwd = dir + "/missing";
  auto m = spawn_child("sh", {"-c", "true"}, missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, IoErrorKind::NotFound);
  ::rmdir(dir.c_str());
  ::unsetenv("KIV_CHILD_T1");
  ::unsetenv("KIV_CHILD_T2");
}

// Children share our memory until they exec: many started at once from several threads, some
// failing at their setup or at exec, each gets its own result, and the caller's signal handling
// (a handler, an ignored signal, a thread's mask) is as it was.
std::atomic<int> usr1_seen{0};
// Counts deliveries, so the test can show that the handler still runs and not merely that its
// address is still installed. An atomic add is all it does, as it may interrupt any code.
void on_usr1(int) { usr1_seen.fetch_add(1); }

TEST(SpawnChild, ConcurrentStartsLeaveTheCallerAsItWas) {
  struct sigaction handler {}, old_usr1 {}, old_pipe {};
  handler.sa_handler = on_usr1;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // Blocked before the threads start, because a new thread inherits the mask of the one that
  // creates it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);

  // 72 starts in all, 24 of each of the three kinds below.
  constexpr int kThreads = 6, kEach = 12;
  // Each thread appends only to its own slot, so no lock is needed; the slots are read after the
  // joins.
  std::vector<std::string> wrong[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        // Unique to each start, so output or an error delivered to the wrong caller shows up as a
        // mismatch.
        const std::string tag = fmt::format("{}-{}", t, i);
        SpawnOptions o;
        o.stdout_mode = Stdio::Piped;
        std::string got, want;
        switch (i % 3) {
          case 0:
            want = tag + "\n[0]";
            got = run_to_end("sh", {"-c", "echo " + tag}, o);
            break;
          case 1:
            o.cwd = "/nonexistent/" + tag;
            want = "error: cannot enter the working directory: No such file or directory (os error 2)";
            got = run_to_end("sh", {"-c", "true"}, o);
            break;
          default:
            want = "error: No such file or directory (os error 2)";
            got = run_to_end("/nonexistent/kiv-" + tag, {}, o);
            break;
        }
        if (got != want) wrong[t].push_back(fmt::format("{}: {:?}", tag, got));
      }
      // The starting thread's mask (inherited: SIGUSR2 blocked) is back as it was.
      sigset_t mask;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      // SIGUSR1 must be unblocked as well: start_exec blocks every signal for a while, and a mask
      // left that way would still pass the SIGUSR2 check.
      if (sigismember(&mask, SIGUSR2) != 1 || sigismember(&mask, SIGUSR1) != 0) wrong[t].push_back("signal mask");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& w : wrong) EXPECT_TRUE(w.empty()) << fmt::format("{}", fmt::join(w, ", "));

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &on_usr1);
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  const int seen = usr1_seen.load();
  // raise returns only after the handler has run in this thread, so the count can be compared at
  // once.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(usr1_seen.load(), seen + 1);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
}

// A released child runs on, and once it ends nothing is left of it: no zombie.
TEST(SpawnChild, ReleasedChildRunsOnAndIsReaped) {
  SpawnOptions o;
  o.stdin_mode = Stdio::Piped;
  auto c = spawn_child("cat", {}, o);
  ASSERT_TRUE(c) << c.error().text();
  const auto pid = static_cast<pid_t>(c->process.pid());
  // Has to come before the drop, since ChildState's destructor kills and reaps a child that has
  // not been waited for.
  c->process.release();
  { ChildProcess dropped = std::move(c->process); }
  // cat cannot have ended by itself yet: its input pipe is still open on our side.
  const char running = proc_state(pid);
  EXPECT_TRUE(running != 0 && running != 'Z') << running;  // still running after the drop
  c->stdin_pipe.reset();          // end of input: cat ends
  // Waits for the /proc entry to disappear, not just for the state 'Z', because only a reaped
  // process has no entry.
  const auto deadline = std::chrono::steady_clock::now() + generous(std::chrono::seconds(10));
  while (proc_state(pid) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(proc_state(pid), 0) << "left as a zombie";
}

// The group goes as a whole; an ended leader stays unreaped until waited for.
TEST(SpawnChild, KillGroupEndsTheLeaderAndItsChildren) {
  SpawnOptions o;
  o.stdout_mode = Stdio::Piped;
  o.own_process_group = true;
  // The shell prints the background sleep's pid, then exec turns the shell itself into the second
  // sleep. The leader keeps its pid, and both processes are in its group.
  auto c = spawn_child("sh", {"-c", "sleep 600 & echo $!; exec sleep 600"}, o);
  ASSERT_TRUE(c) << c.error().text();
  std::string line;
  // Read byte by byte up to the line feed: both sleeps hold the write end, so reading to the end
  // of file would block until they are gone.
  std::uint8_t b;
  while (c->stdout_pipe->read({&b, 1}).value_or(0) == 1 && b != '\n') line += static_cast<char>(b);
  const pid_t background = std::stoi(line);
  EXPECT_EQ(c->process.has_exited(), false);
  ASSERT_TRUE(c->process.kill_group());
  EXPECT_TRUE(ends_within(background, generous(std::chrono::seconds(10))));
  // Polls has_exited because the kill is asynchronous and wait would reap the leader, whose zombie
  // is checked next. A failed query ends the loop too.
  const auto deadline = std::chrono::steady_clock::now() + generous(std::chrono::seconds(10));
  while (!c->process.has_exited().value_or(true) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(c->process.has_exited(), true);
  EXPECT_EQ(proc_state(static_cast<pid_t>(c->process.pid())), 'Z');  // not reaped by asking
  EXPECT_EQ(c->process.wait(), 128u + 9u);
}

}  // namespace
}  // namespace kiv::platform
