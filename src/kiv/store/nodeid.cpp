/*
 * Loads the node's key from its file or, when that is missing, generates one and publishes it so
 * that racing callers settle on one key. Reading trims the text, decodes 64 hex digits and builds
 * the key from the 32 bytes. Read and write failures come back as Io, undecodable text as
 * Malformed.
 */
#include "kiv/store/nodeid.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "kiv/store/atomic.hpp"
#include "kiv/store/machineid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/text.hpp"

namespace kiv::store {
namespace {

constexpr mode_t kKeyFileMode = 0600;

// Wipes a heap text that held the secret.
struct WipeOnExit {
  // The buffer is looked up only at destruction, so the string must outlive the guard and must not
  // reallocate meanwhile, or the old buffer would keep the secret.
  std::string& s;
  ~WipeOnExit() { sodium_memzero(s.data(), s.size()); }
};

NodeKeyError io_error(std::string text) { return NodeKeyError{NodeKeyError::Kind::Io, std::move(text)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the text by non-const reference because it zeroes the caller's buffer, on failure too; the
// content is unusable afterwards.
std::expected<NodeKey, NodeKeyError> parse_key_text(std::string& content) {
  WipeOnExit wipe{content};
  auto bytes = decode_node_key_hex(trim_white_space(content));
  if (!bytes) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Malformed, {}});
  NodeKey key = NodeKey::from_secret_bytes(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

}  // namespace

std::string NodeKeyError::text() const {
  if (kind == Kind::Malformed) return "malformed node key file";
  return message;
}

std::optional<Bytes32> decode_node_key_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Bytes32 out;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;  // also every non-ASCII byte
    // The first digit fills the high four bits: "9d" gives 9 * 16 + 13 = 157.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string encode_node_key_hex(std::span<const std::uint8_t, 32> secret) { return hex_lower(secret); }

std::expected<NodeKey, NodeKeyError> load_or_create_node_key_at(const fs::path& path) {
  auto content = read_to_string(path);
  if (content) return parse_key_text(*content);
  if (content.error().kind != IoErrorKind::NotFound) return std::unexpected(io_error(content.error().text()));

  NodeKey key = NodeKey::generate();
  // A bare file name has an empty parent, so there is no directory to create.
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto r = create_private_dir(dir); !r) return std::unexpected(io_error(r.error().text()));
  }
  std::string text = encode_node_key_hex(key.seed());
  WipeOnExit wipe{text};
  auto won = publish_exclusive(path, text, kKeyFileMode);
  if (!won) return std::unexpected(io_error(won.error().text()));
  if (*won) return key;

  // Lost the race: the key on disk is the node's key.
  auto theirs = read_to_string(path);
  if (!theirs) return std::unexpected(io_error(theirs.error().text()));
  return parse_key_text(*theirs);
}

std::expected<NodeKey, NodeKeyError> load_or_create_node_key() {
  auto path = node_key_path();
  if (!path) return std::unexpected(io_error(path.error().text()));
  return load_or_create_node_key_at(*path);
}

}  // namespace kiv::store
