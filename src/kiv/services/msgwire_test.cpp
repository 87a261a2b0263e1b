/*
 * Tests message delivery against real loopback sockets and a registry and spool under a test home.
 * Delivery runs a table of perch, agent and spool states and checks the outcome, the rows left
 * pending and whether the registry row survived. The other tests pin down the frame's bytes, the
 * trimming seen by a reading agent, the time limit on an agent that stops reading, and the
 * accepted address forms. TestAgent reads on its own thread, so its text may be looked at only
 * after that thread is joined.
 */
#include "kiv/services/msgwire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/services/test_util_test.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::services {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// In the first case the length is 4 + 1 + 2 = 7. In the second the sender is empty but its four
// length bytes are still sent, so 4 + 0 + 3 gives 7 again.
TEST(MessageWire, Frame) {
  struct Case {
    std::string_view from, body;
    Bytes frame;
  };
  const Case cases[] = {
      {"a", "hi", {0, 0, 0, 7, 0, 0, 0, 1, 0x61, 0x68, 0x69}},
      {"", "xyz", {0, 0, 0, 7, 0, 0, 0, 0, 0x78, 0x79, 0x7a}},
  };
  for (const auto& c : cases) {
    proto::MemoryStream out;
    ASSERT_TRUE(write_message_frame(out, c.from, c.body).has_value());
    EXPECT_EQ(out.data(), c.frame);
  }
}

// A TCP socket bound on 127.0.0.1, any port; a receive buffer of `rcvbuf` bytes when given
// (connections it accepts inherit it).
int bind_loopback(std::uint16_t& port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the kernel picked one; getsockname is how the test learns which.
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP socket on 127.0.0.1 that takes one connection and keeps what it was sent.
struct TestAgent {
  // Must be declared before `fd`: bind_loopback stores the port here while `fd` is being
  // initialized, and with the order reversed the `= 0` would wipe it.
  std::uint16_t port = 0;
  int fd = bind_loopback(port);
  std::string received;
  std::thread t;

  explicit TestAgent(bool listening) {
    if (!listening) return;  // bound, never listening: connections are refused
    EXPECT_EQ(::listen(fd, 1), 0);
    t = std::thread([this] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      // Reads until the sender closes its end, which is how the end of the single frame is seen.
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
      ::close(c);
    });
  }
  ~TestAgent() {
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above wakes an accept that nobody has connected to; without it this join could
    // wait forever.
    if (t.joinable()) t.join();
    ::close(fd);
  }
};

void register_agent(const fs::path& owlery, std::string_view id, std::string_view address, std::uint64_t pid) {
  auto db = store::open_registry(owlery);
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
  // the failure recorded.
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(fmt::format("INSERT INTO agents (id, address, pid, started) VALUES ('{}', '{}', {}, 'now')", id,
                                   address, pid))
                  .has_value());
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Above INT_MAX: never a live pid.
constexpr std::uint64_t kDeadPid = 4294967290u;

TEST(MessageWire, Delivery) {
  // Ready has the ready file alone, InfoOnly the info file alone, and Online has both.
  enum Setup { None, Ready, InfoOnly, Online };
  // Refusing registers a port that is bound but not listening; Unparsable registers a host name,
  // which the address parser turns down.
  enum Agent { NoAgent, Listening, Refusing, Unparsable };
  struct Case {
    const char* name;
    std::string_view body;
    Setup perch;
    Agent agent;
    std::uint64_t pid;
    bool spool_blocked;
    DeliveryOutcome outcome;
    std::size_t spooled;  // pending rows afterwards
    // Looked at only when the case registers an agent.
    bool row_kept;
  };
  // The test's own pid stands in for an agent that is certainly alive.
  const auto self = static_cast<std::uint64_t>(::getpid());
  // The second case goes the whole way through the failure path: the connect is refused, the pid
  // is dead, so the row is removed and the message ends as one spooled row. The unparsable address
  // stops before any connect, so its row stays.
  const Case cases[] = {
      {"live to a registered agent", "  hello \n", Ready, Listening, self, false, DeliveryOutcome::Live, 0, true},
      {"a refusing port of a dead agent", "hello", Online, Refusing, kDeadPid, false, DeliveryOutcome::Spooled, 1,
       false},
      {"an unparsable address", "hello", Ready, Unparsable, self, false, DeliveryOutcome::Spooled, 1, true},
      {"a blank body for an unknown target", " \t\n", None, NoAgent, 0, false, DeliveryOutcome::EmptyBody, 0, false},
      {"a body of non-ASCII white space", "\u3000\u00a0\u2028", InfoOnly, NoAgent, 0, false, DeliveryOutcome::EmptyBody,
       0, false},
      {"non-ASCII white space around the text", "\u00a0hello\u3000", InfoOnly, NoAgent, 0, false,
       DeliveryOutcome::Spooled, 1, false},
      {"an unknown target", "hello", None, NoAgent, 0, false, DeliveryOutcome::NoSuchTarget, 0, false},
      {"not online but present", "hello", InfoOnly, NoAgent, 0, false, DeliveryOutcome::Spooled, 1, false},
      {"an unopenable spool", "hello", InfoOnly, NoAgent, 0, true, DeliveryOutcome::SpoolFailed, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    const fs::path owlery = *store::owlery_dir();
    const fs::path perch = *store::perch_dir("ling");
    if (c.perch == Ready || c.perch == Online) write_file(perch / "ready", "");
    if (c.perch == InfoOnly) write_file(perch / "info.json", R"({"status":"offline"})");
    // Online by its status, so the registry keeps the row whatever its pid says.
    if (c.perch == Online) write_file(perch / "info.json", R"({"status":"online"})");
    // A directory where the spool file belongs makes the spool impossible to open, which forces
    // SpoolFailed.
    if (c.spool_blocked) fs::create_directories(perch / std::string(store::kSpoolFile));
    std::optional<TestAgent> agent;
    if (c.agent == Listening || c.agent == Refusing) {
      agent.emplace(c.agent == Listening);
      register_agent(owlery, "ling", fmt::format("127.0.0.1:{}", agent->port), c.pid);
    } else if (c.agent == Unparsable) {
      register_agent(owlery, "ling", "localhost:80", c.pid);
    }

    EXPECT_EQ(deliver_message("ling", "me", c.body, owlery), c.outcome);

    agent.reset();  // joins the reader
    if (!c.spool_blocked) {
      auto pending = store::spool_pending(perch);
      ASSERT_TRUE(pending.has_value());
      EXPECT_EQ(pending->size(), c.spooled);
      if (c.spooled) {
        // Every spooled case expects the bare word, including the one padded with non-ASCII white
        // space, so this also checks that the spool gets the trimmed text.
        EXPECT_EQ(pending->front().body, "hello");
      }
    }
    if (c.agent != NoAgent) {
      EXPECT_EQ(store::agent_address("ling", owlery).has_value(), c.row_kept);
    }
  }
}

TEST(MessageWire, TheAgentGetsTheTrimmedFrame) {
  testing::ScopedHome home;
  const fs::path owlery = *store::owlery_dir();
  write_file(*store::ready_path("ling"), "");
  std::string received;
  {
    TestAgent agent(true);
    register_agent(owlery, "ling", fmt::format("127.0.0.1:{}", agent.port), static_cast<std::uint64_t>(::getpid()));
    ASSERT_EQ(deliver_message("ling", "a", "  hi\n", owlery), DeliveryOutcome::Live);
    // Joined by hand so that `received` is complete before it is copied; the destructor then finds
    // nothing left to join.
    agent.t.join();
    received = agent.received;
  }
  // The explicit length 11 is needed because the text starts with a null byte. The literal is
  // split because "\x01a" would be read as one longer hex escape.
  EXPECT_EQ(received, std::string("\0\0\0\x07\0\0\0\x01" "ahi", 11));
}

// An agent that accepts and then reads nothing holds the delivery only for the write bound; the
// message is spooled.
TEST(MessageWire, AStalledAgentGetsTheSpool) {
  testing::ScopedHome home;
  const fs::path owlery = *store::owlery_dir();
  const fs::path perch = *store::perch_dir("ling");
  write_file(perch / "ready", "");
  std::uint16_t port = 0;
  // The small receive buffer, set before listening, and the 16 MiB body below make sure the frame
  // cannot fit in the kernel's buffers, so the sender really blocks.
  const int listener = bind_loopback(port, 4096);
  ASSERT_EQ(::listen(listener, 1), 0);
  register_agent(owlery, "ling", fmt::format("127.0.0.1:{}", port), static_cast<std::uint64_t>(::getpid()));

  const std::string body(16 << 20, 'x');
  std::promise<DeliveryOutcome> outcome;
  // Runs on its own thread so that the test can accept the connection and limit how long it waits
  // for the result.
  std::thread sender([&] { outcome.set_value(deliver_message("ling", "me", body, owlery)); });
  const int stalled = ::accept(listener, nullptr, nullptr);
  auto done = outcome.get_future();
  // Far longer than the five-second write limit, so a slow machine does not fail the test; the
  // answer is kept and checked after the cleanup.
  const bool returned = done.wait_for(platform::generous(std::chrono::seconds(60))) == std::future_status::ready;
  ::close(stalled);  // frees a sender that never gave up
  sender.join();
  ::close(listener);
  // Asserted only after the join: returning earlier would destroy a joinable thread, which ends
  // the process.
  ASSERT_TRUE(returned);
  EXPECT_EQ(done.get(), DeliveryOutcome::Spooled);
  auto pending = store::spool_pending(perch);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 1u);
}

TEST(MessageWire, Addresses) {
  // Covers both ends of the port range; 0 parses even though nothing can be dialed there.
  for (std::string_view ok : {"127.0.0.1:80", "[::1]:65535", "10.0.0.1:0"}) {
    EXPECT_TRUE(parse_socket_address(ok).has_value()) << ok;
  }
  // Each entry breaks one rule: a name, no port, a port over 65535, IPv6 without brackets, no
  // colon after the bracket, trailing junk, nothing at all, and an empty port.
  for (std::string_view bad : {"localhost:80", "127.0.0.1", "127.0.0.1:65536", "::1:80", "[::1]80", "1.2.3.4:8x",
                               "", "[::1]:"}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiv::services
