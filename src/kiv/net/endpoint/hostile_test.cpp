// Endpoints under peers that do not play along: handshake floods and peers that restart.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/platform/memory_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;

// The bound a dial gets from its callers (the host's QUIC operation bound), widened for a
// sanitizer.
constexpr auto kDialBound = platform::generous(std::chrono::seconds(10));

SocketAddr v4_of(const Endpoint& ep) {
  for (const auto& a : ep.local_addrs()) {
    if (a.family() == AF_INET) return a;
  }
  throw std::runtime_error("no IPv4 socket");
}

// `ep` by its IPv4 address alone. A dial to all of its addresses races them, and a handshake
// slower than the stagger (on a loaded machine) brings a second attempt: a connection more at
// `ep`, which the tests that count its connections or its closes would take for one of theirs.
EndpointAddr one_address(const Endpoint& ep) { return EndpointAddr{ep.node_id(), {v4_of(ep)}}; }

void send_all(int fd, const SocketAddr& to, CaptureSink& sink) {
  for (const auto& d : sink.out) ::sendto(fd, d.data(), d.size(), 0, to.data(), to.size());
  sink.out.clear();
}

// Initials that followed a Retry, not yet sent, and the sockets they are to leave from.
struct HeldInitials {
  std::vector<std::unique_ptr<Fd>> socks;
  std::vector<std::pair<std::size_t, quic::Bytes>> datagrams;  // socket index, datagram
  void send(const SocketAddr& to) {
    for (const auto& [k, d] : datagrams) ::sendto(socks[k]->fd, d.data(), d.size(), 0, to.data(), to.size());
  }
};

// Real client Initials to `to`, from `sources` loopback addresses in turn, whose clients never
// finish the handshake. With `prove`, each client first follows the acceptor's Retry (so its
// address is proved) before it goes quiet; given `held`, those second Initials are kept there
// instead of sent.
void flood(const SocketAddr& to, const NodeId& peer, std::size_t count, std::size_t sources, bool prove,
           HeldInitials* held = nullptr) {
  Key key;
  auto identity = quic::Identity::create(key.sk, {});
  if (!identity) throw std::runtime_error(identity.error());
  HeldInitials own;
  auto& socks = (held != nullptr ? *held : own).socks;
  for (std::size_t k = 0; k < sources; ++k) {
    socks.push_back(udp_on(sources == 1 ? "127.0.0.1" : fmt::format("127.0.{}.{}", 1 + k / 200, 1 + k % 200)));
  }
  std::vector<std::uint8_t> buf(quic::kMaxRxDatagram);
  std::vector<std::uint8_t> scratch(quic::kTxScratchBytes);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = socks[i % sources]->fd;
    const auto local = local_of(fd);
    auto c = quic::Conn::connect(*identity, quic::Settings{}, local, to, peer, std::string(kMeshAlpn), quic::now_ns());
    if (!c) throw std::runtime_error(c.error());
    CaptureSink sink;
    (*c)->write(quic::now_ns(), sink, scratch);
    send_all(fd, to, sink);
    if (!prove) continue;
    // The answer to this client (a Retry, or the acceptor's first flight) names its id. A client
    // that went on past a Retry would finish its handshake, so only a Retry is followed.
    const auto mine = (*c)->local_cids();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&pfd, 1, 1000) < 0) {
        throw std::runtime_error("no answer to a flood Initial");
      }
      if (pfd.revents == 0) continue;
      auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      std::span<const std::uint8_t> pkt(buf.data(), static_cast<std::size_t>(n));
      auto info = quic::decode_packet(pkt);
      if (!info || std::find(mine.begin(), mine.end(), info->dcid) == mine.end()) continue;
      if ((pkt[0] & 0xf0) != 0xf0) break;  // not a Retry: the acceptor holds this one already
      (*c)->recv(local, to, pkt, quic::now_ns());
      (*c)->write(quic::now_ns(), sink, scratch);
      if (held != nullptr) {
        for (auto& d : sink.out) held->datagrams.emplace_back(i % sources, std::move(d));
        sink.out.clear();
      } else {
        send_all(fd, to, sink);
      }
      break;
    }
  }
}

// A genuine dial from `dialer` (key `kc`) that `b` accepts; the dialer's side in `*dialed`.
void genuine_dial(Endpoint& b, Endpoint& dialer, const Key& kc, std::shared_ptr<Connection>* dialed = nullptr) {
  auto accepted = b.async_accept(asio::use_future);
  auto out = await(dialer.async_dial(one_address(b), asio::use_future), kDialBound);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto in = await(accepted, kDialBound);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->remote_id(), kc.pk);
  if (dialed != nullptr) *dialed = *out;
}

TEST(EndpointHostile, RealDialCompletesAfterHandshakeFlood) {
  struct Row {
    const char* what;
    std::size_t sources;
    bool prove;
  };
  const Row rows[] = {
      {"unanswered, one source", 1, false},
      {"unanswered, many sources", 160, false},
      {"proved by Retry, then quiet, many sources", 160, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    IoThreads io;
    Key kb, kc;
    auto b = bind_loopback(io.io, kb);
    flood(v4_of(*b), kb.pk, 1100, row.sources, row.prove);

    auto dialer = bind_loopback(io.io, kc);
    ASSERT_NO_FATAL_FAILURE(genuine_dial(*b, *dialer, kc));
  }
}

// What a crowd of unfinished handshakes freed is handed on to be given back, and so is what the
// closing table held once it has emptied; a connection that finished its handshake and closed
// is not such a crowd while its close is kept.
TEST(EndpointHostile, UnfinishedHandshakesGoneAreReported) {
  IoThreads io;
  Key kb, kc;
  // Shared: a run already posted may outlive this scope.
  auto reported = std::make_shared<std::atomic<int>>(0);
  auto b = bind_loopback(io.io, kb, {std::string(kMeshAlpn)}, transport_config(), true, [reported] { ++*reported; });

  auto dialer = bind_loopback(io.io, kc);
  std::shared_ptr<Connection> out;
  ASSERT_NO_FATAL_FAILURE(genuine_dial(*b, *dialer, kc, &out));
  out->close(0, {});
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Read in this order, a report seen means the table was empty by then.
  for (;;) {
    const int seen = reported->load();
    const std::size_t closing = b->closing_count();
    ASSERT_TRUE(seen == 0 || closing == 0) << "reported while " << closing << " closes are kept";
    if ((seen > 0 && b->connection_count() == 0) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(b->connection_count(), 0u);
  EXPECT_GT(reported->load(), 0) << "the closing table emptied unreported";

  // Past one source's share, each new handshake replaces that source's oldest.
  reported->store(0);
  flood(v4_of(*b), kb.pk, 400, 1, true);
  while (reported->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(reported->load(), 0);
}

// A crowd that closes as soon as its handshakes are done, or is closed: each leaves the live
// tables as its close comes, its transport state going with it, and only its close stays.
TEST(EndpointHostile, ClosedConnectionsKeepOnlyTheirClose) {
  IoThreads io;
  Key kb, kc;
  auto b = bind_loopback(io.io, kb);
  auto crowd = bind_loopback(io.io, kc);
  constexpr std::size_t kCrowd = 64;
  const EndpointAddr to = one_address(*b);
  std::vector<std::shared_ptr<Connection>> in, out;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    auto accepted = b->async_accept(asio::use_future);
    auto dialed = await(crowd->async_dial(to, asio::use_future), kDialBound);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
    out.push_back(*dialed);
    in.push_back(await(accepted, kDialBound));
    ASSERT_NE(in.back(), nullptr);
  }
  std::vector<std::future<CloseInfo>> closed;
  for (auto& c : in) closed.push_back(c->async_closed(asio::use_future));
  for (std::size_t i = 0; i < kCrowd; ++i) (i % 2 == 0 ? out[i] : in[i])->close(1, "done");
  for (auto& f : closed) (void)await(f);
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_LE(b->closing_count(), kCrowd);
  // The period ends for all of them.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (b->closing_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b->closing_count(), 0u);
}

// In its closing period a connection answers its peer's late packets with its close, ever more
// rarely, though nothing of its transport is left.
TEST(EndpointHostile, ClosingConnectionAnswersALatePacketWithItsClose) {
  IoThreads io;
  Key kb;
  auto b = bind_loopback(io.io, kb);
  auto accepted = b->async_accept(asio::use_future);
  RawClient client(v4_of(*b), kb.pk);
  client.run_until([&] { return client.conn->state() == quic::Conn::State::Established; });
  auto in = await(accepted);
  ASSERT_NE(in, nullptr);
  const quic::Bytes late = client.sent.back();

  in->close(7, "bye");
  const quic::Bytes close = client.run_until([&] { return client.conn->state() >= quic::Conn::State::Closing; });
  ASSERT_TRUE(client.conn->close_info().has_value());
  EXPECT_EQ(client.conn->close_info()->code, 7u) << client.conn->close_info()->text();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (b->closing_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(b->closing_count(), 1u);
  EXPECT_EQ(b->connection_count(), 0u);

  // Answered at the first, second and fourth late packet.
  for (int i = 0; i < 4; ++i) client.resend(late);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.receive(), close) << i;
}

EndpointConfig waiting_config(const Key& key, std::size_t max_unaccepted,
                              std::function<PeerStanding(const NodeId&, std::string_view)> standing) {
  EndpointConfig cfg = endpoint_config(key);
  cfg.max_unaccepted = max_unaccepted;
  cfg.standing = [standing = std::move(standing)](Arrival& a) { return standing(a.peer, a.alpn); };
  cfg.refuse_code = 16;
  cfg.refuse_reason = "no place for you";
  return cfg;
}

// Strangers fill the queue of connections waiting for an accept: one more is refused, and its
// dial fails; a known peer takes the oldest stranger's place.
TEST(EndpointHostile, KnownPeerTakesTheOldestWaitingStrangersPlace) {
  constexpr std::size_t kWaiting = 4;
  IoThreads io;
  Key kb, ks, kk;
  auto b = Endpoint::bind(io.io, waiting_config(kb, kWaiting, [known = kk.pk](const NodeId& peer, std::string_view) {
                            return peer == known ? PeerStanding::Known : PeerStanding::Stranger;
                          })).value();
  auto strangers = bind_loopback(io.io, ks);
  std::vector<std::shared_ptr<Connection>> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    auto r = await(strangers->async_dial(one_address(*b), asio::use_future), kDialBound);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    waiting.push_back(*r);
  }
  auto refused = await(strangers->async_dial(one_address(*b), asio::use_future), kDialBound);
  ASSERT_FALSE(refused.has_value()) << "a stranger beyond the queue was told it dialled";
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("too many connections waiting"));

  auto known = bind_loopback(io.io, kk);
  auto dialed = await(known->async_dial(one_address(*b), asio::use_future), kDialBound);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  auto gone = await(waiting.front()->async_closed(asio::use_future));
  EXPECT_THAT(gone.text(), ::testing::HasSubstr("too many connections waiting"));

  std::vector<NodeId> taken;
  while (auto c = b->try_accept()) taken.push_back(c->remote_id());
  ASSERT_EQ(taken.size(), kWaiting);
  EXPECT_EQ(taken.back(), kk.pk);
  for (std::size_t i = 0; i + 1 < kWaiting; ++i) EXPECT_EQ(taken[i], ks.pk) << i;
}

// With the queue of those waiting for an accept full, a newcomer that may displace takes only the
// place of a waiting stranger that has sent nothing and is older than the floor: one that spoke
// keeps its place, and a newcomer that finds nobody silent is refused.
TEST(EndpointHostile, ANewcomerTakesOnlyTheWaitingPlaceOfASilentStranger) {
  const auto floor = platform::generous(std::chrono::milliseconds(1500));
  IoThreads io;
  Key kb, kd;
  auto cfg = waiting_config(kb, 2, [](const NodeId&, std::string_view) { return PeerStanding::StrangerMayDisplace; });
  cfg.silent_floor = floor;
  auto b = Endpoint::bind(io.io, cfg).value();
  auto dialer = bind_loopback(io.io, kd);
  auto dial = [&] { return await(dialer->async_dial(one_address(*b), asio::use_future), kDialBound); };
  auto silent = dial();
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  auto speaking = dial();
  ASSERT_TRUE(speaking.has_value()) << speaking.error().message();
  auto st = await((*speaking)->async_open_bi(asio::use_future));
  ASSERT_TRUE(st.has_value()) << st.error().text;
  ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'h'}, asio::use_future)).has_value());
  std::this_thread::sleep_for(floor + std::chrono::milliseconds(100));

  auto newcomer = dial();
  ASSERT_TRUE(newcomer.has_value()) << newcomer.error().message();
  EXPECT_THAT(await((*silent)->async_closed(asio::use_future)).text(), ::testing::HasSubstr("too many connections waiting"));
  auto refused = dial();
  ASSERT_FALSE(refused.has_value()) << "a newcomer took the place of a peer that spoke, or of one just in";
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("too many connections waiting"));
  EXPECT_FALSE((*speaking)->close_info().has_value());
}

// Strangers share one budget of handshakes and of stream credit: past the handshakes, an Initial
// is refused before any work; past the credit, a stranger's ended stream gives it no new one. A
// known peer's credit comes back at once.
TEST(EndpointHostile, StrangersShareOneBudgetOfHandshakesAndStreamCredit) {
  IoThreads io;
  {
    SCOPED_TRACE("handshakes");
    Key kb, kd;
    auto cfg = endpoint_config(kb);
    cfg.stranger_work.handshakes_per_second = 0;
    cfg.stranger_work.handshake_burst = 2;
    auto b = Endpoint::bind(io.io, cfg).value();
    auto dialer = bind_loopback(io.io, kd);
    const EndpointAddr to = one_address(*b);  // one handshake per dial
    for (int i = 0; i < 2; ++i) {
      auto r = await(dialer->async_dial(to, asio::use_future), kDialBound);
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    }
    auto r = await(dialer->async_dial(to, asio::use_future), kDialBound);
    ASSERT_FALSE(r.has_value()) << "a handshake past the budget was taken";
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("too many handshakes at once"));
  }
  struct Row {
    const char* what;
    PeerStanding standing;
    bool credit_back;
  };
  for (const Row& row : {Row{"stranger", PeerStanding::Stranger, false}, Row{"known", PeerStanding::Known, true}}) {
    SCOPED_TRACE(row.what);
    Key kb, kd;
    auto cfg = waiting_config(kb, 256, [&](const NodeId&, std::string_view) { return row.standing; });
    cfg.restrain_accepted = true;
    cfg.stranger_work.streams_per_second = 0;
    cfg.stranger_work.stream_burst = 0;
    auto b = Endpoint::bind(io.io, cfg).value();
    auto dialer = bind_loopback(io.io, kd);
    auto conn = await(dialer->async_dial(one_address(*b), asio::use_future), kDialBound);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto in = await(b->async_accept(asio::use_future));
    ASSERT_NE(in, nullptr);
    // Every stream the restraint allows, each ended both ways.
    for (std::uint64_t i = 0; i < quic::kRestrainedBidiStreams; ++i) {
      auto st = await((*conn)->async_open_bi(asio::use_future));
      ASSERT_TRUE(st.has_value()) << st.error().text;
      ASSERT_TRUE(await((*st)->async_write(quic::Bytes{'x'}, asio::use_future)).has_value());
      ASSERT_TRUE(await((*st)->async_finish(asio::use_future)).has_value());
      auto mine = await(in->async_accept_bi(asio::use_future));
      ASSERT_TRUE(mine.has_value()) << mine.error().text;
      EXPECT_EQ(read_all(**mine), quic::Bytes{'x'});
      ASSERT_TRUE(await((*mine)->async_finish(asio::use_future)).has_value());
      EXPECT_EQ(read_all(**st), quic::Bytes{});
    }
    auto next = (*conn)->async_open_bi(asio::use_future);
    if (row.credit_back) {
      auto st = await(next);
      EXPECT_TRUE(st.has_value()) << st.error().text;
    } else {
      EXPECT_EQ(next.wait_for(platform::generous(std::chrono::milliseconds(300))), std::future_status::timeout)
          << "a stranger's credit came back past the budget";
      (*conn)->close(0, {});
    }
  }
}

// A peer the application refuses as its handshake completes never learns that it was
// confirmed: its dial fails with the close.
TEST(EndpointHostile, DialRefusedAsItsHandshakeCompletesFails) {
  IoThreads io;
  Key kb, kc;
  auto b = Endpoint::bind(io.io, waiting_config(kb, 256, [](const NodeId&, std::string_view) {
                            return PeerStanding::Refused;
                          })).value();
  auto dialer = bind_loopback(io.io, kc);
  auto r = await(dialer->async_dial(b->addr(), asio::use_future), kDialBound);
  ASSERT_FALSE(r.has_value()) << "a refused dial succeeded";
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("closed by peer with code 16: no place for you"));
  EXPECT_EQ(b->try_accept(), nullptr);
}

// Proved Initials from a few sources, all read in one batch: each past a source's share of
// half-open handshakes replaces that source's oldest, whose state (about 100 KB) must go then,
// not when the batch is done.
TEST(EndpointHostile, HandshakesAbandonedWithinOneBatchAreFreedAtOnce) {
  IoThreads io;
  Key kb, kc;
  auto b = bind_loopback(io.io, kb);
  HeldInitials held;
  flood(v4_of(*b), kb.pk, 1000, 16, true, &held);
  ASSERT_GT(held.datagrams.size(), 800u);

  // Both io threads wait while the whole flood lands in the socket, so it is read as one batch.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> parked{0};
  for (std::size_t t = 0; t < io.threads.size(); ++t) {
    asio::post(io.io, [&parked, gate] {
      ++parked;
      gate.wait();
    });
  }
  while (parked.load() < static_cast<int>(io.threads.size())) std::this_thread::yield();
  ::malloc_trim(0);  // the flood's own clients are gone; what they held must not hide the peak
  const double before = platform::testing::status_mib("VmRSS");
  platform::testing::reset_peak();
  held.send(v4_of(*b));
  go.set_value();

  // The genuine dial's Initial comes after the flood in the socket, so it completes only once the
  // batch has been handled.
  auto dialer = bind_loopback(io.io, kc);
  auto out = await(dialer->async_dial(one_address(*b), asio::use_future), kDialBound);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // AddressSanitizer keeps what is freed in quarantine, so there the peak says nothing.
  if (platform::kSanitizerSlowdown == 1) {
    EXPECT_LT(platform::testing::status_mib("VmHWM") - before, 32.0);
  }
}

TEST(EndpointHostile, JunkDatagramsLeaveTheEndpointServing) {
  IoThreads io;
  Key kb, kc;
  auto b = bind_loopback(io.io, kb);
  auto junk = udp_on("127.0.0.1");
  const auto to = v4_of(*b);
  quic::Bytes short_unknown(60, 0x5a);
  short_unknown[0] = 0x41;
  for (const quic::Bytes& d : {quic::Bytes{}, quic::Bytes{0x40}, quic::Bytes{0xc0, 0, 0, 0, 1}, short_unknown}) {
    ::sendto(junk->fd, d.data(), d.size(), 0, to.data(), to.size());
  }
  // Runs sent in one go, which the kernel may hand over joined: of junk, of short headers for
  // no connection, of datagrams longer than any peer may send, each with a shorter last one.
  const auto send_run = [&](std::uint8_t first, std::uint16_t segment, std::size_t len) {
    quic::Bytes run(len, 0x5a);
    for (std::size_t off = 0; off < len; off += segment) run[off] = first;
    iovec iov{run.data(), run.size()};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(to.data());
    mh.msg_namelen = to.size();
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    ::sendmsg(junk->fd, &mh, 0);
  };
  send_run(0x00, 1200, 10 * 1200 + 700);
  send_run(0x41, 1200, 20 * 1200 + 61);
  send_run(0x41, 4000, 5 * 4000 + 100);
  auto dialer = bind_loopback(io.io, kc);
  auto out = await(dialer->async_dial(b->addr(), asio::use_future), kDialBound);
  ASSERT_TRUE(out.has_value()) << out.error().message();
}

// A UDP relay on 127.0.0.1: the client sees one peer address while the endpoint behind it changes.
class Relay {
 public:
  explicit Relay(SocketAddr target) : front_(udp_on("127.0.0.1")), back_(udp_on("127.0.0.1")), target_(target) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr front() const { return local_of(front_->fd); }
  // While dropping, nothing passes either way.
  void set_dropping(bool on) { dropping_ = on; }
  void retarget(SocketAddr t) {
    std::lock_guard lock(mu_);
    target_ = t;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd pfds[2] = {{front_->fd, POLLIN, 0}, {back_->fd, POLLIN, 0}};
      if (::poll(pfds, 2, 20) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (pfds[k].revents == 0) continue;
        SocketAddr from;
        socklen_t len = SocketAddr::capacity();
        auto n = ::recvfrom(pfds[k].fd, buf.data(), buf.size(), 0, from.data(), &len);
        if (n < 0) continue;
        from.set_size(len);
        std::lock_guard lock(mu_);
        if (dropping_) continue;
        if (k == 0) {
          client_ = from;
          ::sendto(back_->fd, buf.data(), static_cast<std::size_t>(n), 0, target_.data(), target_.size());
        } else if (from == target_ && !client_.empty()) {
          ::sendto(front_->fd, buf.data(), static_cast<std::size_t>(n), 0, client_.data(), client_.size());
        }
      }
    }
  }

  std::unique_ptr<Fd> front_, back_;
  std::mutex mu_;
  SocketAddr target_, client_;
  std::atomic<bool> dropping_{false}, stop_{false};
  std::thread thread_;
};

void echo_once(const std::shared_ptr<Connection>& out, const std::shared_ptr<Connection>& in) {
  auto s = await(out->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  write_all(**s, pattern(1000, 7));
  ASSERT_TRUE(await((*s)->async_finish(asio::use_future)).has_value());
  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(read_all(**r), pattern(1000, 7));
}

TEST(EndpointHostile, PeerRestartedUnderTheSameKeyResetsTheOldConnectionAtOnce) {
  IoThreads io;
  Key ka, kb;
  auto a = bind_loopback(io.io, ka);  // default transport: 60 s idle time-out
  auto b = bind_loopback(io.io, kb);
  Relay relay(v4_of(*b));
  const EndpointAddr b_addr{kb.pk, {relay.front()}};

  auto accepted = b->async_accept(asio::use_future);
  auto old = await(a->async_dial(b_addr, asio::use_future));
  ASSERT_TRUE(old.has_value()) << old.error().message();
  auto in = await(accepted);
  ASSERT_NE(in, nullptr);
  echo_once(*old, in);

  // b vanishes without a word reaching a (its close is lost), and comes back under its key.
  relay.set_dropping(true);
  std::weak_ptr<Endpoint> gone = b;
  in.reset();
  b.reset();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!gone.expired()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the old endpoint never went away";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto b2 = bind_loopback(io.io, kb);
  relay.retarget(v4_of(*b2));
  relay.set_dropping(false);

  // a's next packet on the old connection meets the new run, which resets it. A retransmission
  // of a's may draw the reset before the stream opens: then the open fails on the reset.
  auto closed = (*old)->async_closed(asio::use_future);
  if (auto s = await((*old)->async_open_bi(asio::use_future))) (*s)->async_write(pattern(100, 1), [](WriteResult) {});
  auto info = await(closed);
  EXPECT_EQ(info.kind, CloseInfo::Kind::StatelessReset) << info.text();

  auto accepted2 = b2->async_accept(asio::use_future);
  auto fresh = await(a->async_dial(b_addr, asio::use_future), kDialBound);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  auto in2 = await(accepted2);
  ASSERT_NE(in2, nullptr);
  echo_once(*fresh, in2);
}

// Handshake datagrams past their share of the strand's time wait for later turns, which the
// share's refill brings: a crowd of dials at once all get in, and a peer already connected is
// served meanwhile.
TEST(EndpointHostile, HandshakesPastTheirShareOfTheStrandWaitAndAllGetIn) {
  constexpr std::size_t kDials = 8;  // what one source may have half-open at once
  IoThreads io;
  Key kb, kc;
  auto cfg = endpoint_config(kb);
  cfg.stranger_work.handshake_share = 0.05;
  auto b = Endpoint::bind(io.io, cfg).value();
  auto peer = bind_loopback(io.io, kc);
  auto accepted = b->async_accept(asio::use_future);
  auto connected = await(peer->async_dial(one_address(*b), asio::use_future), kDialBound);
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  auto in = await(accepted, kDialBound);
  ASSERT_NE(in, nullptr);

  std::vector<Key> keys(kDials);
  std::vector<std::shared_ptr<Endpoint>> crowd;
  std::vector<std::future<ConnectResult>> dials;
  for (const auto& k : keys) {
    crowd.push_back(bind_loopback(io.io, k));
    dials.push_back(crowd.back()->async_dial(one_address(*b), asio::use_future));
  }
  echo_once(*connected, in);
  std::vector<std::shared_ptr<Connection>> in_crowd;  // a dial's connection closes with its handle
  for (std::size_t i = 0; i < kDials; ++i) {
    auto r = await(dials[i], kDialBound);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    in_crowd.push_back(*r);
  }
  std::set<NodeId> taken;
  for (std::size_t i = 0; i < kDials; ++i) {
    auto c = await(b->async_accept(asio::use_future), kDialBound);
    ASSERT_NE(c, nullptr) << i;
    taken.insert(c->remote_id());
  }
  EXPECT_EQ(taken.size(), kDials);
}

// Initials kept back wait by source: a crowd of sources that keeps the queue full pushes out no
// newcomer's Initial, and its turn comes within a round of the sources. The newcomer never sends
// an Initial again, so its handshake completes only if its first one had its turn.
TEST(EndpointHostile, AKeptBackInitialOfOneMoreSourceHasItsTurnAmongACrowdOfSources) {
  constexpr std::size_t kSources = 32, kEach = 20;
  IoThreads io;
  Key kb;
  auto cfg = endpoint_config(kb);
  cfg.stranger_work.handshake_share = 0.05;  // the crowd's Initials wait
  auto b = Endpoint::bind(io.io, cfg).value();
  const auto to = v4_of(*b);
  HeldInitials before, after;  // each with a token of ours: they start handshakes, or wait
  flood(to, kb.pk, kSources * kEach, kSources, true, &before);
  flood(to, kb.pk, kSources * kEach, kSources, true, &after);
  before.send(to);
  RawClient newcomer(to, kb.pk, "127.0.9.1");
  const auto established = [&] { return newcomer.conn->state() == quic::Conn::State::Established; };
  // Its Retry, most likely, answered at once: its next Initial waits among the crowd's.
  (void)newcomer.run_until([] { return true; });
  after.send(to);
  if (!established()) (void)newcomer.run_until(established);
  EXPECT_TRUE(established());
}

}  // namespace
}  // namespace kiv::net
