#pragma once
// Pairing test pieces: a holder and a joiner endpoint on loopback, the pairing connection
// between them, and raw frames written and read from the test thread (the scripted peers).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/pairing/frame.hpp"
#include "kiv/net/pairing/pairhost.hpp"
#include "kiv/store/identity.hpp"

namespace kiv::net::pairing::testing {

using namespace kiv::net::testing;

inline store::NodePublicKey public_key(const Key& k) { return *store::NodePublicKey::from_bytes(k.pk); }

struct Conns {
  std::shared_ptr<Connection> joiner;
  std::shared_ptr<Connection> holder;
};

struct Net {
  IoThreads io;
  Key holder_k;
  Key joiner_k;
  std::shared_ptr<Endpoint> holder = bind_loopback(io.io, holder_k);
  std::shared_ptr<Endpoint> joiner = bind_loopback(io.io, joiner_k);

  store::NodePublicKey holder_key() const { return public_key(holder_k); }
  store::NodePublicKey joiner_key() const { return public_key(joiner_k); }

  // A fresh "kiv-core/pair/0" connection from the joiner to the holder.
  Conns connect() {
    auto accepted = holder->async_accept(asio::use_future);
    auto out = await(joiner->async_connect(holder->addr(), std::string(kPairAlpn), asio::use_future));
    if (!out) throw std::runtime_error(out.error().message());
    return {*out, await(accepted)};
  }

  template <class Awaitable>
  auto spawn(Awaitable aw) {
    return asio::co_spawn(io.io, std::move(aw), asio::use_future);
  }
};

// Serves every pairing connection `ep` accepts, as seed holder, until the endpoint closes.
inline asio::awaitable<void> serve_pairings(std::shared_ptr<Endpoint> ep, store::NodePublicKey key,
                                            std::shared_ptr<pairhost::PairingGate> gate, pairhost::PairingContext ctx) {
  for (;;) {
    auto conn = co_await ep->async_accept(asio::use_awaitable);
    if (!conn) co_return;
    asio::co_spawn(ep->executor(), pairhost::serve_pairing(conn, key, gate, ctx), asio::detached);
  }
}

inline void send_raw(Stream& s, const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
  frame.insert(frame.end(), body.begin(), body.end());
  write_all(s, frame);
}

// The next frame's body, or none when the stream ended (or failed) first.
inline std::optional<Bytes> recv_raw(Stream& s) {
  auto len = await(s.async_read_exact(4, asio::use_future));
  if (!len) return std::nullopt;
  const std::uint32_t n = std::uint32_t{(*len)[0]} << 24 | std::uint32_t{(*len)[1]} << 16 |
                          std::uint32_t{(*len)[2]} << 8 | (*len)[3];
  auto body = await(s.async_read_exact(n, asio::use_future));
  if (!body) throw std::runtime_error("body cut short: " + body.error().text);
  return *body;
}

inline wire::PairingFrame recv_frame(Stream& s) {
  auto body = recv_raw(s);
  if (!body) throw std::runtime_error("stream ended before a frame");
  auto f = wire::PairingFrame::decode(*body);
  if (!f) throw std::runtime_error(f.error().text());
  return *f;
}

// True when the peer finished its side with nothing more to read.
inline bool ended(Stream& s) {
  auto r = await(s.async_read(1, asio::use_future));
  return r && r->empty();
}

}  // namespace kiv::net::pairing::testing
