#include "kiv/proto/serve.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"

namespace kiv::proto::transport {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = platform::generous(10s);

// Connections to a listener of the test's own: the accepted side of each, and its client.
struct Linked {
  Connection client;
  Connection server;
};

std::vector<Linked> linked(int n) {
  static std::atomic<int> serial{0};
  const auto name = fmt::format("st-{}-{}.sock", ::getpid(), serial++);
  auto listener = listen(name);
  EXPECT_TRUE(listener) << listener.error().text();
  std::vector<Linked> out;
  for (int i = 0; listener && i < n; ++i) {
    auto client = connect(name);
    if (!client) break;
    auto server = listener->accept();  // queued already: the connect has returned
    if (!server) break;
    out.push_back(Linked{std::move(*client), std::move(*server)});
  }
  EXPECT_EQ(out.size(), static_cast<std::size_t>(n));
  return out;
}

// The server never writes, so input at the client is its end of stream.
bool shut(const Linked& l) {
  pollfd p{l.client.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(OpenConnections, AFullSetMakesRoomByShuttingItsOldestDown) {
  auto c = linked(4);
  ASSERT_EQ(c.size(), 4u);
  OpenConnections open(2, OpenConnections::AtCap::CloseOldest);
  const auto first = open.admit(c[0].server);
  ASSERT_TRUE(first && open.admit(c[1].server) && open.admit(c[2].server));
  EXPECT_TRUE(shut(c[0]));
  EXPECT_FALSE(shut(c[1]) || shut(c[2]));
  EXPECT_EQ(open.size(), 2u);
  // The one shut down leaving changes nothing for the rest.
  open.leave(*first);
  ASSERT_TRUE(open.admit(c[3].server));
  EXPECT_TRUE(shut(c[1]));
  EXPECT_FALSE(shut(c[2]) || shut(c[3]));
}

// Each connection shut down to make room still has its thread until it leaves: at the set's cap
// of those, a newcomer waits for one to leave, or for the close.
TEST(OpenConnections, ANewcomerWaitsWhileAsManyAsTheCapAreLeaving) {
  auto c = linked(5);
  ASSERT_EQ(c.size(), 5u);
  OpenConnections open(1, OpenConnections::AtCap::CloseOldest);
  const auto first = open.admit(c[0].server);
  ASSERT_TRUE(first && open.admit(c[1].server));  // c[0] shut, not left

  auto waiting = std::async(std::launch::async, [&] { return open.admit(c[2].server); });
  // Most likely waiting by then; in either order it must end the same.
  std::this_thread::sleep_for(20ms);
  open.leave(*first);
  const bool admitted = waiting.wait_for(kDeadline) == std::future_status::ready;
  if (!admitted) open.close();  // lets the wait go, or the future's end would wait for it
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(shut(c[1]));
  EXPECT_FALSE(shut(c[2]));

  auto closed_out = std::async(std::launch::async, [&] { return open.admit(c[3].server); });
  std::this_thread::sleep_for(20ms);
  open.close();
  ASSERT_EQ(closed_out.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(closed_out.get());
  EXPECT_TRUE(shut(c[2]));
  EXPECT_FALSE(open.admit(c[4].server));
}

TEST(OpenConnections, ARefusingSetClosesTheNewcomerOut) {
  auto c = linked(2);
  ASSERT_EQ(c.size(), 2u);
  OpenConnections open(1);
  ASSERT_TRUE(open.admit(c[0].server));
  EXPECT_FALSE(open.admit(c[1].server));
  EXPECT_FALSE(shut(c[0]));
}

}  // namespace
}  // namespace kiv::proto::transport
