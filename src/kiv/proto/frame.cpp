/*
 * Stamps outgoing envelopes and hellos with this build's protocol version, and judges a peer's
 * hello, giving back a structured error that becomes text only when asked for.
 */
#include "kiv/proto/frame.hpp"

#include <fmt/format.h>

namespace kiv::proto {

std::string_view role_wire_text(Role r) { return r == Role::Broker ? "broker" : "brain"; }

std::string_view role_debug_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

Envelope Envelope::make(std::string_view kind, json::Value payload) {
  return Envelope{kProtocolVersion, std::string(kind), std::move(payload)};
}

Hello Hello::make(Role role) { return Hello{kProtocolVersion, role}; }

std::string HandshakeError::text() const {
  if (const auto* iv = std::get_if<IncompatibleVersion>(&v)) {
    return fmt::format("peer protocol version {} below minimum supported {}", iv->peer, iv->min_supported);
  }
  // With IncompatibleVersion ruled out, UnexpectedRole is the one alternative left; a third one
  // added to the variant would need its own branch, or this std::get would throw.
  const auto& ur = std::get<UnexpectedRole>(v);
  return fmt::format("expected peer role {}, got {}", role_debug_name(ur.expected), role_debug_name(ur.got));
}

std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected) {
  // With the minimum at 1, version 0 is refused here and version 7 goes on to the role test.
  if (hello.protocol_version < kMinSupportedVersion) {
    return std::unexpected(HandshakeError{HandshakeError::IncompatibleVersion{hello.protocol_version, kMinSupportedVersion}});
  }
  if (hello.role != expected) {
    return std::unexpected(HandshakeError{HandshakeError::UnexpectedRole{expected, hello.role}});
  }
  return {};
}

}  // namespace kiv::proto
