#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/meet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kiv/net/endpoint/test_support_test.hpp"

namespace kiv::net::pairing::meet {
namespace {

using namespace kiv::net::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint64_t kWindow = 56789012;

std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

// A joiner and a seed holder on loopback, and the meet endpoints the test binds for the holder.
struct Meet {
  IoThreads io;
  Key joiner_k, holder_k;
  std::shared_ptr<Endpoint> joiner = bind_loopback(io.io, joiner_k);
  std::shared_ptr<Endpoint> holder = bind_loopback(io.io, holder_k);
  std::vector<std::shared_ptr<Endpoint>> meets;
  std::vector<std::future<void>> serving;

  ~Meet() {
    for (auto& m : meets) m->close();
    // A loop left parked on a closed endpoint would hold it past the runtime.
    for (auto& f : serving) await(f);
    joiner->close();
    holder->close();
  }

  std::shared_ptr<Endpoint> bind(std::uint64_t window) {
    auto ep = bind_host(io.io, "home", window, RelaySetting::Disabled, true, BindMode::LoopbackOnly, 0);
    if (!ep) throw std::runtime_error(ep.error().message());
    meets.push_back(*ep);
    return *ep;
  }
  // Binds the meet endpoint of `window` and answers every probe there with the holder's address.
  void serve(std::uint64_t window, std::chrono::milliseconds limit = kProbeLimit) {
    serving.push_back(asio::co_spawn(io.io, answer_all(bind(window), holder->addr(), limit), asio::use_future));
  }
  static asio::awaitable<void> answer_all(std::shared_ptr<Endpoint> ep, EndpointAddr addr,
                                          std::chrono::milliseconds limit) {
    for (;;) {
      auto r = co_await answer_probe(ep, addr, limit);
      if (!r && r.error().detail() == "meet endpoint closed") co_return;
    }
  }
  ConnResult find(std::uint64_t window, std::chrono::milliseconds limit = kProbeLimit) {
    return await(asio::co_spawn(io.io, meet::find(joiner, "home", window, limit), asio::use_future));
  }
  AddrResult probe(NodeId id) { return await(asio::co_spawn(io.io, meet::probe(joiner, id), asio::use_future)); }
  std::future<std::expected<void, MeetError>> answer_once(std::shared_ptr<Endpoint> ep,
                                                          std::chrono::milliseconds limit = kProbeLimit) {
    return asio::co_spawn(io.io, answer_probe(std::move(ep), holder->addr(), limit), asio::use_future);
  }
  // A raw prober that reaches the meet endpoint at its address.
  std::shared_ptr<Connection> dial(const std::shared_ptr<Endpoint>& meet) {
    auto c = await(joiner->async_connect(meet->addr(), std::string(kPairMeetAlpn), asio::use_future));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
};

// A changed label or layout changes these: every node must derive the same identities.
TEST(PairingMeet, DerivationsMatchFixedVectors) {
  const auto v = rendezvous::value("home", kWindow);
  EXPECT_EQ(hex(v), "fb8e06c68ac71fb0d3676b39fbd6aaad4bddbc8fb3a28157a63f8864b1cd1865");
  EXPECT_EQ(hex(derived_id(v)), "ed17c04113c52197dbd3f562c57de16ae8d666a0990874dc979f38736cd3ab05");
  EXPECT_EQ(derived_secret(v).public_key().to_bytes(), derived_id(v));

  const auto around = rendezvous::window_values("home", kWindow);
  EXPECT_EQ(around[0], rendezvous::value("home", kWindow - 1));
  EXPECT_EQ(around[1], v);
  EXPECT_EQ(around[2], rendezvous::value("home", kWindow + 1));
  const auto first = rendezvous::window_values("home", 0);
  EXPECT_EQ(first[0], rendezvous::value("home", 0));
  EXPECT_EQ(first[1], rendezvous::value("home", 0));
  EXPECT_EQ(first[2], rendezvous::value("home", 1));
  // The name is length-prefixed: "ho" + "me" cannot pass for "home".
  EXPECT_NE(rendezvous::value("home", 1), rendezvous::value("hom", 1));
}

TEST(PairingMeet, AJoinerWithinAWindowOfTheHolderFindsIt) {
  struct Case {
    std::int64_t joiner_offset;  // the joiner's window minus the holder's
  };
  for (const Case c : {Case{0}, Case{1}, Case{-1}}) {
    SCOPED_TRACE(c.joiner_offset);
    Meet m;
    m.serve(kWindow);
    auto conn = m.find(static_cast<std::uint64_t>(static_cast<std::int64_t>(kWindow) + c.joiner_offset));
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->remote_id(), m.holder->node_id());
    EXPECT_EQ((*conn)->alpn(), kPairAlpn);
  }
}

TEST(PairingMeet, NoAnswerEndsWithTheLastProbesError) {
  {
    // Two windows apart no derived identity is bound: every lookup fails.
    Meet m;
    m.serve(kWindow);
    auto conn = m.find(kWindow + 2, 60s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), MeetError::Kind::Endpoint);
    EXPECT_THAT(conn.error().text(), StartsWith("rendezvous meet: connect failed: "));
  }
  {
    // The endpoint of the joiner's own window takes the probe and never answers; its time-out
    // comes last.
    Meet m;
    auto silent = m.bind(kWindow);
    auto conn = m.find(kWindow, 300ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "rendezvous meet protocol error: meet probe timed out");
  }
}

TEST(PairingMeet, TheFirstAddressWinsAndTheOtherProbesAreClosed) {
  Meet m;
  m.serve(kWindow);
  // The next window's endpoint takes the probe and never answers it.
  auto silent = m.bind(kWindow + 1);
  auto held = silent->async_accept(asio::use_future);
  auto conn = m.find(kWindow, 120s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->remote_id(), m.holder->node_id());
  auto probe_conn = await(held);
  ASSERT_TRUE(probe_conn);
  // Long before its 120 s time-out, the losing probe is gone.
  auto why = await(probe_conn->async_closed(asio::use_future));
  EXPECT_EQ(why.reason, "cancelled");
}

// A scripted meet endpoint: it reads the probe and answers with `reply` as it is, finishing its
// side when `finish` is set.
asio::awaitable<void> reply_raw(std::shared_ptr<Endpoint> ep, quic::Bytes reply, bool finish) {
  auto conn = co_await ep->async_accept(asio::use_awaitable);
  if (!conn) co_return;
  auto s = co_await conn->async_accept_bi(asio::use_awaitable);
  if (!s) co_return;
  while (true) {
    auto r = co_await (*s)->async_read(4096, asio::use_awaitable);
    if (!r || r->empty()) break;
  }
  (void)co_await (*s)->async_write(std::move(reply), asio::use_awaitable);
  if (finish) (void)co_await (*s)->async_finish(asio::use_awaitable);
  (void)co_await conn->async_closed(asio::use_awaitable);
}

quic::Bytes with_length(std::uint32_t n, std::string_view body) {
  quic::Bytes out(4);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  for (char ch : body) out.push_back(static_cast<std::uint8_t>(ch));
  return out;
}

TEST(PairingMeet, TheProberBoundsTheReply) {
  Meet m;
  std::string text = m.holder->addr().to_json().dump();
  text.resize(kMaxMeetReplyBytes, ' ');  // JSON allows trailing blanks
  struct Case {
    quic::Bytes reply;
    bool finish;
    std::string error;  // empty: the holder's address comes back
  };
  const Case cases[] = {
      {with_length(4096, text), false, ""},
      // Nothing follows the length, and the stream stays open: a prober that read on would
      // wait for ever.
      {with_length(4097, ""), false, "rendezvous meet protocol error: meet reply too large: 4097"},
      {with_length(5, "{\"id\""), true, "rendezvous meet protocol error: decode addr: "},
      {with_length(9, "{}"), true, "rendezvous meet protocol error: read addr: "},
      {with_length(2, "{}"), true, "rendezvous meet protocol error: decode addr: "},
      {quic::Bytes{0, 0}, true, "rendezvous meet protocol error: read len: "},
  };
  std::uint64_t window = kWindow;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto ep = m.bind(++window);
    asio::co_spawn(m.io.io, reply_raw(ep, c.reply, c.finish), asio::detached);
    auto r = m.probe(derived_id(rendezvous::value("home", window)));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, m.holder->addr());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), MeetError::Kind::Protocol);
      EXPECT_THAT(r.error().text(), StartsWith(c.error));
    }
  }
}

TEST(PairingMeet, TheHolderReadsAtMost4096BytesOfProbe) {
  for (std::size_t size : {std::size_t{1}, kMaxProbeBytes, kMaxProbeBytes + 1}) {
    SCOPED_TRACE(size);
    Meet m;
    auto ep = m.bind(kWindow);
    auto answered = m.answer_once(ep);
    auto conn = m.dial(ep);
    auto s = await(conn->async_open_bi(asio::use_future));
    ASSERT_TRUE(s);
    write_all(**s, quic::Bytes(size, 0x01));
    (void)await((*s)->async_finish(asio::use_future));
    if (size <= kMaxProbeBytes) {
      auto reply = read_all(**s);
      ASSERT_GT(reply.size(), 4u);
      auto addr = EndpointAddr::from_json(nlohmann::ordered_json::parse(reply.begin() + 4, reply.end()));
      EXPECT_EQ(addr, m.holder->addr());
      conn->close(0, "met");
      auto r = await(answered);
      EXPECT_TRUE(r) << r.error().text();
    } else {
      auto r = await(answered);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), StartsWith("rendezvous meet protocol error: read probe: "));
    }
  }
}

TEST(PairingMeet, ASilentProberIsCutOffAtTheLimitAndTheNextOneAnswered) {
  Meet m;
  auto ep = m.bind(kWindow);
  auto first = m.answer_once(ep, 300ms);
  auto silent = m.dial(ep);
  // This one waits behind the silent prober: without the limit, for that prober's whole idle
  // time-out.
  auto next = asio::co_spawn(m.io.io, probe(m.joiner, derived_id(rendezvous::value("home", kWindow))),
                             asio::use_future);
  auto r = await(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rendezvous meet protocol error: probe timed out");
  EXPECT_EQ(await(silent->async_closed(asio::use_future)).reason, "probe timed out");

  auto second = m.answer_once(ep, 5s);
  auto addr = await(next);
  ASSERT_TRUE(addr) << addr.error().text();
  EXPECT_EQ(*addr, m.holder->addr());
  EXPECT_TRUE(await(second));
}

TEST(PairingMeet, ClosedEndpointAndFailedBind) {
  Meet m;
  auto ep = m.bind(kWindow);
  auto pending = m.answer_once(ep);
  ep->close();
  auto r = await(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "meet endpoint closed");

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto bound = bind_host(m.io.io, "home", kWindow, RelaySetting::Disabled, true, BindMode::FixedPort, ntohs(sa.sin_port));
  ::close(fd);
  ASSERT_FALSE(bound);
  EXPECT_THAT(bound.error().message(), StartsWith("endpoint bind failed: "));
}

}  // namespace
}  // namespace kiv::net::pairing::meet
