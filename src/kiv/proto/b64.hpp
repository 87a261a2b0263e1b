#pragma once
// Standard padded base64 (RFC 4648 section 4), the text form of every byte payload.
//
// Decoding is strict: only canonical text decodes, and the first fault in a fixed order is
// reported (see decode_b64). Both directions are table-driven and run on every output chunk;
// they are not constant-time and must not be used for secrets.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::proto {

struct B64Error {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidPadding, InvalidLastSymbol };
  Kind kind = Kind::InvalidSymbol;
  std::uint8_t symbol = 0;   // the offending byte (symbol kinds)
  std::size_t offset = 0;    // its offset; for InvalidLength the text's length

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding",
  // "Invalid last symbol {}, offset {}."
  std::string text() const;
  bool operator==(const B64Error&) const = default;
};

std::string encode_b64(std::span<const std::uint8_t> bytes);
std::string encode_b64(std::string_view bytes);
// Appends the text of `bytes` to `out`.
void encode_b64_append(std::span<const std::uint8_t> bytes, std::string& out);

std::expected<std::vector<std::uint8_t>, B64Error> decode_b64(std::string_view text);
// Appends the decoded bytes to `out`; on a fault `out` is left as it was.
std::expected<void, B64Error> decode_b64_append(std::string_view text, std::vector<std::uint8_t>& out);

// Exact lengths, for sizing buffers.
constexpr std::size_t b64_encoded_len(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace kiv::proto
