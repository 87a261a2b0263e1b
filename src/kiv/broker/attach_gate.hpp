#pragma once
// Who may attach to a session served over the mesh.
//
// The gate weighs the origin (the node id the network host proved for the stream) against this
// node's own id and the endpoint's entry in access.json. Two facts from the broker narrow it:
// the endpoint of the session the request actually names, which must be the endpoint the pump
// serves (else a peer could reach a session under another endpoint's grants), and whether the
// peer is trusted by the transport at all (a loopback-only host, or a connection proved by the
// seed proof). An untrusted peer needs its own id or an explicit listing.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/store/access.hpp"

namespace kiv::broker {

struct AttachGateFacts {
  std::string_view endpoint;  // the endpoint the pump serves: the key in access.json
  std::string_view origin;    // the stream's proven remote node id
  // This node's ids: the node key file's and the network host's (the same key outside tests).
  std::span<const std::string> own_ids;
  // The endpoint the broker lists for the requested session; none when it lists no such
  // session (the subscription then fails on its own). It must equal `endpoint`, or be empty (a
  // session spawned without one), and then the origin must pass the empty name's rule too.
  std::optional<std::string_view> session_endpoint;
  // The host is bound to loopback only (an unpaired single-user machine, see attach_gate.cpp),
  // or the stream's connection passed the seed proof.
  bool transport_trusted = false;
};

// True when the origin may not attach. Pure: the caller has loaded `access`.
bool attach_gate_refuses(const AttachGateFacts& facts, const store::AccessStore& access);

// The gate with only this node's key file and access.json to go by, for a transport that is
// trusted: own id allowed, no entry allowed, otherwise the entry must list the origin.
bool attach_gate_refuses(std::string_view endpoint, std::string_view origin);

// This node's id (64 lower-case hex digits) from its key file; none when the file is missing
// (none is created) or does not load.
std::optional<std::string> local_node_id();

}  // namespace kiv::broker
