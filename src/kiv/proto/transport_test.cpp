#include "kiv/proto/transport.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/json/record.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::proto::transport {
namespace {

using namespace std::chrono_literals;
constexpr auto kTransportDeadline = platform::generous(10s);

std::string unique_name(std::string_view tag) {
  static std::atomic<int> n{0};
  return fmt::format("tt-{}-{}-{}.sock", tag, ::getpid(), n++);
}

Envelope hello_with(json::Value payload) { return Envelope::make("hello", std::move(payload)); }
const Envelope kRequest = Envelope::make("sessions", nullptr);

// Accepts with a deadline: a missing client shuts the listener down instead of hanging.
IoResult<Connection> accept_within(const Listener& l) {
  auto f = std::async(std::launch::async, [&] { return l.accept(); });
  if (f.wait_for(kTransportDeadline) != std::future_status::ready) l.shutdown();
  return f.get();
}

// A client connected to a listener of its own, and the accepted side split in halves.
struct Linked {
  Connection client;
  RecvHalf recv;
  SendHalf send;
};
std::optional<Linked> link(std::string_view tag) {
  const auto name = unique_name(tag);
  auto listener = listen(name);
  if (!listener) return std::nullopt;
  auto client = connect(name);
  if (!client) return std::nullopt;
  auto server = accept_within(*listener);
  if (!server) return std::nullopt;
  auto [recv, send] = std::move(*server).split();
  return Linked{std::move(*client), std::move(recv), std::move(send)};
}

TEST(Transport, ForkedClientHelloThenRequestAtOnce) {
  auto name = unique_name("fork");
  auto listener = listen(name);
  ASSERT_TRUE(listener) << listener.error().text();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    auto c = connect(name);
    if (!c) ::_exit(2);
    if (!send_hello(*c, Role::Brain) || !codec::write_frame(*c, kRequest)) ::_exit(3);
    auto reply = codec::read_frame(*c);
    ::_exit(reply && reply->kind == "sessions-reply" ? 0 : 4);
  }
  auto conn = accept_within(*listener);
  ASSERT_TRUE(conn) << conn.error().text();
  auto [recv, send] = std::move(*conn).split();
  auto hello = accept_hello(recv, Role::Brain);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(*hello, Hello::make(Role::Brain));
  auto req = codec::read_frame(recv);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(*req, kRequest);
  ASSERT_TRUE(codec::write_frame(send, Envelope::make("sessions-reply", json::Value::array())));

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Transport, HelloVerdicts) {
  struct Case {
    std::string_view what;
    Envelope first;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"brain v1", hello_with(json::to_value(Hello::make(Role::Brain))), ""},
      {"newer version", hello_with({{"protocol_version", 2}, {"role", "brain"}}), ""},
      {"array form", hello_with(json::Value::array({1, "brain"})), ""},
      {"ping first", Envelope::make("ping", nullptr), "expected hello frame, got kind ping"},
      {"wrong role", hello_with({{"protocol_version", 1}, {"role", "broker"}}), "expected peer role Brain, got Broker"},
      {"version 0", hello_with({{"protocol_version", 0}, {"role", "broker"}}),
       "peer protocol version 0 below minimum supported 1"},
      {"no payload", Envelope::make("hello", nullptr), "invalid type: null, expected struct Hello"},
  };
  auto name = unique_name("verdict");
  auto listener = listen(name);
  ASSERT_TRUE(listener);
  for (const auto& c : cases) {
    auto client = connect(name);
    ASSERT_TRUE(client) << c.what;
    // The request follows at once, so a refused connection is closed with it unread.
    ASSERT_TRUE(codec::write_frame(*client, c.first)) << c.what;
    ASSERT_TRUE(codec::write_frame(*client, kRequest)) << c.what;
    {
      auto server = accept_within(*listener);
      ASSERT_TRUE(server) << c.what;
      auto [recv, send] = std::move(*server).split();
      auto hello = accept_hello(recv, Role::Brain);
      if (c.error.empty()) {
        ASSERT_TRUE(hello) << c.what << ": " << hello.error().text();
        EXPECT_EQ(codec::read_frame(recv).value_or(Envelope{}), kRequest) << c.what;
        continue;
      }
      ASSERT_FALSE(hello) << c.what;
      EXPECT_EQ(hello.error().kind, IoErrorKind::InvalidData) << c.what;
      EXPECT_EQ(hello.error().text(), c.error) << c.what;
    }  // refused: dropped with nothing written
    auto seen = codec::read_frame(*client);
    ASSERT_FALSE(seen) << c.what << ": the client was sent a frame";
    EXPECT_EQ(seen.error().kind, IoErrorKind::UnexpectedEof) << c.what << ": " << seen.error().text();
  }
}

TEST(Transport, ConnectFailsAtOnceWithoutListener) {
  auto r = connect(unique_name("none"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

TEST(Transport, ShutdownFromAnotherThreadWakesTheReader) {
  auto linked = link("shut");
  ASSERT_TRUE(linked);
  auto& [c, recv, send] = *linked;
  auto client = &c;
  ShutdownHandle handle = send.shutdown_handle();

  auto reader = std::async(std::launch::async, [&recv] { return codec::read_frame(recv); });
  handle.shutdown();
  ASSERT_EQ(reader.wait_for(kTransportDeadline), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(codec::read_frame(*client).error().kind, IoErrorKind::UnexpectedEof) << "the peer sees the close";

  ShutdownHandle stale;
  {
    auto gone = std::move(*client);
    stale = gone.shutdown_handle();
  }
  stale.shutdown();  // the connection is gone: nothing to do, nothing to crash on
}

// A read fails once its deadline has passed, and only then: a bound the socket kept from a
// nearer deadline does not end a later read early.
TEST(Transport, DeadlineReaderFailsOnlyPastItsDeadline) {
  auto linked = link("deadline");
  ASSERT_TRUE(linked);
  Connection* client = &linked->client;
  DeadlineReader in(linked->recv);
  std::uint8_t byte[1];
  const std::uint8_t one[1] = {'x'};
  auto now = [] { return DeadlineReader::Clock::now(); };

  in.set_deadline(now() + 200ms);
  auto late = in.read(byte);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoErrorKind::TimedOut) << late.error().text();

  // A read near its deadline leaves the socket with a short bound; the next deadline is far. A
  // test starved past that deadline gets TimedOut and sets the bound up again; the bytes it left
  // are read under the far deadline, which keeps the short bound.
  std::size_t unread = 0;
  for (int near = 0; near < 2;) {
    in.set_deadline(now() + 3s);
    ASSERT_TRUE(client->write(one));
    ASSERT_TRUE(client->write(one));
    unread += 2;
    for (near = 0; near < 2; ++near) {
      if (near == 1) std::this_thread::sleep_for(1500ms);
      auto got = in.read(byte);
      if (!got) {
        ASSERT_EQ(got.error().kind, IoErrorKind::TimedOut) << got.error().text();
        break;
      }
      ASSERT_EQ(*got, 1u);
      --unread;
    }
  }
  in.set_deadline(now() + kTransportDeadline);
  for (; unread > 0; --unread) ASSERT_EQ(in.read(byte).value_or(0), 1u);
  std::thread writer([&] {
    std::this_thread::sleep_for(2s);
    (void)client->write(one);
  });
  auto later = in.read(byte);
  writer.join();
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(*later, 1u);
}

}  // namespace
}  // namespace kiv::proto::transport
