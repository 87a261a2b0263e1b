/*
 * Builds a connected pair of local sockets, gives one end to a Brain and keeps the other as the
 * peer, through which a test reads the Brain's frames and writes replies and events. The wiring
 * functions differ in whether the Brain runs directly on its connection or in threaded form with a
 * timeout.
 */
#pragma once
// A Brain wired to a test-side peer over a socket pair: the test plays the broker.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::broker::testing {

using proto::Envelope;
using proto::transport::Connection;

// The order matters to callers: the first end goes to the Brain and has no read bound from here,
// the second is the bounded peer.
inline std::pair<Connection, Connection> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Bounds the peer's reads, so a missing frame fails the test instead of hanging it.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {Connection(platform::LocalStream(platform::Fd(fds[0]))),
          Connection(platform::LocalStream(platform::Fd(fds[1])))};
}

struct Wired {
  Brain brain;
  Connection peer;

  // ASSERT_TRUE leaves only this function, so after a failed write the calling test runs on.
  void send(const Envelope& env) { ASSERT_TRUE(proto::codec::write_frame(peer, env).has_value()); }
  // A failed read is recorded and yields a default Envelope, so the caller's later checks still
  // run.
  Envelope expect_frame() {
    auto f = proto::codec::read_frame(peer);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
    return f ? std::move(*f) : Envelope{};
  }
  void output(std::uint64_t session, std::uint64_t seq, std::string_view bytes) {
    send(proto::msg::output_event(session, seq,
                                  std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
};

inline Wired wired_direct(std::uint64_t epoch = 1) {
  auto [a, b] = socket_pair();
  return Wired{Brain::over_direct(std::move(a), epoch), std::move(b)};
}

inline Wired wired_threaded(BrainClock::duration timeout, std::uint64_t epoch = 1) {
  auto [a, b] = socket_pair();
  auto brain = Brain::over_threaded(std::move(a), epoch, timeout);
  EXPECT_TRUE(brain.has_value());
  return Wired{std::move(*brain), std::move(b)};
}

// Copies byte for byte, so zero bytes are kept.
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace kiv::broker::testing
