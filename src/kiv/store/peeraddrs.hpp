#pragma once
// The last known mesh address of each peer node: identity/peer-addrs.json.
#include <map>
#include <string>
#include <string_view>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/storefile.hpp"

namespace kiv::store {

// JSON equality where the keys of two objects compare as sets and an integer never equals a
// number written with a fraction or an exponent.
bool json_same(const json::Value& a, const json::Value& b);

struct PeerAddrStore {
  std::map<std::string, json::Value> addrs;  // node id (hex) -> address, kept in byte order
  CorruptGuard guard;                         // not written

  static PeerAddrStore load_from(const fs::path& path);
  // False, and no change, when the node already has an equal address (json_same).
  bool set_addr(std::string_view node_id, json::Value addr);
  IoResult<void> save_to(const fs::path& path);

  bool operator==(const PeerAddrStore&) const = default;
};

// Load, set, and save only when the address changed.
IoResult<void> record_peer_addr(const fs::path& path, std::string_view node_id, json::Value addr);

}  // namespace kiv::store

template <>
struct kiv::json::Schema<kiv::store::PeerAddrStore> {
  using T = kiv::store::PeerAddrStore;
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr auto fields = std::make_tuple(json::defaulted("addrs", &T::addrs));
};
