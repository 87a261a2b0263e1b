#pragma once
// The envelope every local-pipe message travels in, and the hello that opens a connection.
//
// An envelope's payload stays a JSON value (ordered, so a payload read and forwarded keeps its
// key order); each receiver decodes the record its kind names. Only the hello check looks at a
// protocol version.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"

namespace kiv::proto {

// Version carried by every envelope and hello built here.
inline constexpr std::uint32_t kProtocolVersion = 1;
// Oldest peer version a hello may carry; there is no maximum.
inline constexpr std::uint32_t kMinSupportedVersion = 1;

enum class Role { Broker, Brain };

// "broker" / "brain": the wire texts.
std::string_view role_wire_text(Role r);
// "Broker" / "Brain": what the handshake error texts print.
std::string_view role_debug_name(Role r);

struct Envelope {
  std::uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  json::Value payload;  // null for a kind that carries none

  // Version 1, a copy of `kind`, the payload taken over.
  static Envelope make(std::string_view kind, json::Value payload);
  bool operator==(const Envelope&) const = default;
};

struct Hello {
  std::uint32_t protocol_version = kProtocolVersion;
  Role role = Role::Brain;

  static Hello make(Role role);
  bool operator==(const Hello&) const = default;
};

struct HandshakeError {
  struct IncompatibleVersion {
    std::uint32_t peer = 0;
    std::uint32_t min_supported = kMinSupportedVersion;
    bool operator==(const IncompatibleVersion&) const = default;
  };
  struct UnexpectedRole {
    Role expected = Role::Brain;
    Role got = Role::Brain;
    bool operator==(const UnexpectedRole&) const = default;
  };
  using Variant = std::variant<IncompatibleVersion, UnexpectedRole>;

  Variant v;

  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}".
  std::string text() const;
  bool operator==(const HandshakeError&) const = default;
};

// The accepting side's verdict on a peer's hello: the version first, then the role.
std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected);

}  // namespace kiv::proto

template <>
struct kiv::json::EnumSchema<kiv::proto::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::pair<kiv::proto::Role, std::string_view>, 2> values{{
      {kiv::proto::Role::Broker, "broker"},
      {kiv::proto::Role::Brain, "brain"},
  }};
};

// payload: absent reads as null, in either form; always written.
template <>
struct kiv::json::Schema<kiv::proto::Envelope> {
  using R = kiv::proto::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(  //
      json::field("protocol_version", &R::protocol_version),
      json::field("kind", &R::kind),
      json::defaulted("payload", &R::payload));
};

template <>
struct kiv::json::Schema<kiv::proto::Hello> {
  using R = kiv::proto::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(  //
      json::field("protocol_version", &R::protocol_version),
      json::field("role", &R::role));
};
