#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/meet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "kiv/net/pairing/meet_test_util_test.hpp"

namespace kiv::net::pairing::meet {
namespace {

using namespace meet::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// The joiner probes the window before, at and after its own: a holder in any of them is met.
// Window 0 has no window before it, so its first two probes both go to window 0.
TEST(PairingMeet, FindMeetsAHolderOneWindowEitherWay) {
  struct Case {
    std::uint64_t joiner, holder;
  };
  for (const auto& c : {Case{kWindow, kWindow}, Case{kWindow, kWindow - 1}, Case{kWindow, kWindow + 1}, Case{0, 0},
                        Case{0, 1}}) {
    SCOPED_TRACE(::testing::Message() << "joiner " << c.joiner << ", holder " << c.holder);
    Meet m;
    m.serve(c.holder);
    auto accepted = m.holder->async_accept(asio::use_future);
    auto conn = m.find(c.joiner);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->remote_id(), m.holder_k.pk);
    EXPECT_EQ((*conn)->alpn(), kPairAlpn);
    auto in = await(accepted);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->alpn(), kPairAlpn);
  }
}

// Two windows apart nobody answers. On a network the lookups of the three identities go on, so
// each probe ends at its limit; with the joiner's discovery off they fail at once.
TEST(PairingMeet, TwoWindowsApartNobodyIsMet) {
  {
    Meet m(true);
    m.serve(kWindow + 2);
    auto conn = m.find(kWindow, 300ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "rendezvous meet protocol error: meet probe timed out");
  }
  {
    Meet m;
    m.serve(kWindow - 2);
    auto conn = m.find(kWindow, 5s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), MeetError::Kind::Endpoint);
    EXPECT_THAT(conn.error().text(), StartsWith("rendezvous meet: connect failed: no address known for endpoint "));
  }
}

// The first reply wins; probes still waiting on theirs are closed instead of held to their limit.
TEST(PairingMeet, TheFirstAddressWinsAndTheOtherProbesAreCancelled) {
  Meet m;
  auto before = m.bind(kWindow - 1);
  auto after = m.bind(kWindow + 1);
  auto silent_before = before->async_accept(asio::use_future);
  auto silent_after = after->async_accept(asio::use_future);
  m.serve(kWindow);

  auto conn = m.find(kWindow);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->remote_id(), m.holder_k.pk);
  for (auto* f : {&silent_before, &silent_after}) {
    auto probe = await(*f);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(await(probe->async_closed(asio::use_future)).reason, "cancelled");
  }
}

// Answers one probe on `ep` with `reply` as it stands and holds the connection until the prober
// closes it.
std::future<void> reply_raw(std::shared_ptr<Endpoint> ep, quic::Bytes reply) {
  return std::async(std::launch::async, [ep = std::move(ep), reply = std::move(reply)] {
    auto conn = await(ep->async_accept(asio::use_future));
    if (!conn) return;
    auto s = await(conn->async_accept_bi(asio::use_future));
    if (!s) return;
    (void)read_all(**s);
    write_all(**s, reply);
    (void)await(conn->async_closed(asio::use_future));
  });
}

quic::Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

TEST(PairingMeet, AReplyOf4096BytesIsReadAnd4097IsRefusedUnread) {
  const NodeId id = derived_id(rendezvous::value("home", kWindow));
  {
    Meet m;
    std::string text = m.holder->addr().to_json().dump();
    text.resize(kMaxMeetReplyBytes, ' ');
    quic::Bytes reply = be32(kMaxMeetReplyBytes);
    reply.insert(reply.end(), text.begin(), text.end());
    auto served = reply_raw(m.bind(kWindow), std::move(reply));
    auto r = m.probe(id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, m.holder->addr());
    await(served);
  }
  {
    // Only the length is sent: a prober that waited for the body would hang here.
    Meet m;
    auto served = reply_raw(m.bind(kWindow), be32(kMaxMeetReplyBytes + 1));
    auto r = m.probe(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "rendezvous meet protocol error: meet reply too large: 4097");
    await(served);
  }
}

TEST(PairingMeet, TheHolderReadsAtMost4096BytesOfProbe) {
  for (std::size_t size : {std::size_t{1}, kMaxProbeBytes, kMaxProbeBytes + 1}) {
    SCOPED_TRACE(size);
    Meet m;
    auto ep = m.bind(kWindow);
    auto answered = m.answer_once(ep);
    auto conn = m.dial(ep);
    if (size <= kMaxProbeBytes) {
      EXPECT_EQ(raw_probe(conn, size), m.holder->addr());
      auto r = await(answered);
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_THROW(raw_probe(conn, size), std::runtime_error);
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
  auto next = std::async(std::launch::async, [&] { return raw_probe(m.dial(ep)); });
  auto r = await(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "rendezvous meet protocol error: probe timed out");
  EXPECT_EQ(await(silent->async_closed(asio::use_future)).reason, "probe timed out");

  auto second = m.answer_once(ep, platform::generous(5s));
  EXPECT_EQ(await(next), m.holder->addr());
  EXPECT_TRUE(await(second));
}

// A prober closes ("met") once it has read the reply, and that close can beat the holder's finish
// of it. Here it always does: the holder runs on a runtime of the test's own, held from the
// moment its reply is out until the close has reached its endpoint.
TEST(PairingMeet, AProberClosingBeforeTheFinishWasAnswered) {
  // Outlives the endpoints: their threads may still drop a completion bound to its executor.
  asio::io_context held;
  Meet m;
  auto ep = m.bind(kWindow);
  auto answered = asio::co_spawn(held, answer_probe(ep, m.holder->addr(), platform::generous(60s)), asio::use_future);
  auto conn = m.dial(ep);
  auto s = await(conn->async_open_bi(asio::use_future));
  ASSERT_TRUE(s) << s.error().text;
  write_all(**s, quic::Bytes(1, 0x01));
  (void)await((*s)->async_finish(asio::use_future));
  auto len = (*s)->async_read_exact(4, asio::use_future);
  // One handler at a time, until the reply has come: the holder's next step is its finish.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (len.wait_for(20ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    (void)held.run_one_for(20ms);
  }
  auto n = len.get();
  ASSERT_TRUE(n) << n.error().text;
  const std::size_t size = std::size_t{(*n)[0]} << 24 | std::size_t{(*n)[1]} << 16 | std::size_t{(*n)[2]} << 8 | (*n)[3];
  auto body = await((*s)->async_read_exact(size, asio::use_future));
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(EndpointAddr::from_json(nlohmann::ordered_json::parse(body->begin(), body->end())), m.holder->addr());
  conn->close(0, "met");
  while (ep->connection_count() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  while (answered.wait_for(0s) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    (void)held.run_one_for(20ms);
  }
  auto r = answered.get();
  EXPECT_TRUE(r) << r.error().text();
}

// Probers wait one at a time behind the one served; past a few more the newest is closed at
// once, and those waiting are still answered.
TEST(PairingMeet, OnlyAFewProbersWaitWhileOneIsServed) {
  Meet m;
  auto ep = m.bind(kWindow);
  std::vector<std::shared_ptr<Connection>> waiting;
  for (std::size_t i = 0; i < kMeetBacklog; ++i) waiting.push_back(m.dial(ep));
  auto over = await(m.joiner->async_connect(ep->addr(), std::string(kPairMeetAlpn), asio::use_future));
  // The close may beat the end of the handshake: then the dial itself reports it.
  const std::string seen = over ? await((*over)->async_closed(asio::use_future)).text() : over.error().message();
  EXPECT_THAT(seen, HasSubstr("too many connections waiting"));

  auto answered = m.answer_once(ep);
  EXPECT_EQ(raw_probe(waiting.front()), m.holder->addr());
  EXPECT_TRUE(await(answered));
}

TEST(PairingMeet, ClosedEndpointAndFailedBind) {
  Meet m;
  auto ep = m.bind(kWindow);
  auto pending = m.answer_once(ep);
  ep->close();
  auto r = await(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "meet endpoint closed");

  net::testing::TakenUdpPort held;
  auto bound = bind_host(m.io.io, "home", kWindow, RelaySetting::Disabled, true, BindMode::FixedPort, held.port);
  ASSERT_FALSE(bound);
  EXPECT_THAT(bound.error().message(), StartsWith("endpoint bind failed: "));
}

}  // namespace
}  // namespace kiv::net::pairing::meet
