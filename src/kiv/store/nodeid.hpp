#pragma once
// The node's own key file, identity/node.key: the 32-byte Ed25519 seed as 64 hex digits.
//
// The file is created once and never rewritten. Creation publishes a complete temporary file
// with link(2), which fails when node.key already exists, so two processes starting at once
// end up with the same key: the loser reads back the winner's file instead of replacing it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/store/identity.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

struct NodeKeyError {
  enum class Kind { Io, Malformed };
  Kind kind = Kind::Io;
  std::string message;  // Io: the underlying error's text

  std::string text() const;
};

// 64 ASCII hex digits (either case) to 32 bytes; none for anything else.
std::optional<Bytes32> decode_node_key_hex(std::string_view text);
// The file's content: 64 lower-case hex digits.
std::string encode_node_key_hex(std::span<const std::uint8_t, 32> secret);

// Reads the key at `path` (white space around it allowed), or creates it when the file is
// missing: the directory 0700, the file 0600. A malformed or unreadable file is left alone.
std::expected<NodeKey, NodeKeyError> load_or_create_node_key_at(const std::filesystem::path& path);
// The same on node_key_path; an unresolvable home is an Io error with the home error's text.
std::expected<NodeKey, NodeKeyError> load_or_create_node_key();

}  // namespace kiv::store
