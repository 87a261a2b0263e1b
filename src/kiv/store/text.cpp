#include "kiv/store/text.hpp"

#include <charconv>

namespace kiv::store {

std::string u64_to_string(std::uint64_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 20 digits always fit a u64
  return std::string(buf, end);
}

namespace {

// What a lead byte asks of its sequence: its length (0: no sequence starts with it) and the
// range of the second byte, which excludes overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char c) {
  Lead l{0};
  if (c < 0x80) {
    l.len = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    l.len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    l.len = 3;
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED) l.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    l.len = 4;
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// How many bytes at s[i] continue the sequence that `lead` starts (the lead byte counts).
std::size_t matched_len(std::string_view s, std::size_t i, const Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.len && i + k < s.size(); ++k) {
    const auto x = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (x < lead.lo || x > lead.hi) : ((x & 0xC0) != 0x80)) break;
  }
  return k;
}

// Bytes of the maximal prefix of an invalid sequence at s[i] (at least 1).
std::size_t utf8_bad_len(std::string_view s, std::size_t i) {
  const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
  return lead.len == 0 ? 1 : matched_len(s, i, lead);
}

}  // namespace

std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
  if (lead.len == 0) return 0;
  return matched_len(s, i, lead) == lead.len ? lead.len : 0;
}

std::size_t utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_seq_len(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_fault(bytes) == std::string_view::npos; }

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_seq_len(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += utf8_bad_len(bytes, i);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace {

// The code point of the well-formed sequence of `len` bytes at p.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  char32_t c = p[0] & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) c = c << 6 | (p[i] & 0x3f);
  return c;
}

// Whether the n bytes at s[i] are exactly one well-formed white-space character.
bool white_at(std::string_view s, std::size_t i, std::size_t n) {
  return utf8_seq_len(s, i) == n && is_white_space(decode(reinterpret_cast<const unsigned char*>(s.data()) + i, n));
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_seq_len(s, 0);
    if (n == 0 || !white_at(s, 0, n)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over at most three continuation bytes to the lead of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!white_at(s, start, s.size() - start)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace kiv::store
