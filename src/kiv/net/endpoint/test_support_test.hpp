#pragma once
// Shared pieces of the endpoint tests: an io_context on two threads (as the network host runs
// it), fresh keys, and waiting on futures with a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::net::testing {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = platform::generous(20s);

// Keeps each datagram a connection hands to its sink, to be sent by hand from another socket.
struct CaptureSink final : quic::TxSink {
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
    fd = -1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

struct IoThreads {
  explicit IoThreads(int n = 2) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

struct Key {
  Key() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::array<std::uint8_t, 64> sk{};
  NodeId pk{};
};

template <class T>
T await(std::future<T>& f, std::chrono::steady_clock::duration d = kDeadline) {
  if (f.wait_for(d) != std::future_status::ready) throw std::runtime_error("timed out waiting for an event");
  return f.get();
}

template <class T>
T await(std::future<T>&& f, std::chrono::steady_clock::duration d = kDeadline) {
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
  if (!ep) throw std::runtime_error(ep.error().message());
  return *ep;
}

// Two endpoints on loopback, on one io_context.
struct Pair {
  IoThreads io;
  Key ka, kb;
  std::shared_ptr<Endpoint> a = bind_loopback(io.io, ka);
  std::shared_ptr<Endpoint> b = bind_loopback(io.io, kb);

  // a dials b; returns (dialer side, acceptor side).
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(std::string alpn = std::string(kMeshAlpn)) {
    auto accepted = b->async_accept(asio::use_future);
    auto dialed = await(a->async_connect(b->addr(), alpn, asio::use_future));
    if (!dialed) throw std::runtime_error(dialed.error().message());
    auto in = await(accepted);
    return {*dialed, in};
  }
};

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
    if (r->empty()) return out;
    out.insert(out.end(), r->begin(), r->end());
  }
}

}  // namespace kiv::net::testing
