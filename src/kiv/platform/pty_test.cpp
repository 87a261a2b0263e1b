/*
 * Starts real shells and small programs on pseudo-terminals and judges the pty layer by what the
 * terminal prints and how the child exits. Most tests go through Session, whose drain thread
 * appends the master's output to a shared buffer under a mutex and wakes waiters, so a test can
 * type, resize or kill while output is collected. Tests wait for a marker in that output before
 * the next step, because the child runs at its own pace. Spawn failures are checked on a bare
 * pair, without a Session.
 */
#include "kiv/platform/pty.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/platform/bytes_test.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
// Waits return as soon as their condition holds, so the full bound is spent only when something
// fails.
constexpr auto kPtyDeadline = generous(10s);

using kiv::platform::testing::bytes;

// A child under a pty with a thread collecting its output until the end.
struct Session {
  PtyMaster master;
  PtyChild child;
  PtyWriter writer;
  // Guards `out` and `eof`, which the drain thread writes while the test reads them.
  std::mutex m;
  std::condition_variable cv;
  std::string out;
  bool eof = false;
  std::thread drain;

  // Records a test failure and returns null when any step fails, so callers assert the pointer
  // before using it.
  static std::unique_ptr<Session> start(PtyCommand cmd, PtySize size = {}) {
    auto pair = open_pty(size);
    if (!pair) {
      ADD_FAILURE() << pair.error().text();
      return nullptr;
    }
    auto child = pair->slave.spawn(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().text();
      return nullptr;
    }
    // A slave descriptor kept open here would outlive the child, so the drain would never see the
    // end of output and wait_eof would time out.
    pair->slave = PtySlave(PtyFd());  // only the master side stays with us
    auto reader = pair->master.clone_reader();
    auto writer = pair->master.take_writer();
    if (!reader || !writer) {
      ADD_FAILURE() << "reader or writer";
      return nullptr;
    }
    auto s = std::unique_ptr<Session>(
        new Session{std::move(pair->master), std::move(*child), std::move(*writer), {}, {}, {}, false, {}});
    // The thread keeps a raw pointer, which stays good when the unique_ptr moves because the
    // Session itself stays put on the heap; the destructor joins before the members go.
    s->drain = std::thread([s = s.get(), r = std::move(*reader)]() mutable {
      std::uint8_t buf[4096];
      for (;;) {
        auto n = r.read(buf);
        // Locked only after the read returns, so a read that blocks never holds up a waiting test.
        std::lock_guard lk(s->m);
        if (!n || *n == 0) {
          s->eof = true;
          s->cv.notify_all();
          return;
        }
        s->out.append(reinterpret_cast<char*>(buf), *n);
        s->cv.notify_all();
      }
    });
    return s;
  }

  // Searches everything collected since the start, so text split over two reads is found, but text
  // printed earlier matches at once.
  bool wait_for(std::string_view needle) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kPtyDeadline, [&] { return out.find(needle) != std::string::npos; });
  }
  bool wait_eof() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kPtyDeadline, [&] { return eof; });
  }
  std::string output() {
    std::lock_guard lk(m);
    return out;
  }
  // The kill must precede the join: a child still waiting for input keeps the slave open, and the
  // drain would not end.
  ~Session() {
    (void)child.clone_killer().kill();
    if (drain.joinable()) drain.join();
  }
};

PtyCommand sh(std::string script) { return PtyCommand{"sh", {"-c", std::move(script)}, {}, {}}; }

TEST(Pty, SizeInputAndResizeReachTheChild) {
  auto s = Session::start(sh("stty size; read x; echo \"got:$x\"; stty size"), {24, 80});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("24 80\r\n")) << s->output();
  // The script is held at `read`, so resizing before the input is sent puts the new size in place
  // for the second stty.
  ASSERT_TRUE(s->master.resize({40, 100}));
  // A carriage return ends the line: the tty stays cooked (ICRNL).
  ASSERT_TRUE(s->writer.write_all(bytes("hello\r")));
  ASSERT_TRUE(s->writer.flush());
  ASSERT_TRUE(s->wait_for("40 100\r\n")) << s->output();
  // The script prints this line before the second size, so it is already collected here; the tty's
  // own echo has no "got:" prefix.
  EXPECT_NE(s->output().find("got:hello\r\n"), std::string::npos) << s->output();
  auto code = s->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(s->wait_eof());
}

TEST(Pty, ExitCodesAndKill) {
  auto exits = Session::start(sh("exit 7"));
  ASSERT_TRUE(exits);
  auto code = exits->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);
  // A failed wait turns into 0 here, which cannot pass for 7.
  EXPECT_EQ(exits->child.wait().value_or(0), 7u);  // a second wait repeats the code
  EXPECT_TRUE(exits->child.clone_killer().kill()) << "kill after exit succeeds";

  auto blocked = Session::start(PtyCommand{"cat", {}, {}, {}});
  ASSERT_TRUE(blocked);
  auto killer = blocked->child.clone_killer();
  std::optional<IoResult<std::uint32_t>> result;
  std::mutex m;
  std::condition_variable cv;
  std::thread waiter([&] {
    auto r = blocked->child.wait();
    std::lock_guard lk(m);
    result = r;
    cv.notify_all();
  });
  // The kill may land before or after the other thread enters wait; either way the result is 128 +
  // 9 = 137.
  ASSERT_TRUE(killer.kill());
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, kPtyDeadline, [&] { return result.has_value(); }));
  }
  waiter.join();
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, 128u + SIGKILL);
  EXPECT_TRUE(blocked->wait_eof());
}

// Runs and is not a zombie (what a child left behind is reaped by whoever inherits it).
bool alive(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name may itself contain ')', so the last one is taken; in "42 (sh) S" it is at
  // index 6 and the state at 8. A missing process gives empty text and counts as not alive.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What the child left running in its group, deaf to the hang-up, ends with it; what left the
// group (a session of its own) stays.
TEST(Pty, WhatTheChildLeftInItsGroupEndsWithIt) {
  // An ignored HUP is inherited by the first sleep, so only a kill can end it early. The second
  // has its streams redirected, so it does not hold the terminal open.
  auto s = Session::start(sh("trap '' HUP; sleep 60 & echo \"BG $!\"; "
                             "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo \"OWN $!\"; echo END; read x; exit 3"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("END")) << s->output();
  const std::string out = s->output();
  const pid_t bg = std::stoi(out.substr(out.find("BG ") + 3));
  const pid_t own = std::stoi(out.substr(out.find("OWN ") + 4));
  // The shell can print the pid before setsid has taken effect; ending the shell that early would
  // let the group kill take this helper too.
  const auto deadline = std::chrono::steady_clock::now() + kPtyDeadline;
  while (::getsid(own) != own && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::getsid(own), own);
  ASSERT_TRUE(s->writer.write_all(bytes("\r")));
  auto code = s->child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3u);
  EXPECT_TRUE(gone_within(bg, kPtyDeadline));
  EXPECT_TRUE(s->wait_eof()) << "the helper held the terminal open";
  EXPECT_TRUE(alive(own));
  for (pid_t p : {own, bg}) {
    if (alive(p)) ::kill(p, SIGKILL);
  }
}

TEST(Pty, CwdEnvAndControllingTerminal) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kiv-pty-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // `pwd -P` prints the path with symbolic links resolved, so the expected path is resolved as
  // well.
  auto real = std::filesystem::canonical(dir).string();
  PtyCommand cmd = sh("pwd -P; echo \"v=$KIV_PTY_T\"; echo ctty >/dev/tty && echo tty-ok");
  cmd.cwd = dir.string();
  cmd.env = {{"KIV_PTY_T", "one two"}};
  auto s = Session::start(cmd);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("tty-ok")) << s->output();
  EXPECT_NE(s->output().find(real + "\r\n"), std::string::npos) << s->output();
  EXPECT_NE(s->output().find("v=one two\r\n"), std::string::npos) << s->output();
  std::filesystem::remove_all(dir);
}

// A cooked line's erase takes whole UTF-8 characters, as a terminal user expects.
TEST(Pty, EraseTakesWholeUtf8Characters) {
  struct Case {
    std::string_view typed, read;
  };
  // 0x7f is the erase key. In the first case it must remove both bytes of é, leaving 61 78;
  // removing one would leave 61 c3 78. The split literal keeps "b" from being read as part of the
  // hex escape.
  const Case cases[] = {
      {"a\xc3\xa9\x7fx", "ax"},                       // é is two bytes
      {"a\xc3\xa9\x7f\x7fx", "x"},
      {"\xe6\x97\xa5\xe6\x9c\xac\x7f", "\xe6\x97\xa5"},  // three-byte characters
      {"a\xf0\x9f\x98\x80\x7f" "b", "ab"},            // four bytes
      {"\xc3\xa9\x7f\x7f\x7fz", "z"},                 // erasing past the start takes nothing more
  };
  // Printing each line as hex between colons keeps the echo of the typed text from matching, and a
  // shorter result from matching inside a longer one.
  auto s = Session::start(sh("while IFS= read -r x; do printf 'L:%s:\\n' \"$(printf %s \"$x\" | od -An -tx1 | tr -d ' \\n')\"; done"));
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    std::string hex;
    for (unsigned char ch : c.read) hex += fmt::format("{:02x}", ch);
    ASSERT_TRUE(s->writer.write_all(bytes(std::string(c.typed) + "\r")));
    ASSERT_TRUE(s->writer.flush());
    EXPECT_TRUE(s->wait_for(fmt::format("L:{}:", hex))) << hex << " in " << s->output();
  }
}

// The console is an xterm to a program whose broker has no TERM; a TERM the request or the
// broker's environment names stays.
TEST(Pty, TermIsSetWhenNothingNamesIt) {
  struct Case {
    std::optional<std::string> ours, requested;
    std::string_view seen;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "xterm-256color"},
      {std::nullopt, "vt100", "vt100"},
      {"screen", std::nullopt, "screen"},
      {"screen", "dumb", "dumb"},
  };
  for (const auto& c : cases) {
    store::testing::ScopedEnv env;
    env.set("TERM", c.ours);
    // `${TERM-unset}` tells an absent variable from an empty one, and the closing dot stops a
    // longer value from passing for a shorter one.
    PtyCommand cmd = sh("echo \"term=${TERM-unset}.\"");
    if (c.requested) cmd.env = {{"TERM", *c.requested}};
    auto s = Session::start(cmd);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_eof());
    EXPECT_NE(s->output().find(fmt::format("term={}.", c.seen)), std::string::npos) << s->output();
  }
}

TEST(Pty, ChildGetsCleanFdsAndSignals) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately not close-on-exec
  // An ignored signal survives exec, so without a reset in the child SIGPIPE (13) would show as
  // 1000 in the SigIgn mask.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto s = Session::start(sh(fmt::format(
      "if [ -e /proc/$$/fd/{} ]; then echo fd-leak; else echo fd-clean; fi; "
      "exec grep -E 'Sig(Ign|Blk)' /proc/self/status",
      leak[1])));
  std::signal(SIGPIPE, old);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_eof());
  auto out = s->output();
  EXPECT_NE(out.find("fd-clean"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
}

TEST(Pty, SpawnFailuresAreReported) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair);
  auto missing = pair->slave.spawn(PtyCommand{"/nonexistent/kiv-nope", {}, {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot start /nonexistent/kiv-nope: No such file or directory (os error 2)");

  auto bare = pair->slave.spawn(PtyCommand{"kiv-no-such-program", {}, {}, {}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, IoErrorKind::NotFound);

  auto bad_cwd = pair->slave.spawn(PtyCommand{"sh", {}, "/nonexistent/dir", {}});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().text(), "cannot change directory to /nonexistent/dir: No such file or directory (os error 2)");

  // A name holding '=' would reach the child as variable A with the value "B=c", so it has to be
  // refused.
  auto bad_env = pair->slave.spawn(PtyCommand{"sh", {}, {}, {{"A=B", "c"}}});
  ASSERT_FALSE(bad_env);
  EXPECT_EQ(bad_env.error().kind, IoErrorKind::InvalidInput);

  // The first writer is dropped at once, yet the second take still fails: letting a writer go does
  // not make it available again.
  ASSERT_TRUE(pair->master.take_writer());
  EXPECT_FALSE(pair->master.take_writer());
}

}  // namespace
}  // namespace kiv::platform
