#include "kiv/platform/child.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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
  ASSERT_TRUE(c->stdin_pipe.write_all(bytes("hello\n")));
  { PipeWriter close_it = std::move(c->stdin_pipe); }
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
  EXPECT_EQ(c.error().text(), "No such file or directory (os error 2)");
}

TEST(PipedChild, RunningChildIsKilledAndAWriteToItIsBrokenPipe) {
  auto c = spawn_piped("sleep", {"60"});
  ASSERT_TRUE(c) << c.error().text();
  auto running = c->process.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(c->process.kill());
  auto code = c->process.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + 9u);
  // No reader is left: the write fails instead of killing this process with SIGPIPE.
  auto w = c->stdin_pipe.write_all(bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace kiv::platform
