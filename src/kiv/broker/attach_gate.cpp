#include "kiv/broker/attach_gate.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

bool attach_gate_refuses(const AttachGateFacts& f, const store::AccessStore& access) {
  if (f.session_endpoint && !f.session_endpoint->empty() && *f.session_endpoint != f.endpoint) return true;
  if (std::find(f.own_ids.begin(), f.own_ids.end(), f.origin) != f.own_ids.end()) return false;
  // A file that exists but does not read admits nobody but this node.
  if (access.unreadable) return true;
  if (const store::AccessEntry* entry = access.find(f.endpoint)) {
    return std::find(entry->nodes.begin(), entry->nodes.end(), f.origin) == entry->nodes.end();
  }
  return !f.transport_trusted;
}

bool attach_gate_refuses(std::string_view endpoint, std::string_view origin) {
  std::vector<std::string> own;
  if (auto id = local_node_id()) own.push_back(std::move(*id));
  const AttachGateFacts facts{
      .endpoint = endpoint,
      .origin = origin,
      .own_ids = own,
      .session_endpoint = std::nullopt,
      .transport_trusted = true,
  };
  return attach_gate_refuses(facts, store::AccessStore::load());
}

std::optional<std::string> local_node_id() {
  auto path = store::node_key_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::nullopt;
  auto key = store::load_or_create_node_key_at(*path);
  if (!key) return std::nullopt;
  return key->public_key().to_hex();
}

}  // namespace kiv::broker
