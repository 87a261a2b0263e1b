#include "kiv/broker/pty_surface.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kiv/broker/input_queue.hpp"
#include "kiv/broker/reader.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/bytes_test.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
constexpr auto kSurfaceDeadline = platform::generous(10s);

using kiv::platform::testing::bytes;

// Output of one surface as its reader thread hands it on. Shared with the
// detached reader thread, which may outlive the test body.
struct Output {
  std::mutex m;
  std::condition_variable cv;
  std::string text;
  std::size_t largest_chunk = 0;
  bool empty_chunk = false;

  static ChunkCallback sink(const std::shared_ptr<Output>& out) {
    return [out](std::span<const std::uint8_t> chunk) {
      std::lock_guard lk(out->m);
      out->text.append(chunk.begin(), chunk.end());
      out->largest_chunk = std::max(out->largest_chunk, chunk.size());
      out->empty_chunk = out->empty_chunk || chunk.empty();
      out->cv.notify_all();
    };
  }
  bool wait_for(std::string_view needle) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kSurfaceDeadline, [&] { return text.find(needle) != std::string::npos; });
  }
  bool wait_size(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kSurfaceDeadline, [&] { return text.size() >= n; });
  }
  std::string snapshot() {
    std::lock_guard lk(m);
    return text;
  }
};

struct Running {
  std::shared_ptr<PtySurface> pty;
  std::shared_ptr<Output> out = std::make_shared<Output>();
  std::optional<PtyReaderHandle> reader;

  explicit Running(std::vector<std::string> argv, PtySize size = {24, 80}) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    auto s = spawn_pty_child(program, argv, size, std::nullopt, {});
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return;
    }
    pty = *s;
    auto r = start_pty_reader(*pty, Output::sink(out));
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return;
    }
    reader.emplace(std::move(*r));
  }
  ~Running() {
    if (pty) pty->kill();
  }
};

// Waits for the child on another thread so a hang fails the test instead of
// blocking it.
std::optional<SurfaceResult<std::uint32_t>> wait_exit(const std::shared_ptr<PtySurface>& pty) {
  auto f = std::async(std::launch::async, [pty] { return pty->wait(); });
  if (f.wait_for(kSurfaceDeadline) != std::future_status::ready) {
    pty->kill();
    return std::nullopt;
  }
  return f.get();
}

TEST(PtySurface, InputResizeAndExit) {
  Running s({"sh", "-c", "stty size; read x; echo \"got:$x\"; stty size; exit 5"});
  ASSERT_TRUE(s.pty);
  EXPECT_TRUE(s.pty->process_id().has_value());
  ASSERT_TRUE(s.out->wait_for("24 80")) << s.out->snapshot();
  ASSERT_TRUE(s.pty->resize({30, 120}));
  ASSERT_TRUE(s.pty->write_input(bytes("line one\r")));
  ASSERT_TRUE(s.out->wait_for("30 120")) << s.out->snapshot();
  EXPECT_NE(s.out->snapshot().find("got:line one"), std::string::npos);
  auto code = wait_exit(s.pty);
  ASSERT_TRUE(code);
  ASSERT_TRUE(*code);
  EXPECT_EQ(**code, 5u);
}

TEST(PtySurface, ChunksAreBoundedAndComplete) {
  constexpr std::size_t kTotal = 100000;
  Running s({"head", "-c", std::to_string(kTotal), "/dev/zero"});
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.out->wait_size(kTotal));
  ASSERT_TRUE(wait_exit(s.pty));
  std::lock_guard lk(s.out->m);
  EXPECT_EQ(s.out->text, std::string(kTotal, '\0'));
  EXPECT_LE(s.out->largest_chunk, kPtyReadChunk);
  EXPECT_FALSE(s.out->empty_chunk);
}

TEST(PtySurface, KillEndsABlockedChildAndStaysHarmless) {
  Running s({"cat"});
  ASSERT_TRUE(s.pty);
  auto f = std::async(std::launch::async, [pty = s.pty] { return pty->wait(); });
  s.pty->kill();
  ASSERT_EQ(f.wait_for(kSurfaceDeadline), std::future_status::ready);
  auto code = f.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + SIGKILL);
  s.pty->kill();  // after exit: no failure, nothing to report
}

TEST(PtySurface, InputQueueFeedsTheChildInOrder) {
  Running s({"sh", "-c", "read a; read b; echo \"got:$a,$b\""});
  ASSERT_TRUE(s.pty);
  auto q = start_input_queue(s.pty, "", {}).value();
  for (std::string_view part : {"one\r", "tw", "o\r"}) {
    ASSERT_TRUE(enqueue_input(*q, std::vector<std::uint8_t>(part.begin(), part.end())));
  }
  ASSERT_TRUE(s.out->wait_for("got:one,two")) << s.out->snapshot();
}

// More input than the console takes at once: the first chunk is written straight from the
// producer as far as it goes, the rest by the writer thread, all of it in order.
TEST(PtySurface, LargeInputReachesTheChildWholeAndInOrder) {
  std::string want;
  for (int i = 0; want.size() < 60000; ++i) want += "<" + std::to_string(i) + ">";
  Running s({"sh", "-c", "stty raw -echo; echo ready; head -c " + std::to_string(want.size()) + "; echo :end"});
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.out->wait_for("ready"));  // raw from here on: no line limit, no echo
  auto q = start_input_queue(s.pty, "", {}).value();
  for (std::size_t at = 0; at < want.size(); at += 7000) {
    const std::string part = want.substr(at, 7000);
    ASSERT_TRUE(enqueue_input(*q, std::vector<std::uint8_t>(part.begin(), part.end())));
  }
  ASSERT_TRUE(s.out->wait_for(want + ":end")) << s.out->snapshot().size();
}

TEST(PtySurface, SecondReaderTakeFails) {
  Running s({"cat"});
  ASSERT_TRUE(s.pty);
  auto again = start_pty_reader(*s.pty, [](std::span<const std::uint8_t>) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the surface reader was already taken");
  auto take = s.pty->take_reader();
  ASSERT_FALSE(take);
  EXPECT_EQ(take.error().kind(), SurfaceError::Kind::ReaderTaken);
}

TEST(PtySurface, CursorRequestIsAnsweredThroughTheConsole) {
  // The child asks for the cursor position and prints what it is told.
  Running s({"sh", "-c", "stty -echo -icanon; printf '\\033[6n'; head -c 6 | od -An -tx1"});
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.out->wait_for("1b 5b 31 3b 31 52")) << s.out->snapshot();
}

// An input write waiting for room in a full console must not hold up the reader's answer to a
// cursor request: the output stopped until the session was killed.
TEST(PtySurface, CursorRequestWhileTheInputIsFullDoesNotStopTheOutput) {
  const auto dir = std::filesystem::temp_directory_path() / ("kiv-pty-full-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto go = dir / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Raw, so unread input fills the console instead of being dropped at the line limit; the
  // child never reads its input.
  Running s({"sh", "-c",
             "stty raw -echo; echo ready; read x < '" + go.string() +
                 "'; i=0; while [ $i -lt 200 ]; do printf '\033[6nT%d ' $i; i=$((i+1)); done; echo :done; "
                 "exec sleep 600"});
  ASSERT_TRUE(s.pty);
  ASSERT_TRUE(s.out->wait_for("ready"));
  const std::string big(1 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return s.pty->write_input(bytes(big)); });
  // However the test ends, the write ends with the child before the future is waited for.
  struct KillFirst {
    PtySurface& pty;
    ~KillFirst() { pty.kill(); }
  } kill_first{*s.pty};
  // Once the console takes nothing more, the write above is waiting for room.
  const auto deadline = std::chrono::steady_clock::now() + kSurfaceDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = s.pty->try_write_input(bytes("y"));
    ASSERT_TRUE(n);
    if (*n == 0 && writing.wait_for(0s) == std::future_status::timeout) break;
    std::this_thread::yield();
  }
  std::ofstream(go) << "go\n";
  EXPECT_TRUE(s.out->wait_for(":done")) << s.out->snapshot().size();
  s.pty->kill();
  EXPECT_FALSE(writing.get());  // the child is gone before the console took it all
  std::filesystem::remove_all(dir);
}

TEST(PtySurface, SpawnFailures) {
  auto missing = spawn_pty_child("kiv-no-such-program", {}, {24, 80}, std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SurfaceError::Kind::Spawn);
  EXPECT_TRUE(missing.error().text().starts_with(
      "failed to spawn a child under the pty: cannot start kiv-no-such-program: "))
      << missing.error().text();

  auto bad_cwd = spawn_pty_child("sh", {}, {24, 80}, std::string("/nonexistent/kiv"), {});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().kind(), SurfaceError::Kind::Spawn);
}

TEST(PtySurface, CwdAndEnvironmentPairs) {
  std::vector<std::pair<std::string, std::string>> env{{"KIV_A", "1"}, {"PATH", "/usr/bin:/bin"}};
  std::vector<std::string> args{"-c", "pwd -P; echo \"a=$KIV_A p=$PATH\""};
  auto s = spawn_pty_child("sh", args, {24, 80}, std::string("/"), env);
  ASSERT_TRUE(s) << s.error().text();
  auto out = std::make_shared<Output>();
  auto r = start_pty_reader(**s, Output::sink(out));
  ASSERT_TRUE(r);
  ASSERT_TRUE(out->wait_for("a=1 p=/usr/bin:/bin")) << out->snapshot();
  EXPECT_TRUE(out->snapshot().starts_with("/\r\n")) << out->snapshot();
  ASSERT_TRUE(wait_exit(*s));
}

TEST(SurfaceError, Texts) {
  EXPECT_EQ(SurfaceError::open("x").text(), "failed to open a pty: x");
  EXPECT_EQ(SurfaceError::spawn("y").text(), "failed to spawn a child under the pty: y");
  EXPECT_EQ(SurfaceError::io(platform::IoError{platform::IoErrorKind::Other, "z"}).text(), "surface i/o failed: z");
}

}  // namespace
}  // namespace kiv::broker
