/*
 * Lets a test block on its own thread while endpoints work on others, and sets them against peers
 * it controls down to the datagram. Pair joins two real endpoints over IoThreads, and await turns
 * their futures into values or a thrown timeout. RawClient goes beneath Endpoint: it drives a
 * quic::Conn over a plain UDP socket, with CaptureSink catching the output so that it can be
 * recorded and sent again. DelayRelay and Crowd each run a poll loop on a thread of their own,
 * which their destructors stop through an atomic flag and then join.
 */
#pragma once
// Shared pieces of the endpoint tests: an io_context on two threads (as the network host runs
// it), fresh keys, and waiting on futures with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::net::testing {

using namespace std::chrono_literals;

// Bounds the waits here, so that an event that does not come fails the test instead of hanging it.
inline constexpr auto kDeadline = platform::generous(20s);

// Keeps each datagram a connection hands to its sink, to be sent by hand from another socket.
struct CaptureSink final : quic::TxSink {
  // A batch is datagrams laid end to end, each `segment` bytes but for a shorter last: 2500 bytes
  // in segments of 1200 give 1200, 1200 and 100. `segment` must not be zero, or the loop would not
  // advance.
  bool send(const quic::TxBatch& b) override {
    for (std::size_t off = 0; off < b.len; off += b.segment) {
      out.emplace_back(b.data + off, b.data + std::min(b.len, off + b.segment));
    }
    return true;
  }
  std::vector<quic::Bytes> out;
};

// A UDP port that a socket of the test's own holds (on every IPv4 address), so that binding it
// fails until `release`.
struct TakenUdpPort {
  TakenUdpPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, the address means every interface and the port means one of the system's choosing,
    // which getsockname then reads back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot hold a UDP port");
    port = ntohs(sa.sin_port);
  }
  TakenUdpPort(const TakenUdpPort&) = delete;
  TakenUdpPort& operator=(const TakenUdpPort&) = delete;
  ~TakenUdpPort() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    // Marks it closed, so that the destructor after an explicit release does not close a
    // descriptor number that something else has since been given.
    fd = -1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// The work guard keeps run() from returning while there is nothing to do, so the threads outlast
// idle spells between a test's calls.
struct IoThreads {
  explicit IoThreads(int n = 2) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work.reset();
    // Handlers not yet run are left undone; the threads return as soon as their current handler
    // ends, and must be joined before `io` goes.
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

struct Key {
  Key() {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure and
    // any number of keys can be made.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::array<std::uint8_t, 64> sk{};
  NodeId pk{};
};

template <class T>
T await(std::future<T>& f, std::chrono::steady_clock::duration d = kDeadline) {
  // A timeout leaves the future unread. Success consumes it, so one future can be awaited to the
  // end just once.
  if (f.wait_for(d) != std::future_status::ready) throw std::runtime_error("timed out waiting for an event");
  return f.get();
}

template <class T>
T await(std::future<T>&& f, std::chrono::steady_clock::duration d = kDeadline) {
  // Here `f` has a name and is an lvalue, so this picks the other overload rather than calling
  // itself.
  return await(f, d);
}

// Loopback only, no relay, no discovery, under `key`.
inline EndpointConfig endpoint_config(const Key& key, std::vector<std::string> alpns = {std::string(kMeshAlpn)}) {
  EndpointConfig cfg;
  cfg.secret_key = key.sk;
  cfg.alpns = std::move(alpns);
  cfg.relay = RelaySetting::Disabled;
  cfg.discovery_off = true;
  cfg.bind_mode = BindMode::LoopbackOnly;
  return cfg;
}

inline std::shared_ptr<Endpoint> bind_loopback(asio::io_context& io, const Key& key,
                                               std::vector<std::string> alpns = {std::string(kMeshAlpn),
                                                                                 std::string(kPairAlpn)},
                                               TransportConfig transport = transport_config(),
                                               bool discovery_off = true,
                                               std::function<void()> on_unfinished_gone = {}) {
  EndpointConfig cfg = endpoint_config(key, std::move(alpns));
  cfg.on_unfinished_gone = std::move(on_unfinished_gone);
  cfg.discovery_off = discovery_off;
  cfg.transport = transport;
  auto ep = Endpoint::bind(io, cfg);
  // Thrown rather than returned, so that Pair can call this from its member initializers.
  if (!ep) throw std::runtime_error(ep.error().message());
  return *ep;
}

// Two endpoints on loopback, on one io_context.
struct Pair {
  // Declared first and so destroyed last: the threads still run while the two endpoints are let
  // go. The keys likewise come before the endpoints bound with them.
  IoThreads io;
  Key ka, kb;
  std::shared_ptr<Endpoint> a = bind_loopback(io.io, ka);
  std::shared_ptr<Endpoint> b = bind_loopback(io.io, kb);

  // a dials b; returns (dialer side, acceptor side).
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(std::string alpn = std::string(kMeshAlpn)) {
    // The accept is started before the dial, so it is already under way when the connection comes
    // in.
    auto accepted = b->async_accept(asio::use_future);
    auto dialed = await(a->async_connect(b->addr(), alpn, asio::use_future));
    if (!dialed) throw std::runtime_error(dialed.error().message());
    auto in = await(accepted);
    return {*dialed, in};
  }
};

// Repeatable pseudo-random bytes (a xorshift generator): the same seed gives the same data, so a
// receiver can rebuild what it should have got. The + 1 starts seed 0 at x = 1, as a zero state
// would yield only zeros; its first byte is 33, from x = 270369.
inline quic::Bytes pattern(std::size_t n, std::uint32_t seed) {
  quic::Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Waits for each chunk before the next, so one write is pending at a time: 150000 bytes go as
// 65536, 65536 and 18928. The stream is not finished here.
inline void write_all(Stream& s, const quic::Bytes& data, std::size_t chunk = 64 * 1024) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    std::size_t n = std::min(chunk, data.size() - off);
    auto r = await(s.async_write(quic::Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                             data.begin() + static_cast<std::ptrdiff_t>(off + n)),
                                 asio::use_future));
    if (!r) throw std::runtime_error("write failed: " + r.error().text);
  }
}

inline quic::Bytes read_all(Stream& s) {
  quic::Bytes out;
  for (;;) {
    auto r = await(s.async_read(64 * 1024, asio::use_future));
    if (!r) throw std::runtime_error("read failed: " + r.error().text);
    // An empty read means the peer finished its side; until then this keeps reading, with a fresh
    // deadline for each read.
    if (r->empty()) return out;
    out.insert(out.end(), r->begin(), r->end());
  }
}

// Owns one descriptor. It can be neither copied nor moved, which rules out a double close, so it
// is handed around in a unique_ptr.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// A UDP socket on `ip` (any address of 127.0.0.0/8), port chosen by the system.
inline std::unique_ptr<Fd> udp_on(const std::string& ip) {
  // Wrapped before the checks, so the throws below close the socket.
  auto s = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s->fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind " + ip);
  return s;
}

inline SocketAddr local_of(int fd) {
  SocketAddr a;
  socklen_t len = SocketAddr::capacity();
  ::getsockname(fd, a.data(), &len);
  // getsockname writes through the raw pointer, so the length it reports has to be set by hand.
  a.set_size(len);
  return a;
}

// A client driven by hand over a socket of its own, so its packets can be sent again.
// From `ip`, any address of 127.0.0.0/8.
struct RawClient {
  RawClient(const SocketAddr& server, const NodeId& server_id, const std::string& ip = "127.0.0.1",
            std::string_view alpn = kMeshAlpn)
      : sock(udp_on(ip)), local(local_of(sock->fd)), to(server) {
    // The key pair exists by now because `key` is declared first; `local` likewise relies on
    // `sock` standing before it.
    auto identity = quic::Identity::create(key.sk, {std::string(alpn)});
    if (!identity) throw std::runtime_error(identity.error());
    auto c = quic::Conn::connect(*identity, quic::Settings{}, local, to, server_id, std::string(alpn),
                                 quic::now_ns());
    if (!c) throw std::runtime_error(c.error());
    conn = std::move(*c);
    // Sends the opening handshake packets, so the server hears from the client as soon as it is
    // constructed.
    flush();
  }
  // Sends whatever the connection has ready and keeps a copy of each datagram in `sent`, which
  // grows until the caller clears it. Send errors are ignored, as if the packet were lost on the
  // way.
  void flush() {
    CaptureSink sink;
    conn->write(quic::now_ns(), sink, scratch);
    for (auto& d : sink.out) {
      ::sendto(sock->fd, d.data(), d.size(), 0, to.data(), to.size());
      sent.push_back(std::move(d));
    }
  }
  // Goes round the connection, so the server gets the very same bytes a second time.
  void resend(const quic::Bytes& d) { ::sendto(sock->fd, d.data(), d.size(), 0, to.data(), to.size()); }
  quic::Bytes receive() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::vector<std::uint8_t> buf(quic::kMaxRxDatagram);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in slices of 100 ms so that the deadline is looked at even when nothing comes.
      pollfd pfd{sock->fd, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      auto n = ::recv(sock->fd, buf.data(), buf.size(), 0);
      if (n > 0) return quic::Bytes(buf.begin(), buf.begin() + n);
    }
    throw std::runtime_error("nothing arrived");
  }
  // Feeds what arrives to the conn until `done` holds, within the deadline.
  template <class Done>
  quic::Bytes run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = receive();
      // The connection moves on arrivals alone here; its expiry timer is not served.
      conn->recv(local, to, d, quic::now_ns());
      conn->events().clear();
      flush();
      // Hands back the datagram that made the condition true, so a test can use it again.
      if (done()) return d;
    }
    throw std::runtime_error("not done in time");
  }

  Key key;
  std::unique_ptr<Fd> sock;
  SocketAddr local;
  SocketAddr to;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(quic::kTxScratchBytes);
  std::unique_ptr<quic::Conn> conn;
  std::vector<quic::Bytes> sent;
};

// A UDP relay that holds each datagram `one_way` before passing it on: a peer behind it is twice
// that round trip away. Clients reach it at `front_ip` (127.0.0.1 unless given), and each of them
// reaches the target from a socket of its own on `back_ip`.
class DelayRelay {
 public:
  DelayRelay(SocketAddr target, std::chrono::milliseconds one_way, const std::string& front_ip = "127.0.0.1",
             std::string back_ip = "127.0.0.1")
      : front_(udp_on(front_ip)), back_ip_(std::move(back_ip)), target_(target), delay_(one_way) {
    // Started in the body, when every member the loop reads has been constructed.
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_.store(true);
    thread_.join();
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  SocketAddr front() const { return local_of(front_->fd); }

 private:
  // With a socket for each client, a reply's socket tells whom it is for, and the target sees each
  // client at a different address.
  struct Client {
    SocketAddr addr;
    std::unique_ptr<Fd> back;
  };
  struct Held {
    std::chrono::steady_clock::time_point due;
    // An index rather than a pointer, because `clients` may move its elements as it grows.
    std::size_t client;
    bool to_target;
    quic::Bytes d;
  };
  void run() {
    std::deque<Held> held;  // due in order: one delay for all
    std::vector<Client> clients;
    std::vector<std::uint8_t> buf(65536);
    std::vector<pollfd> pfds;
    while (!stop_.load()) {
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        const Held& h = held.front();
        const Client& c = clients[h.client];
        if (h.to_target)
          ::sendto(c.back->fd, h.d.data(), h.d.size(), 0, target_.data(), target_.size());
        else
          ::sendto(front_->fd, h.d.data(), h.d.size(), 0, c.addr.data(), c.addr.size());
        held.pop_front();
      }
      int wait = 20;
      // Sleeps until the next datagram is due, but for 20 ms at most so that the stop flag is
      // noticed: 35 ms left gives 20, and 7.9 gives 7. A fraction of a millisecond gives 0, which
      // polls again at once.
      if (!held.empty())
        wait = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count(), 0, 20));
      pfds.assign(1, pollfd{front_->fd, POLLIN, 0});
      for (const auto& c : clients) pfds.push_back(pollfd{c.back->fd, POLLIN, 0});
      if (::poll(pfds.data(), pfds.size(), wait) <= 0) continue;
      // Read again after the wait, so the delay runs from about when the datagram arrived.
      now = std::chrono::steady_clock::now();
      // Takes one datagram from each ready socket; others stay in the kernel for the next pass. A
      // client added here is first polled then too.
      for (std::size_t k = 0; k < pfds.size(); ++k) {
        if (pfds[k].revents == 0) continue;
        SocketAddr from;
        socklen_t len = SocketAddr::capacity();
        const auto n = ::recvfrom(pfds[k].fd, buf.data(), buf.size(), 0, from.data(), &len);
        if (n < 0) continue;
        from.set_size(len);
        // Entry 0 is the front socket and entry k belongs to client k - 1. For k = 0 this wraps
        // round and is replaced below.
        std::size_t client = k - 1;
        if (k == 0) {
          // An unknown sender yields clients.size(), which is the index the new client then gets.
          client = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.addr == from; }) -
                   clients.begin();
          if (client == clients.size()) clients.push_back(Client{from, udp_on(back_ip_)});
        }
        held.push_back(Held{now + delay_, client, k == 0, quic::Bytes(buf.begin(), buf.begin() + n)});
      }
    }
  }

  std::unique_ptr<Fd> front_;
  const std::string back_ip_;
  SocketAddr target_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A crowd holding a host's places: `per_source` connections from each of `sources` addresses
// 127.0.<subnet>.1.., silent or, with `talk`, writing one byte on a stream once in (never a whole
// message). A connection refused or closed is replaced at once, and every one after `renew`.
// Driven by a thread of its own until destroyed.
class Crowd {
 public:
  struct Shape {
    std::size_t sources = 1;
    std::size_t per_source = 1;
    bool talk = false;
    // An hour, so in a test of ordinary length connections are not renewed by age.
    std::chrono::milliseconds renew = std::chrono::hours(1);
  };
  Crowd(SocketAddr to, NodeId id, std::string_view alpn, Shape shape, int subnet = 6)
      : to_(to), id_(id), alpn_(alpn), shape_(shape), subnet_(subnet) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_.store(true);
    thread_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  // Handshakes completed so far: the crowd is at work.
  std::size_t established() const { return established_.load(); }

 private:
  struct Slot {
    std::string ip;
    std::unique_ptr<RawClient> c;
    std::chrono::steady_clock::time_point born;
    // Set once the handshake has been counted, so that later passes do not count the same
    // connection again.
    bool in = false;
  };
  void renew(Slot& s) {
    // On the first call there is no client yet. The comparison relies on the states being ordered,
    // with Closing and what follows it at the end.
    if (s.c && s.c->conn->state() < quic::Conn::State::Closing) {
      s.c->conn->close(0, "renewed", quic::now_ns());
      s.c->flush();
    }
    s.c.reset();  // its address free again for the next
    s.c = std::make_unique<RawClient>(to_, id_, s.ip, alpn_);
    s.c->sent.clear();
    s.born = std::chrono::steady_clock::now();
    s.in = false;
  }
  void run() {
    std::vector<Slot> slots;
    for (std::size_t i = 0; i < shape_.sources; ++i)
      for (std::size_t k = 0; k < shape_.per_source; ++k) slots.push_back(Slot{fmt_ip(i), nullptr, {}, false});
    for (auto& s : slots) renew(s);
    std::vector<pollfd> fds(slots.size());
    std::vector<std::uint8_t> buf(quic::kMaxRxDatagram);
    while (!stop_.load()) {
      // Filled anew each pass, because renew gives a slot a different socket.
      for (std::size_t i = 0; i < slots.size(); ++i) fds[i] = pollfd{slots[i].c->sock->fd, POLLIN, 0};
      (void)::poll(fds.data(), fds.size(), 5);
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        RawClient& c = *s.c;
        // Empties the socket without blocking, so one busy connection's backlog is taken in before
        // its timer and its flush.
        for (;;) {
          const auto n = ::recv(c.sock->fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          c.conn->recv(c.local, c.to, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                       quic::now_ns());
          c.conn->events().clear();
        }
        // Timers are served even when nothing arrived, which is why the short poll's result is not
        // looked at.
        if (c.conn->expiry() <= quic::now_ns()) c.conn->on_expiry(quic::now_ns());
        if (!s.in && c.conn->state() == quic::Conn::State::Established) {
          s.in = true;
          ++established_;
          if (shape_.talk) {
            // The stream is left unfinished after its one byte, so the server goes on waiting for
            // the rest.
            if (auto id = c.conn->open_bidi()) c.conn->stream_write(*id, quic::Bytes{0});
          }
        }
        // One flush sends the answers to what came in, what the timer caused and the stream byte.
        c.flush();
        c.sent.clear();
        // Must stay last in the pass: renew destroys the client that `c` refers to.
        if (c.conn->state() >= quic::Conn::State::Closing || now - s.born >= shape_.renew) renew(s);
      }
    }
  }
  std::string fmt_ip(std::size_t i) const {
    // Index 0 gives .1, so a crowd can have at most 255 sources before the last number stops being
    // valid.
    return "127.0." + std::to_string(subnet_) + "." + std::to_string(1 + i);
  }

  SocketAddr to_;
  NodeId id_;
  std::string alpn_;
  Shape shape_;
  int subnet_;
  std::atomic<bool> stop_{false};
  // Raised on the crowd's thread and read from the test's, hence atomic. Renewed connections count
  // again, so it can exceed the number of slots.
  std::atomic<std::size_t> established_{0};
  std::thread thread_;
};

}  // namespace kiv::net::testing
