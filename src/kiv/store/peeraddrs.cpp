/*
 * Keeps one JSON address for each node id and writes the file again only when an address differs.
 * record_peer_addr runs the cycle: load_from reads the store and leaves a load fault with its
 * guard, set_addr compares through json_same, and save_to asks that same guard before writing.
 */
#include "kiv/store/peeraddrs.hpp"

namespace kiv::store {

namespace {
constexpr std::string_view kPeerAddrDiagTag = "PEER_ADDR_STORE";
}

bool json_same(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  auto is_int = [](const json::Value& v) {
    return v.type() == T::number_integer || v.type() == T::number_unsigned;
  };
  if (is_int(a) || is_int(b)) {
    if (!is_int(a) || !is_int(b)) return false;
    // Signs are settled before values: -1 read as unsigned would equal 18446744073709551615. Two
    // non-negative integers are then compared as unsigned, which covers the whole range.
    bool a_neg = a.type() == T::number_integer && a.get<std::int64_t>() < 0;
    bool b_neg = b.type() == T::number_integer && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough; `b` needs no walk of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) {
  auto loaded = load_json_file<PeerAddrStore>(path);
  if (loaded.fault) loaded.value.guard.note(path, std::move(*loaded.fault));
  return std::move(loaded.value);
}

bool PeerAddrStore::set_addr(std::string_view node_id, json::Value addr) {
  auto it = addrs.find(std::string(node_id));
  if (it != addrs.end()) {
    if (json_same(it->second, addr)) return false;
    it->second = std::move(addr);
    return true;
  }
  addrs.emplace(std::string(node_id), std::move(addr));
  return true;
}

IoResult<void> PeerAddrStore::save_to(const fs::path& path) {
  if (auto g = guard.before_save(path, kPeerAddrDiagTag); !g) return g;
  return save_store_text(path, json::to_pretty(*this));
}

IoResult<void> record_peer_addr(const fs::path& path, std::string_view node_id, json::Value addr) {
  auto store = PeerAddrStore::load_from(path);
  // An unchanged address counts as success, and save_to is not reached.
  if (!store.set_addr(node_id, std::move(addr))) return {};
  return store.save_to(path);
}

}  // namespace kiv::store
