// Endpoint ids in hex, and endpoint addresses to and from their JSON form (address.hpp).

#include "kiv/net/endpoint/address.hpp"

#include <fmt/format.h>

#include "kiv/net/quic/quic_conn.hpp"

namespace kiv::net {

// Converts between the raw 32-byte id and socket addresses of an endpoint and their text. The two
// directions mirror each other: to_json writes through to_hex and to_string, and from_json reads
// back through node_id_from_hex and SocketAddr::parse. Reading stops at the first fault and
// returns a message, so a caller gets a whole address or none.
std::string to_hex(const NodeId& id) { return quic::to_hex(id); }

std::optional<NodeId> node_id_from_hex(std::string_view hex) {
  // Two digits per byte make 64, and checking it first keeps the highest index below, 2 * 31 + 1 =
  // 63, in bounds.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  NodeId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

nlohmann::ordered_json EndpointAddr::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = to_hex(id);
  // Starts as an array so that an endpoint without addresses writes [] and not null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : addrs) list.push_back(a.to_string());
  out["addrs"] = std::move(list);
  return out;
}

std::expected<EndpointAddr, std::string> EndpointAddr::from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::unexpected(std::string("endpoint address must be a JSON object"));
  auto id_it = value.find("id");
  if (id_it == value.end() || !id_it->is_string()) {
    return std::unexpected(std::string("endpoint address needs \"id\" as a string"));
  }
  auto id = node_id_from_hex(id_it->get_ref<const std::string&>());
  if (!id) return std::unexpected(std::string("endpoint address \"id\" must be 64 hexadecimal digits"));
  EndpointAddr out;
  out.id = *id;
  auto addrs_it = value.find("addrs");
  // An address holding only the id is valid, so a missing or null list reads as empty.
  if (addrs_it == value.end() || addrs_it->is_null()) return out;
  if (!addrs_it->is_array()) return std::unexpected(std::string("endpoint address \"addrs\" must be an array"));
  for (const auto& item : *addrs_it) {
    if (!item.is_string()) return std::unexpected(std::string("endpoint address \"addrs\" must hold strings"));
    const auto& text = item.get_ref<const std::string&>();
    auto sa = SocketAddr::parse(text);
    if (!sa) return std::unexpected(fmt::format("not a socket address: \"{}\"", text));
    out.addrs.push_back(*sa);
  }
  return out;
}

}  // namespace kiv::net
