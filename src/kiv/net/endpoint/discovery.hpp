#pragma once
// Local-network discovery, in place of multicast DNS: every endpoint bound with discovery on
// listens on kPort (shared with SO_REUSEADDR, so every listener on a host gets each broadcast)
// and answers a who-has query for its own id, to the asker's own socket, with its addresses.
// An asker broadcasts to 127.255.255.255 and, unless its endpoint is bound loopback-only, to
// every up interface's IPv4 broadcast address, and takes the first answer that carries its nonce
// and the asked id. IPv4 broadcast only: other networks and IPv6-only links are not reached.
//
// Both datagrams have one fixed size (a query is as long as any answer, so an answer is no
// amplifier) and are parsed strictly:
//   "KVWH" | version 1 | kind (1 query, 2 answer) | nonce[16] | id[32] | count |
//   kMaxAddrs slots of family (4 or 6) | address[16] (IPv4 in the first 4) | port (big-endian)
// A query carries no address; an answer at least one; unused slots are zero.
#include <asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/net/endpoint/address.hpp"

namespace kiv::net::discovery {

// Below the system's ephemeral range, so no socket bound to port 0 takes it.
inline constexpr std::uint16_t kPort = 29517;
inline constexpr std::size_t kMaxAddrs = 8;
inline constexpr std::size_t kDatagramSize = 4 + 1 + 1 + 16 + 32 + 1 + kMaxAddrs * 19;
// A query is sent again this often, as a datagram may be lost, until the limit.
inline constexpr std::chrono::milliseconds kResend{500};
// Longer than any caller's own bound on a connect (a rendezvous probe's 7 s), so callers see
// their time-outs; it only ends the lookups that nobody waits for any more.
inline constexpr std::chrono::milliseconds kLookupLimit{10'000};

using Nonce = std::array<std::uint8_t, 16>;
using Datagram = std::array<std::uint8_t, kDatagramSize>;

struct Message {
  enum class Kind : std::uint8_t { Query = 1, Answer = 2 };
  Kind kind = Kind::Query;
  Nonce nonce{};
  NodeId id{};
  std::vector<SocketAddr> addrs;  // an answer's; beyond kMaxAddrs they are not sent
};

Datagram encode(const Message& m);
std::optional<Message> parse(std::span<const std::uint8_t> datagram);

// Answers queries for `id` while it is open. Null when kPort cannot be bound: that costs
// discovery, never the endpoint.
class Responder {
 public:
  static std::shared_ptr<Responder> open(asio::io_context& io, const NodeId& id, bool loopback_only,
                                         std::vector<SocketAddr> locals);
  void stop();

  struct State;

 private:
  explicit Responder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// One lookup of `id`: the first genuine answer's addresses, none when no answer came within
// `limit`, or a text when it was cancelled or could not ask. `done` runs once, on the lookup's
// own strand.
using LookupDone = std::move_only_function<void(std::expected<std::vector<SocketAddr>, std::string>)>;
class Query {
 public:
  static std::shared_ptr<Query> start(asio::io_context& io, const NodeId& id, bool loopback_only,
                                      std::chrono::milliseconds limit, LookupDone done);
  // Ends the lookup now, failing it with `why` unless it has ended.
  void cancel(std::string why);

  struct State;

 private:
  explicit Query(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kiv::net::discovery
