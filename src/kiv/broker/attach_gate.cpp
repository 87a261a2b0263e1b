#include "kiv/broker/attach_gate.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

// Trust on loopback: a peer of a host bound to loopback only counts as trusted although it
// proved nothing, because QUIC on 127.0.0.1 cannot tell this machine's users apart. An unpaired
// loopback-only node therefore assumes a single-user machine. Once a host has a seed source
// every mesh peer it registers is proved, and this exception no longer applies.
bool attach_gate_refuses(const AttachGateFacts& f, const store::AccessStore& access) {
  // A session is served under its own endpoint's name only, so one endpoint's grants never
  // reach another's sessions. A session spawned without an endpoint may be served under any
  // name, but the origin must pass the rule of its own, empty, name as well: a grant for the
  // served name alone does not reach it.
  if (f.session_endpoint && !f.session_endpoint->empty() && *f.session_endpoint != f.endpoint) return true;
  if (f.session_endpoint && f.session_endpoint->empty() &&
      !access.may_attach(*f.session_endpoint, f.origin, f.own_ids, f.transport_trusted)) {
    return true;
  }
  return !access.may_attach(f.endpoint, f.origin, f.own_ids, f.transport_trusted);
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
