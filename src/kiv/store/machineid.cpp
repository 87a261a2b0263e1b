#include "kiv/store/machineid.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kiv/store/atomic.hpp"
#include "kiv/store/identity.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/text.hpp"

namespace kiv::store {
namespace {

// The system value must fit 127 characters plus a terminator, as the registry read allows.
constexpr std::size_t kSystemIdBuffer = 128;

// The non-blank trimmed id in `file`; a blank file is InvalidData.
IoResult<std::string> read_stored_id(const fs::path& file) {
  auto stored = read_to_string(file);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto trimmed = trim_white_space(*stored);
  if (trimmed.empty()) return std::unexpected(IoError{IoErrorKind::InvalidData, "machine id file is blank"});
  return std::string(trimmed);
}

}  // namespace

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  if (sodium_init() < 0) std::abort();
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  return hex_encode_lower(digest);
}

std::string hash_machine_id(std::string_view raw) {
  std::string text(kMachineIdPrefix);
  text += trim_white_space(raw);
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> registry_machine_guid(const fs::path& source) {
  auto f = open_with_options(source, O_RDONLY);
  if (!f) return std::nullopt;
  // One byte more than fits tells a value that is too long.
  char buf[kSystemIdBuffer];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(f->fd(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got >= kSystemIdBuffer) return std::nullopt;
  const std::string text = utf8_lossy(std::string_view(buf, got));
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

IoResult<std::string> persisted_machine_id_at(const fs::path& file) {
  auto content = read_to_string(file);
  if (content) {
    if (auto trimmed = trim_white_space(*content); !trimmed.empty()) return std::string(trimmed);
  } else if (content.error().kind != IoErrorKind::NotFound) {
    return std::unexpected(std::move(content.error()));
  }
  // Missing or blank: a fresh random id. The key pair only serves as a source of randomness.
  // Racing first callers must all end with the one id that is stored: a missing file is
  // published exclusively (a loser reads the winner's); a blank one is replaced only under a
  // lock on it, after reading it again, so a second caller finds the first one's id.
  std::string id = NodeKey::generate().public_key().to_hex();
  if (const fs::path dir = file.parent_path(); !dir.empty()) (void)create_private_dir(dir);
  if (!content) {
    auto won = publish_exclusive(file, id);
    if (!won) return std::unexpected(std::move(won.error()));
    if (*won) return id;
    return read_stored_id(file);
  }
  auto blank = open_with_options(file, O_RDONLY);
  if (!blank) return std::unexpected(std::move(blank.error()));
  while (::flock(blank->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // The lock is on the blank file; a replacement is a new file that is never blank.
  auto again = read_to_string(file);
  if (!again) return std::unexpected(std::move(again.error()));
  if (auto trimmed = trim_white_space(*again); !trimmed.empty()) return std::string(trimmed);
  if (auto w = write_atomic(file, id); !w) return std::unexpected(std::move(w.error()));
  return id;
}

std::optional<std::string> persisted_machine_id() {
  auto dir = identity_dir();
  if (!dir) return std::nullopt;
  auto id = persisted_machine_id_at(path_join(std::move(*dir), kMachineIdFile));
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::optional<std::string> stable_machine_id(const fs::path& system_source) {
  auto raw = registry_machine_guid(system_source);
  if (!raw) raw = persisted_machine_id();
  if (!raw) return std::nullopt;
  return hash_machine_id(*raw);
}

}  // namespace kiv::store
