#pragma once
// An endpoint address: the endpoint id (its Ed25519 public key) and the UDP socket addresses
// under which it may be reached. JSON form: {"id": "<64 lower-case hex digits>", "addrs":
// ["127.0.0.1:4433", "[::1]:4433"]}; addresses are IP literals, never names.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/net/quic/sockaddr.hpp"

namespace kiv::net {

using NodeId = std::array<std::uint8_t, 32>;
using SocketAddr = quic::SockAddr;

std::string to_hex(const NodeId& id);
// 64 hexadecimal digits (either case).
std::optional<NodeId> node_id_from_hex(std::string_view hex);

struct EndpointAddr {
  NodeId id{};
  std::vector<SocketAddr> addrs;

  nlohmann::ordered_json to_json() const;
  // Refuses anything but an object with a valid "id" and, when present, an "addrs" array of
  // socket address texts; unknown members are ignored.
  static std::expected<EndpointAddr, std::string> from_json(const nlohmann::ordered_json& value);

  friend bool operator==(const EndpointAddr& a, const EndpointAddr& b) = default;
};

}  // namespace kiv::net
