#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/endpoint/endpoint.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ElementsAre;
using ::testing::Contains;

TEST(Endpoint, HandshakeIdentitiesAlpnAndMebibyteBothWays) {
  Pair p;
  // Dial with the address as it travels: through its JSON text.
  auto json = nlohmann::ordered_json::parse(p.b->addr().to_json().dump());
  auto addr = EndpointAddr::from_json(json);
  ASSERT_TRUE(addr.has_value()) << addr.error();
  auto accepted = p.b->async_accept(asio::use_future);
  auto dialed = await(p.a->async_connect(*addr, std::string(kPairAlpn), asio::use_future));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  auto out = *dialed;
  auto in = await(accepted);
  ASSERT_NE(in, nullptr);

  EXPECT_EQ(out->remote_id(), p.kb.pk);
  EXPECT_EQ(in->remote_id(), p.ka.pk);
  EXPECT_EQ(out->alpn(), kPairAlpn);
  EXPECT_EQ(in->alpn(), kPairAlpn);
  EXPECT_EQ(p.a->node_id_hex(), to_hex(p.ka.pk));
  ASSERT_EQ(in->remote_addrs().size(), 1u);
  EXPECT_THAT(in->remote_addrs()[0].to_string(), StartsWith("127.0.0.1:"));

  const auto up = pattern(1 << 20, 1);
  const auto down = pattern(1 << 20, 2);
  auto s = await(out->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  write_all(**s, up);
  ASSERT_TRUE(await((*s)->async_finish(asio::use_future)).has_value());

  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(read_all(**r), up);
  write_all(**r, down, 100'000);
  ASSERT_TRUE(await((*r)->async_finish(asio::use_future)).has_value());
  EXPECT_EQ(read_all(**s), down);
}

TEST(Endpoint, RefusedDialsAreNeverAccepted) {
  Pair p;
  auto first_accept = p.b->async_accept(asio::use_future);

  Key other;
  // A dialer other than p.a presents the identity that `make` builds.
  struct Row {
    const char* what;
    std::function<std::expected<std::shared_ptr<quic::Identity>, std::string>()> make;
    bool wrong_id;
    std::string alpn;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {"wrong key", nullptr, true, std::string(kMeshAlpn), "peer presented key " + to_hex(p.kb.pk)},
      {"unknown ALPN", nullptr, false, "kiv-core/unknown/0", "TLS alert 120"},
      {"no key", [&] { return quic::Identity::create_keyless(other.pk, {std::string(kMeshAlpn)}); }, false,
       std::string(kMeshAlpn), "TLS alert 116"},
      {"no ALPN", [&] { return quic::Identity::create_alpnless(other.sk); }, false, std::string(kMeshAlpn),
       "TLS alert 120"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::shared_ptr<Endpoint> dialer = p.a;
    if (row.make) {
      auto identity = row.make();
      ASSERT_TRUE(identity.has_value()) << identity.error();
      EndpointConfig cfg;
      cfg.bind_mode = BindMode::LoopbackOnly;
      auto ep = Endpoint::bind(p.io.io, cfg, *identity);
      ASSERT_TRUE(ep.has_value());
      dialer = *ep;
    }
    EndpointAddr to = p.b->addr();
    if (row.wrong_id) to.id = other.pk;
    auto r = await(dialer->async_connect(to, row.alpn, asio::use_future));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), StartsWith("connect failed: "));
    EXPECT_THAT(r.error().message(), HasSubstr(row.expect));
  }

  // The first connection b ever accepts is the next good one.
  Key kc;
  auto c = bind_loopback(p.io.io, kc);
  auto good = await(c->async_connect(p.b->addr(), std::string(kMeshAlpn), asio::use_future));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  auto in = await(first_accept);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->remote_id(), kc.pk);
}

TEST(Endpoint, DialingOwnIdIsRefused) {
  Pair p;
  auto r = await(p.a->async_connect(p.a->addr(), std::string(kMeshAlpn), asio::use_future));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("connect failed: "));
  EXPECT_THAT(r.error().message(), HasSubstr("ourself"));
}

TEST(Endpoint, FixedPortBindsThatPortAndFailsWhenTaken) {
  IoThreads io;
  Key key;
  TakenUdpPort held;
  const std::uint16_t taken = held.port;

  EndpointConfig cfg;
  cfg.secret_key = key.sk;
  cfg.alpns = {std::string(kMeshAlpn)};
  cfg.bind_mode = BindMode::FixedPort;
  cfg.port = taken;
  auto r = Endpoint::bind(io.io, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("endpoint bind failed: "));
  EXPECT_THAT(r.error().message(), HasSubstr("Address already in use"));

  held.release();  // now the port is free
  auto ok = Endpoint::bind(io.io, cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  for (const auto& a : (*ok)->local_addrs()) EXPECT_EQ(a.port(), taken);
}

TEST(Endpoint, LoopbackOnlyBindsBothLoopbacks) {
  IoThreads io;
  Key key;
  auto ep = bind_loopback(io.io, key);
  std::vector<std::string> hosts;
  for (const auto& a : ep->local_addrs()) {
    EXPECT_NE(a.port(), 0);
    auto text = a.to_string();
    hosts.push_back(text.substr(0, text.rfind(':')));
  }
  EXPECT_THAT(hosts, ElementsAre("127.0.0.1", "[::1]"));
  EXPECT_EQ(ep->addr().addrs, ep->local_addrs());
}

TEST(Endpoint, WildcardBindsAreReachableThroughTheirAddress) {
  IoThreads io;
  Key kd;
  auto dialer = bind_loopback(io.io, kd);
  for (auto mode : {BindMode::AnyPort, BindMode::FixedPort}) {
    Key key;
    EndpointConfig cfg;
    cfg.secret_key = key.sk;
    cfg.alpns = {std::string(kMeshAlpn)};
    cfg.bind_mode = mode;
    cfg.port = 0;  // FixedPort 0: explicit wildcard sockets on ports the system picks
    auto ep = Endpoint::bind(io.io, cfg);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    for (const auto& a : (*ep)->local_addrs()) EXPECT_TRUE(a.is_unspecified()) << a.to_string();
    auto addr = (*ep)->addr();
    ASSERT_FALSE(addr.addrs.empty());
    for (const auto& a : addr.addrs) EXPECT_FALSE(a.is_unspecified()) << a.to_string();
    auto accepted = (*ep)->async_accept(asio::use_future);
    auto out = await(dialer->async_connect(addr, std::string(kMeshAlpn), asio::use_future));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto in = await(accepted);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->remote_id(), kd.pk);
  }
}

TEST(Endpoint, CloseCodeAndReasonReachThePeer) {
  Pair p;
  auto [out, in] = p.connect();
  auto closed = in->async_closed(asio::use_future);
  out->close(42, "bye from B");
  auto info = await(closed);
  EXPECT_EQ(info.kind, CloseInfo::Kind::Application);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 42u);
  EXPECT_EQ(info.reason, "bye from B");
  ASSERT_TRUE(in->close_info().has_value());

  // Operations on a closed connection fail instead of hanging.
  auto s = await(in->async_open_bi(asio::use_future));
  EXPECT_FALSE(s.has_value());
}

TEST(Endpoint, WhatWasWrittenBeforeACloseReachesThePeerBeforeIt) {
  Pair p;
  // Rounds, as the close may or may not catch the writes' flush on its way.
  for (int round = 0; round < 20; ++round) {
    auto [out, in] = p.connect();
    auto accepted = in->async_accept_bi(asio::use_future);
    auto s = await(out->async_open_bi(asio::use_future));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    // Written and closed at once, as a refusal is: a header, its body and the end.
    auto head = (*s)->async_write(pattern(4, 1), asio::use_future);
    auto body = (*s)->async_write(pattern(300, 2), asio::use_future);
    auto end = (*s)->async_finish(asio::use_future);
    out->close(7, "refused");
    auto r = await(accepted);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    quic::Bytes want = pattern(4, 1);
    const auto rest = pattern(300, 2);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(read_all(**r), want) << "round " << round;
    EXPECT_EQ(await(in->async_closed(asio::use_future)).code, 7u);
    EXPECT_TRUE(await(head) && await(body) && await(end));
  }
}

TEST(Endpoint, OneSocketAcceptsAndDials) {
  Pair p;
  auto [a_to_b, b_from_a] = p.connect();
  auto accepted = p.a->async_accept(asio::use_future);
  auto b_to_a = await(p.b->async_connect(p.a->addr(), std::string(kMeshAlpn), asio::use_future));
  ASSERT_TRUE(b_to_a.has_value()) << b_to_a.error().message();
  auto a_from_b = await(accepted);
  ASSERT_NE(a_from_b, nullptr);
  // b's dial left from the socket on which b had accepted a.
  EXPECT_EQ(a_from_b->remote_addrs(), a_to_b->remote_addrs());

  // Both connections carry data.
  for (auto& [from, to] : {std::pair{a_to_b, b_from_a}, std::pair{*b_to_a, a_from_b}}) {
    auto s = await(from->async_open_bi(asio::use_future));
    ASSERT_TRUE(s.has_value());
    write_all(**s, pattern(1000, 3));
    ASSERT_TRUE(await((*s)->async_finish(asio::use_future)).has_value());
    auto r = await(to->async_accept_bi(asio::use_future));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_all(**r), pattern(1000, 3));
  }
}

TEST(Endpoint, IdleConnectionClosesWhileKeptAliveOneSurvives) {
  IoThreads io;
  // Keep-alives five times within the idle time-out: `kept` survives however late a worker runs.
  const TransportConfig keep{std::chrono::seconds(1), std::chrono::seconds(5)};
  const TransportConfig idle{std::chrono::nanoseconds(0), std::chrono::seconds(5)};
  Key ka, kb, kc;
  auto alive = bind_loopback(io.io, ka, {std::string(kMeshAlpn)}, keep);
  auto server = bind_loopback(io.io, kb, {std::string(kMeshAlpn)}, idle);
  auto quiet = bind_loopback(io.io, kc, {std::string(kMeshAlpn)}, idle);

  auto kept = await(alive->async_connect(server->addr(), std::string(kMeshAlpn), asio::use_future));
  ASSERT_TRUE(kept.has_value());
  auto kept_closed = (*kept)->async_closed(asio::use_future);
  // Opened after `kept`, so by the time it times out `kept` has been quiet for longer.
  auto lone = await(quiet->async_connect(server->addr(), std::string(kMeshAlpn), asio::use_future));
  ASSERT_TRUE(lone.has_value());
  auto info = await((*lone)->async_closed(asio::use_future));
  EXPECT_EQ(info.kind, CloseInfo::Kind::IdleTimeout);
  EXPECT_EQ(info.text(), "idle timeout");

  EXPECT_NE(kept_closed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE((*kept)->close_info().has_value());
}

// A UDP socket on 127.0.0.1 that never answers: a peer address that is unreachable.
struct SilentUdp {
  SilentUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    socklen_t len = SocketAddr::capacity();
    ::getsockname(fd, addr.data(), &len);
    addr.set_size(len);
  }
  ~SilentUdp() { ::close(fd); }
  bool received_within(std::chrono::milliseconds d) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 1;
  }
  int fd;
  SocketAddr addr;
};

// Waits until `pred` holds, polling, or fails the test at the deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds d = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Endpoint, DialRacesTheAddressesAndClosesTheLosers) {
  Pair p;
  SilentUdp silent;
  // The unreachable entry first: dialed alone it would fail only at the 10 s handshake time-out.
  EndpointAddr to{p.kb.pk, {silent.addr}};
  for (const auto& a : p.b->addr().addrs) to.addrs.push_back(a);
  auto accepted = p.b->async_accept(asio::use_future);
  auto out = await(p.a->async_connect(to, std::string(kMeshAlpn), asio::use_future), platform::generous(std::chrono::seconds(5)));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ((*out)->remote_addrs().size(), 1u);
  EXPECT_THAT(p.b->addr().addrs, Contains((*out)->remote_addrs().front()));
  EXPECT_TRUE(silent.received_within(std::chrono::milliseconds(0)));  // it was tried first
  // Kept: the accepted side dropped would close the winner too.
  auto in = await(accepted);
  ASSERT_NE(in, nullptr);

  // The loser ends after its closing period; the winner is the one connection left, and once
  // dropped nothing of the dial remains.
  EXPECT_TRUE(eventually([&] { return p.a->connection_count() == 1; }));
  out->reset();
  EXPECT_TRUE(eventually([&] { return p.a->connection_count() == 0; }));
}

TEST(Endpoint, DialFailsOnceEveryAddressFailedAndNamesEach) {
  Pair p;
  Key other;
  // Each address refuses (the key is not the one asked for), so the second needs no stagger.
  EndpointAddr to{other.pk, p.b->addr().addrs};
  ASSERT_EQ(to.addrs.size(), 2u);
  auto r = await(p.a->async_connect(to, std::string(kMeshAlpn), asio::use_future));
  ASSERT_FALSE(r.has_value());
  for (const auto& a : to.addrs) {
    EXPECT_THAT(r.error().message(), HasSubstr(a.to_string() + ": peer presented key " + to_hex(p.kb.pk)));
  }
  EXPECT_TRUE(eventually([&] { return p.a->connection_count() == 0; }));
}

// Ids differ in length as well as bytes (a client picks its first one, of 0 to 20 bytes): one
// that is another's prefix, or the same bytes with a zero more, is another id.
TEST(Endpoint, ConnectionIdTableTellsIdsOfEveryLengthApart) {
  const std::string ids[] = {"", std::string(1, '\0'), "ab", std::string("ab\0", 3), std::string(18, 'x'),
                             std::string(17, 'x'), std::string(20, '\xff')};
  detail::CidMap<std::size_t> table;
  for (std::size_t i = 0; i < std::size(ids); ++i) table.emplace(detail::CidKey(ids[i]), i);
  ASSERT_EQ(table.size(), std::size(ids));
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    auto it = table.find(ids[i]);
    ASSERT_NE(it, table.end()) << i;
    EXPECT_EQ(it->second, i);
    EXPECT_EQ(it->first.view(), ids[i]);
  }
  EXPECT_EQ(table.find(std::string("abc")), table.end());
}

TEST(Endpoint, DefaultTransportConfig) {
  auto t = transport_config();
  EXPECT_EQ(t.keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(t.idle_timeout, std::chrono::seconds(60));
}

TEST(Endpoint, ClosedEndpointYieldsNoMoreAccepts) {
  Pair p;
  auto pending = p.b->async_accept(asio::use_future);
  p.b->close();
  EXPECT_EQ(await(pending), nullptr);
  auto r = await(p.b->async_connect(p.a->addr(), std::string(kMeshAlpn), asio::use_future));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("endpoint is closed"));
}


// Runs `io` on this thread until `f` is ready.
template <class T>
T drive(asio::io_context& io, std::future<T> f) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("timed out waiting for an event");
    io.run_for(std::chrono::milliseconds(10));
  }
  return f.get();
}

// A coroutine parked on an endpoint holds it (or a connection or stream of it), and the endpoint
// holds the coroutine's handler. A runtime that stops before anyone closes the endpoint must
// still free both when it is destroyed.
TEST(Endpoint, OperationsStillPendingGoWithTheRuntime) {
  std::vector<std::weak_ptr<void>> held;
  {
    asio::io_context io;
    SilentUdp silent;
    Key ka, kb, nobody;
    auto a = bind_loopback(io, ka);
    // Discovery on, so a dial by id alone parks on a lookup.
    auto b = bind_loopback(io, kb, {std::string(kMeshAlpn)}, transport_config(), false);
    auto accepted = a->async_accept(asio::use_future);
    auto ba = drive(io, b->async_dial(a->addr(), asio::use_future));
    ASSERT_TRUE(ba) << ba.error().message();
    auto ab = drive(io, std::move(accepted));
    auto s = drive(io, (*ba)->async_open_bi(asio::use_future));
    ASSERT_TRUE(s) << s.error().text;

    auto park = [&io](auto keep, auto op) {
      asio::co_spawn(io, [keep, op]() -> asio::awaitable<void> { (void)co_await op(*keep); }, asio::detached);
    };
    park(a, [](Endpoint& e) { return e.async_accept(asio::use_awaitable); });
    park(b, [to = EndpointAddr{nobody.pk, {silent.addr}}](Endpoint& e) {
      return e.async_dial(to, asio::use_awaitable);  // a handshake nobody answers
    });
    park(b, [to = EndpointAddr{nobody.pk, {}}](Endpoint& e) { return e.async_dial(to, asio::use_awaitable); });
    park(ab, [](Connection& c) { return c.async_accept_bi(asio::use_awaitable); });
    park(ab, [](Connection& c) { return c.async_closed(asio::use_awaitable); });
    park(*s, [](Stream& st) { return st.async_read(1, asio::use_awaitable); });
    // Each is parked once the unanswered dial's first Initial has left.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!silent.received_within(std::chrono::milliseconds(0)) && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(silent.received_within(std::chrono::milliseconds(0)));
    held = {a, b, ab, *ba, *s};
  }
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << i;
}

}  // namespace
}  // namespace kiv::net
