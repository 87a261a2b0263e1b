#include "kiv/proto/serve.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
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
constexpr auto kServeDeadline = platform::generous(10s);

// Connections to a listener of the test's own: the accepted side of each, and its client.
struct Linked {
  Connection client;
  Connection server;
};

std::string unique_name() {
  static std::atomic<int> serial{0};
  return fmt::format("st-{}-{}.sock", ::getpid(), serial++);
}

std::vector<Linked> linked(int n) {
  const auto name = unique_name();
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
bool shut(const Connection& client) {
  pollfd p{client.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}
bool shut(const Linked& l) { return shut(l.client); }

// Waits for `done`, at most kServeDeadline.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kServeDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock that moves only when the test says so.
class ManualNow {
 public:
  OpenConnections::Now now() const {
    return [t = ticks_] { return OpenConnections::Clock::time_point(OpenConnections::Clock::duration(t->load())); };
  }
  void advance(OpenConnections::Clock::duration d) { ticks_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<OpenConnections::Clock::rep>> ticks_ =
      std::make_shared<std::atomic<OpenConnections::Clock::rep>>(0);
};
constexpr auto kGrace = 1s;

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
  const bool admitted = waiting.wait_for(kServeDeadline) == std::future_status::ready;
  if (!admitted) open.close();  // lets the wait go, or the future's end would wait for it
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(shut(c[1]));
  EXPECT_FALSE(shut(c[2]));

  auto closed_out = std::async(std::launch::async, [&] { return open.admit(c[3].server); });
  std::this_thread::sleep_for(20ms);
  open.close();
  ASSERT_EQ(closed_out.wait_for(kServeDeadline), std::future_status::ready);
  EXPECT_FALSE(closed_out.get());
  EXPECT_TRUE(shut(c[2]));
  EXPECT_FALSE(open.admit(c[4].server));
}

// A place is kept for its grace, and one whose request has arrived goes only when no idle one
// is left to go; a newcomer meanwhile waits for a place.
TEST(OpenConnections, APlaceIsKeptForItsGraceAndARequestIsTakenLast) {
  auto c = linked(6);
  ASSERT_EQ(c.size(), 6u);
  ManualNow clock;
  OpenConnections open(2, OpenConnections::AtCap::CloseOldest, kGrace, clock.now());
  const auto request = open.admit(c[0].server);
  const auto idle = open.admit(c[1].server);
  ASSERT_TRUE(request && idle);
  open.request_arrived(*request);

  // Both within their grace: the newcomer waits, and takes the place that frees.
  auto waiting = std::async(std::launch::async, [&] { return open.admit(c[2].server); });
  std::this_thread::sleep_for(20ms);  // most likely waiting by then; in either order it ends the same
  open.leave(*idle);
  const bool admitted = waiting.wait_for(kServeDeadline) == std::future_status::ready;
  if (!admitted) open.close();
  ASSERT_TRUE(admitted);
  const auto second_idle = waiting.get();
  EXPECT_TRUE(second_idle);
  EXPECT_FALSE(shut(c[0]) || shut(c[1]) || shut(c[2]));

  // Past the grace the idle one goes, though the one with its request is older.
  clock.advance(kGrace);
  const auto third_idle = open.admit(c[3].server);
  ASSERT_TRUE(third_idle);
  EXPECT_TRUE(shut(c[2]));
  EXPECT_FALSE(shut(c[0]));
  open.leave(*second_idle);  // as its thread does, shut down
  clock.advance(kGrace);
  const auto last = open.admit(c[4].server);
  ASSERT_TRUE(last);
  EXPECT_TRUE(shut(c[3]));
  EXPECT_FALSE(shut(c[0]));
  open.leave(*third_idle);

  // With every place's request in, the oldest goes.
  open.request_arrived(*last);
  clock.advance(kGrace);
  ASSERT_TRUE(open.admit(c[5].server));
  EXPECT_TRUE(shut(c[0]));
  EXPECT_FALSE(shut(c[4]) || shut(c[5]));
  open.close();
}

// Bytes that wait unread mean a thread about to read them, maybe the request: that place is not
// taken, however old. Only once its thread has read all of it is it idle, and may go.
TEST(OpenConnections, APlaceWhoseBytesWaitUnreadIsNotTaken) {
  auto c = linked(4);
  ASSERT_EQ(c.size(), 4u);
  ManualNow clock;
  OpenConnections open(2, OpenConnections::AtCap::CloseOldest, kGrace, clock.now());
  const std::uint8_t byte = 1;
  ASSERT_TRUE(c[0].client.write({&byte, 1}));
  const auto unread = open.admit(c[0].server);
  const auto idle = open.admit(c[1].server);
  ASSERT_TRUE(unread && idle);

  clock.advance(kGrace);
  const auto sent_too = open.admit(c[2].server);
  ASSERT_TRUE(sent_too);
  EXPECT_TRUE(shut(c[1]));
  EXPECT_FALSE(shut(c[0]));
  open.leave(*idle);

  // Every place has bytes unread: the newcomer waits until a thread has read its own.
  ASSERT_TRUE(c[2].client.write({&byte, 1}));
  clock.advance(kGrace);
  auto waiting = std::async(std::launch::async, [&] { return open.admit(c[3].server); });
  EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready);
  std::uint8_t got = 0;
  ASSERT_TRUE(c[0].server.read({&got, 1}));
  const bool admitted = waiting.wait_for(kServeDeadline) == std::future_status::ready;
  if (!admitted) open.close();
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(shut(c[0]));
  EXPECT_FALSE(shut(c[2]));
  open.close();
}

// A probe sends its hello and its request at once, idle clients only a hello, and they dial again
// as soon as they are closed. However many come and go while the probe's thread is slow to
// answer, or slow even to read what the probe sent, the probe keeps its place until it is
// answered.
class ProbeAmongChurn : public ::testing::TestWithParam<bool> {};

TEST_P(ProbeAmongChurn, TheProbeIsAnsweredWhileIdleClientsChurn) {
  const bool read_first = GetParam();
  constexpr std::size_t kCap = 4;
  const auto name = unique_name();
  auto listener = listen(name);
  ASSERT_TRUE(listener) << listener.error().text();
  ManualNow clock;
  auto open = std::make_shared<OpenConnections>(kCap, OpenConnections::AtCap::CloseOldest, kGrace, clock.now());
  std::promise<void> request_read;
  std::promise<void> answer;
  const auto answering = answer.get_future().share();
  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> greeted{0};
  platform::ThreadGroup group;
  std::thread accepting([&] {
    (void)serve_connections(*listener, open, group, "st-conn", [&](Connection c, const Place& place) {
      const bool probe = served++ == 0;
      if (probe && !read_first && answering.wait_for(kServeDeadline) != std::future_status::ready) return;
      if (!accept_hello(c, Role::Brain)) return;
      if (!probe) ++greeted;  // after its admission: its place's grace counts from before
      auto request = codec::read_frame(c);  // an idle client's ends when it is shut down
      if (!request) return;
      place.request_arrived();
      request_read.set_value();
      if (answering.wait_for(kServeDeadline) == std::future_status::ready) {
        (void)codec::write_frame(c, Envelope::make("pong", nullptr));
      }
    });
  });
  auto dial = [&]() -> std::optional<Connection> {
    auto conn = connect(name);
    if (!conn || !send_hello(*conn, Role::Brain)) return std::nullopt;
    return std::move(*conn);
  };

  auto probe = dial();
  bool ready = probe && codec::write_frame(*probe, Envelope::make("ping", nullptr)) &&
               eventually([&] { return served.load() == 1; });
  if (ready && read_first) ready = request_read.get_future().wait_for(kServeDeadline) == std::future_status::ready;
  EXPECT_TRUE(ready);
  std::deque<Connection> idle;
  for (std::size_t i = 0; ready && i < 4 * kCap; ++i) {
    // Every place past its grace, then one more client.
    clock.advance(kGrace);
    auto newcomer = dial();
    const bool in = newcomer && eventually([&] { return greeted.load() == i + 1; });
    EXPECT_TRUE(in) << "newcomer " << i;
    if (!in) break;
    idle.push_back(std::move(*newcomer));
    if (idle.size() < kCap) continue;  // a place was free
    EXPECT_TRUE(shut(idle.front())) << "newcomer " << i;
    EXPECT_FALSE(shut(*probe)) << "the probe was closed for newcomer " << i;
    if (shut(*probe)) break;
    idle.pop_front();
  }
  answer.set_value();
  if (ready) {
    auto pong = codec::read_frame(*probe);
    EXPECT_TRUE(pong && pong->kind == "pong") << (pong ? pong->kind : pong.error().text());
  }

  open->close();
  listener->shutdown();
  accepting.join();
  EXPECT_TRUE(group.join(std::chrono::duration_cast<std::chrono::milliseconds>(kServeDeadline)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeAmongChurn, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "request_read" : "request_unread"; });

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
