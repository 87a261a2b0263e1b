#include "kiv/proto/b64.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include <fmt/format.h>

// Encoding takes twelve bytes a step with SSSE3 where the CPU has it; the rest (and every group
// without it) maps each 12-bit half of a 3-byte group to two characters through one 4096-entry
// table. Decoding ORs four pre-shifted 256-entry tables into a 24-bit value per group; any byte
// outside the alphabet sets a high marker bit, so a whole group is checked with one test and
// only a faulty group is looked at character by character.

namespace kiv::proto {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0x80000000u;
constexpr char kPad = '=';

constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

constexpr std::array<std::uint32_t, 256> shifted(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return t;
}
constexpr auto kD0 = shifted(18);
constexpr auto kD1 = shifted(12);
constexpr auto kD2 = shifted(6);
constexpr auto kD3 = shifted(0);

inline bool in_alphabet(std::uint8_t c) { return kD3[c] != kBad; }
inline std::uint32_t value(std::uint8_t c) { return kD3[c]; }

B64Error symbol_error(std::uint8_t c, std::size_t offset) {
  return B64Error{B64Error::Kind::InvalidSymbol, c, offset};
}

#if defined(__x86_64__)
// Sixteen characters to twelve bytes per step, with nibble lookups that flag any byte outside the
// alphabet; stops before a block that holds one, so the loop below finds and reports it. Writes
// sixteen bytes per step, hence the margin before the last group.
__attribute__((target("ssse3"))) std::size_t decode_blocks(const std::uint8_t* s, std::size_t last,
                                                           std::uint8_t*& out) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                       0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 24 <= last; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(v, nibble));
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF) break;
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(v, slash), hi_nibbles));
    const __m128i sextets = _mm_add_epi8(v, roll);
    const __m128i words = _mm_madd_epi16(_mm_maddubs_epi16(sextets, pack_pairs), pack_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, order));
    out += 12;
  }
  return i;
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
#endif

// Decodes `text` into `dst`, which has room for the decoded length of a valid text.
// Returns the number of bytes written.
std::expected<std::size_t, B64Error> decode_into(std::string_view text, std::uint8_t* dst) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const std::size_t rem = n % 4;
  const std::size_t last = rem == 0 ? n - 4 : n - rem;  // start of the last group

  // A lone trailing character that is no base64 at all is reported before anything else.
  if (rem == 1 && s[n - 1] != kPad && !in_alphabet(s[n - 1])) return std::unexpected(symbol_error(s[n - 1], n - 1));

  std::uint8_t* out = dst;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHaveSsse3) i = decode_blocks(s, last, out);
#endif
  for (; i < last; i += 4) {
    std::uint32_t v = kD0[s[i]] | kD1[s[i + 1]] | kD2[s[i + 2]] | kD3[s[i + 3]];
    if (v & kBad) {
      for (std::size_t j = i;; ++j) {
        if (!in_alphabet(s[j])) return std::unexpected(symbol_error(s[j], j));
      }
    }
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
    out += 3;
  }

  std::size_t chars = 0;
  std::size_t pad_at = 0;
  bool padded = false;
  for (std::size_t j = last; j < n; ++j) {
    const std::uint8_t c = s[j];
    const std::size_t place = j - last;
    if (c == kPad && place < 2) return std::unexpected(symbol_error(c, j));
    if (c == kPad) {
      if (!padded) pad_at = j;
      padded = true;
      continue;
    }
    if (padded) return std::unexpected(symbol_error(kPad, pad_at));
    if (!in_alphabet(c)) return std::unexpected(symbol_error(c, j));
    ++chars;
  }
  const std::size_t group = n - last;
  if (chars == 1 && group == 1) return std::unexpected(B64Error{B64Error::Kind::InvalidLength, 0, n});
  if (group != 4) return std::unexpected(B64Error{B64Error::Kind::InvalidPadding, 0, 0});

  std::uint32_t v = 0;
  for (std::size_t k = 0; k < chars; ++k) v |= value(s[last + k]) << (18 - 6 * k);
  const std::size_t bytes = chars * 6 / 8;  // 4 -> 3, 3 -> 2, 2 -> 1
  const std::uint32_t unused = (0xFFFFFFu >> (bytes * 8)) & 0xFFFFFFu;
  if (v & unused) {
    const std::size_t at = last + chars - 1;
    return std::unexpected(B64Error{B64Error::Kind::InvalidLastSymbol, s[at], at});
  }
  for (std::size_t k = 0; k < bytes; ++k) *out++ = static_cast<std::uint8_t>(v >> (16 - 8 * k));
  return static_cast<std::size_t>(out - dst);
}

}  // namespace

std::string B64Error::text() const {
  switch (kind) {
    case Kind::InvalidSymbol: return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidLength: return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidPadding: return "Invalid padding";
    case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
  }
  return "Invalid padding";
}

namespace {

#if defined(__x86_64__)
// Twelve bytes to sixteen characters per step: the bytes are spread so each 32-bit lane holds
// one 3-byte group, two multiplies put its four sextets in the lane's four bytes, and one
// shuffle maps each sextet's range to the offset that makes its character. Reads sixteen bytes
// per step, so it stops with at least four left; returns the bytes it took.
__attribute__((target("ssse3"))) std::size_t encode_blocks(const std::uint8_t* p, std::size_t n, char*& o) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i mask_ac = _mm_set1_epi32(0x0FC0FC00);
  const __m128i mul_ac = _mm_set1_epi32(0x04000040);
  const __m128i mask_bd = _mm_set1_epi32(0x003F03F0);
  const __m128i mul_bd = _mm_set1_epi32(0x01000010);
  // By sextet range, after the two steps below: 0 for 26..51, 1..10 for 52..61, 11 for 62,
  // 12 for 63, 13 for 0..25.
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m128i above_51 = _mm_set1_epi8(51);
  const __m128i below_26 = _mm_set1_epi8(26);
  const __m128i thirteen = _mm_set1_epi8(13);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, mask_ac), mul_ac);
    const __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, mask_bd), mul_bd);
    const __m128i sextets = _mm_or_si128(ac, bd);
    __m128i range = _mm_subs_epu8(sextets, above_51);
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(below_26, sextets), thirteen));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(sextets, _mm_shuffle_epi8(offsets, range)));
    o += 16;
  }
  return i;
}

const bool kEncodeSsse3 = __builtin_cpu_supports("ssse3");
#endif

void encode_into(std::span<const std::uint8_t> in, char* o) {
  const std::size_t n = in.size();
  const std::uint8_t* p = in.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kEncodeSsse3) i = encode_blocks(p, n, o);
#endif
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kPad;
    o[3] = kPad;
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kPad;
  }
}

}  // namespace

void encode_b64_append(std::span<const std::uint8_t> in, std::string& out) {
  const std::size_t size = out.size() + b64_encoded_len(in.size());
  // Every new character is written below, so the growth is not zero-filled first.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    encode_into(in, data + size - b64_encoded_len(in.size()));
    return size;
  });
}

std::string encode_b64(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_b64_append(bytes, out);
  return out;
}

std::string encode_b64(std::string_view bytes) {
  return encode_b64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, B64Error> decode_b64_append(std::string_view text, std::vector<std::uint8_t>& out) {
  const std::size_t base = out.size();
  // Room for every full group; a valid text never needs more.
  out.resize(base + (text.size() + 3) / 4 * 3);
  auto n = decode_into(text, out.data() + base);
  if (!n) {
    out.resize(base);
    return std::unexpected(n.error());
  }
  out.resize(base + *n);
  return {};
}

std::expected<std::vector<std::uint8_t>, B64Error> decode_b64(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto r = decode_b64_append(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kiv::proto
