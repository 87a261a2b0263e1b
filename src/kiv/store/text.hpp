#pragma once
// Small text helpers shared by the stores.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::store {

// Plain decimal: no sign, no leading zeros, no separators.
std::string u64_to_string(std::uint64_t n);

// Whether a number read by parse_decimal may carry one leading "+".
enum class PlusSign : bool { Refused, Allowed };

// The one reader of every stored or received decimal number: one or more ASCII digits (leading
// zeros allowed) that fit T, and with PlusSign::Allowed one "+" before them. Anything else
// (white space, "-", a second sign, other characters, a value above T's range) is none, never
// a truncated or wrapped value. Linear in the text's length.
template <std::unsigned_integral T = std::uint64_t>
std::optional<T> parse_decimal(std::string_view s, PlusSign plus = PlusSign::Refused) {
  if (plus == PlusSign::Allowed && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0 when none starts there.
// Overlong forms, surrogates and values above U+10FFFF are not well formed.
std::size_t utf8_seq_len(std::string_view s, std::size_t i);

// Offset of the first byte that breaks UTF-8, or npos.
std::size_t utf8_fault(std::string_view s);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes Unicode white space at both ends. Ill-formed UTF-8 is not white space: trimming stops
// at it.
std::string_view trim_white_space(std::string_view s);

}  // namespace kiv::store
