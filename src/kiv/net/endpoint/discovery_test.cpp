#include "kiv/net/endpoint/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/platform/child.hpp"

namespace kiv::net::discovery {
namespace {

using namespace kiv::net::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

Message answer_for(const NodeId& id, const Nonce& nonce, std::vector<SocketAddr> addrs) {
  return Message{Message::Kind::Answer, nonce, id, std::move(addrs)};
}

TEST(PairingLookup, DatagramsAreParsedStrictly) {
  Nonce nonce{};
  nonce.fill(7);
  NodeId id{};
  id.fill(9);
  std::vector<SocketAddr> nine;
  for (std::uint16_t p = 1; p <= 9; ++p) nine.push_back(addr(p % 2 ? "127.0.0.1:" + std::to_string(p) : "[::1]:" + std::to_string(p)));
  const Datagram good = encode(answer_for(id, nonce, nine));
  auto back = parse(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Message::Kind::Answer);
  EXPECT_EQ(back->nonce, nonce);
  EXPECT_EQ(back->id, id);
  EXPECT_EQ(back->addrs, std::vector<SocketAddr>(nine.begin(), nine.begin() + kMaxAddrs));  // the ninth is not sent
  auto query = parse(encode(Message{Message::Kind::Query, nonce, id, {}}));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->kind, Message::Kind::Query);
  EXPECT_TRUE(query->addrs.empty());

  const Datagram one = encode(answer_for(id, nonce, {addr("127.0.0.1:5000")}));
  const std::size_t slot0 = 55, slot1 = slot0 + 19;
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>()> make;
  };
  auto edit = [&](std::size_t at, std::uint8_t v) {
    return [&one, at, v] {
      std::vector<std::uint8_t> d(one.begin(), one.end());
      d[at] = v;
      return d;
    };
  };
  const Case cases[] = {
      {"short", [&] { return std::vector<std::uint8_t>(one.begin(), one.end() - 1); }},
      {"long",
       [&] {
         std::vector<std::uint8_t> d(one.begin(), one.end());
         d.push_back(0);
         return d;
       }},
      {"magic", edit(0, 'X')},
      {"version", edit(4, 2)},
      {"kind", edit(5, 3)},
      {"no address in an answer",
       [&] {
         const auto d = encode(answer_for(id, nonce, {}));
         return std::vector<std::uint8_t>(d.begin(), d.end());
       }},
      {"more slots than there are", edit(54, kMaxAddrs + 1)},
      {"a query with an address", edit(5, 1)},
      {"family", edit(slot0, 5)},
      {"IPv4 with bytes past its four", edit(slot0 + 9, 1)},
      {"port 0", [&] {
         auto d = edit(slot0 + 17, 0)();
         d[slot0 + 18] = 0;
         return d;
       }},
      {"unspecified address", [&] {
         auto d = edit(slot0 + 1, 0)();
         d[slot0 + 4] = 0;
         return d;
       }},
      {"a byte in an unused slot", edit(slot1 + 3, 1)},
  };
  ASSERT_TRUE(parse(one));
  for (const auto& c : cases) EXPECT_FALSE(parse(c.make())) << c.what;
}

// A datagram socket of the test's own on the discovery port: it hears every query on this host.
struct FakeAnswerer {
  FakeAnswerer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind discovery port");
  }
  ~FakeAnswerer() { ::close(fd); }

  // The next query for `id` (other tests ask for other ids meanwhile), and who sent it.
  std::pair<Message, sockaddr_in> next_query(const NodeId& id) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      std::array<std::uint8_t, kDatagramSize + 1> buf{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto m = parse(std::span(buf).first(static_cast<std::size_t>(n)));
      if (m && m->kind == Message::Kind::Query && m->id == id) return {*m, from};
    }
    throw std::runtime_error("no query came");
  }
  void send(std::span<const std::uint8_t> d, const sockaddr_in& to) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  int fd = -1;
};

using LookupResult = std::expected<std::vector<SocketAddr>, std::string>;

std::future<LookupResult> look_up(asio::io_context& io, const NodeId& id, std::chrono::milliseconds limit) {
  auto p = std::make_shared<std::promise<LookupResult>>();
  auto f = p->get_future();
  (void)Query::start(io, id, true, limit, [p](LookupResult r) { p->set_value(std::move(r)); });
  return f;
}

// Only an answer of the asked size, kind, nonce and id counts.
TEST(PairingLookup, ForgedAnswersAreIgnored) {
  IoThreads io;
  FakeAnswerer fake;
  Key target;
  auto result = look_up(io.io, target.pk, kDeadline);
  auto [q, asker] = fake.next_query(target.pk);

  Nonce other_nonce = q.nonce;
  other_nonce[0] ^= 1;
  NodeId other_id = target.pk;
  other_id[0] ^= 1;
  const Datagram short_one = encode(answer_for(target.pk, q.nonce, {addr("127.0.0.1:1001")}));
  fake.send(std::span(short_one).first(kDatagramSize - 1), asker);
  fake.send(encode(answer_for(target.pk, other_nonce, {addr("127.0.0.1:1002")})), asker);
  fake.send(encode(answer_for(other_id, q.nonce, {addr("127.0.0.1:1003")})), asker);
  fake.send(encode(Message{Message::Kind::Query, q.nonce, target.pk, {}}), asker);
  fake.send(encode(answer_for(target.pk, q.nonce, {addr("127.0.0.1:1004"), addr("[::1]:1004")})), asker);

  auto r = await(result);
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(*r, ElementsAre(addr("127.0.0.1:1004"), addr("[::1]:1004")));
}

// An answer only says where to dial; the handshake still wants the asked key.
TEST(PairingLookup, AnAnswerPointingElsewhereFailsTheHandshake) {
  IoThreads io;
  FakeAnswerer fake;
  Key kd, decoy_k, target;
  auto dialer = bind_loopback(io.io, kd, {std::string(kMeshAlpn)}, transport_config(), false);
  auto decoy = bind_loopback(io.io, decoy_k);
  auto dialed = dialer->async_connect(EndpointAddr{target.pk, {}}, std::string(kMeshAlpn), asio::use_future);
  auto [q, asker] = fake.next_query(target.pk);
  fake.send(encode(answer_for(target.pk, q.nonce, decoy->addr().addrs)), asker);
  auto c = await(dialed);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), EndpointError::Kind::Connect);
}

// A connect parked on a lookup ends with its endpoint, not at the lookup's limit.
TEST(PairingLookup, ClosingTheEndpointEndsItsLookups) {
  IoThreads io;
  FakeAnswerer fake;  // sees the query go out, so the connect is parked on it
  Key kd, nobody;
  auto dialer = bind_loopback(io.io, kd, {std::string(kMeshAlpn)}, transport_config(), false);
  auto dialed = dialer->async_connect(EndpointAddr{nobody.pk, {}}, std::string(kMeshAlpn), asio::use_future);
  (void)fake.next_query(nobody.pk);
  dialer->close();
  auto c = await(dialed, discovery::kLookupLimit / 2);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connect failed: endpoint is closed");
}

// A well-formed query flood does not starve a genuine asker: each source socket spends only its
// own share of the answers, even one on the asker's own address (every asker on this host asks
// from 127.0.0.1), and a flood spread over many ports stays within what all sources may spend.
TEST(PairingLookup, AGenuineAskerIsAnsweredDuringAQueryFlood) {
  struct Row {
    const char* name;
    const char* from;
    std::size_t sockets;
  };
  const Row rows[] = {
      {"another address", "127.0.0.77", 1},
      {"the asker's own address, another port", "127.0.0.1", 1},
      {"the asker's own address, many ports", "127.0.0.1", 512},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IoThreads io;
    Key target;
    auto responder = Responder::open(io.io, target.pk, true, {addr("127.0.0.1:4242")});
    ASSERT_NE(responder, nullptr) << "port " << kPort << " cannot be bound";
    std::vector<int> fds;
    for (std::size_t i = 0; i < row.sockets; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, row.from, &from.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    std::thread flood([&] {
      Nonce n{};
      std::size_t next = 0;
      while (!stop.load()) {
        // Some thousands a second: far beyond any one source's answers, and beyond what all
        // sources once shared, yet well within what the listener reads, so its socket does not
        // drop the genuine query.
        for (int i = 0; i < 8; ++i) {
          ++n[0];
          const Datagram q = encode(Message{Message::Kind::Query, n, target.pk, {}});
          const int fd = fds[next++ % fds.size()];
          if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Past every burst: from here on, the flood alone would take every answer it is given.
    while (sent.load() < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto r = await(look_up(io.io, target.pk, std::chrono::seconds(3)));
    stop = true;
    flood.join();
    for (const int fd : fds) ::close(fd);
    responder->stop();
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(*r, ElementsAre(addr("127.0.0.1:4242")));
  }
}

// An endpoint in another process on this host, with its discovery on or off.
struct Peer {
  explicit Peer(bool discovery) {
    platform::SpawnOptions opts;
    opts.stdin_mode = platform::Stdio::Piped;
    opts.stdout_mode = platform::Stdio::Piped;
    auto c = platform::spawn_child(KIV_LOOKUP_PEER, {discovery ? "on" : "off"}, opts);
    if (!c) throw std::runtime_error("spawn lookup peer");
    child.emplace(std::move(*c));
    std::string line;
    std::array<std::uint8_t, 128> buf{};
    while (line.find('\n') == std::string::npos) {
      auto n = child->stdout_pipe->read(buf);
      if (!n || *n == 0) throw std::runtime_error("lookup peer ended: " + line);
      line.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto parsed = node_id_from_hex(line.substr(0, line.find('\n')));
    if (!parsed) throw std::runtime_error("lookup peer said: " + line);
    id = *parsed;
  }
  ~Peer() {
    child->stdin_pipe.reset();  // its end of input: it closes and exits
    (void)child->process.wait();
  }
  std::optional<platform::SpawnedChild> child;
  NodeId id{};
};

TEST(PairingLookup, AnotherProcessIsFoundByBroadcastOnLoopbackWithDiscoveryOn) {
  IoThreads io;
  Key kon, koff;
  auto asker = bind_loopback(io.io, kon, {std::string(kMeshAlpn)}, transport_config(), false);
  auto book_only = bind_loopback(io.io, koff);

  Peer listening(true);
  auto c = await(asker->async_connect(EndpointAddr{listening.id, {}}, std::string(kMeshAlpn), asio::use_future));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->remote_id(), listening.id);
  auto none = await(book_only->async_connect(EndpointAddr{listening.id, {}}, std::string(kMeshAlpn), asio::use_future));
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no address known for endpoint"));

  // A peer with its discovery off answers nobody.
  Peer silent(false);
  auto r = await(look_up(io.io, silent.id, std::chrono::milliseconds(1500)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kiv::net::discovery
