#pragma once
// A reader for the plainest records straight from their text, with no tree: objects whose
// fields are unsigned integers, booleans, strings of printable ASCII without escapes, or
// optionals of these, each key known and given once. Anything else (an escape, a repeated or
// unknown key, a missing required field, a number that is not a plain unsigned integer in
// range) makes it give up, and the caller reads the text the usual way, which accepts or
// refuses it with its own error. So whatever it reads, from_text reads to the same record.
//
// For the frames on a keystroke's way (an input request, its echo, the "applied"), where a tree
// costs a dozen allocations per frame.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kiv/json/record.hpp"

namespace kiv::json::plain {

// A cursor over the text; every step returns false when the text leaves the plain subset.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next character (after white space) is `c`; consumed.
  bool lit(char c) {
    ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // The next character (after white space) is `c`; not consumed.
  bool peek(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }
  bool word(std::string_view w) {
    ws();
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // A string of printable ASCII with no escape.
  bool string(std::string_view& out) {
    if (!lit('"')) return false;
    const char* s = p_;
#if defined(__SSE2__)
    // Sixteen bytes a step to the first one that ends or leaves the subset: a chunk's base64 is
    // tens of KiB.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i above_tilde = _mm_set1_epi8(0x7F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
      const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(v, above_tilde), v);
      const __m128i hit = _mm_or_si128(_mm_or_si128(low, high),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) {
        p_ += __builtin_ctz(mask);
        break;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(s, static_cast<std::size_t>(p_ - s));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p_;
    }
    return false;
  }
  // A non-negative integer as JSON writes it (no leading zero, no fraction or exponent) that
  // fits 64 bits.
  bool unsigned_int(std::uint64_t& out) {
    ws();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
    } else {
      std::uint64_t n = 0;
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (n > (kMax - d) / 10) return false;
        n = n * 10 + d;
        ++p_;
      }
      out = n;
    }
    // "01", "1.5" and "1e3" are not plain integers.
    return p_ == end_ || ((*p_ < '0' || *p_ > '9') && *p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

 private:
  const char* p_;
  const char* end_;
};

template <class M>
bool value(Scanner& s, M& out) {
  if constexpr (detail::is_optional<M>::value) {
    if (s.word("null")) {
      out.reset();
      return true;
    }
    typename M::value_type v{};
    if (!value(s, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (s.word("true")) {
      out = true;
      return true;
    }
    if (s.word("false")) {
      out = false;
      return true;
    }
    return false;
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    std::uint64_t n = 0;
    if (!s.unsigned_int(n) || n > std::numeric_limits<M>::max()) return false;
    out = static_cast<M>(n);
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    std::string_view v;
    if (!s.string(v)) return false;
    out.assign(v);
    return true;
  } else {
    static_assert(!sizeof(M), "not a plain field type");
  }
}

// One object of T's schema at the cursor; false when it is not plain.
template <class T>
bool object(Scanner& s, T& out) {
  constexpr std::size_t N = detail::field_count<T>();
  bool seen[N] = {};
  if (!s.lit('{')) return false;
  if (!s.lit('}')) {
    for (;;) {
      std::string_view key;
      if (!s.string(key) || !s.lit(':')) return false;
      bool ok = false;
      detail::for_each_field<T>([&](auto I, const auto& f) {
        if (ok || f.key != key || seen[I]) return;
        seen[I] = true;
        ok = value(s, out.*(f.member));
      });
      if (!ok) return false;
      if (s.lit('}')) break;
      if (!s.lit(',')) return false;
    }
  }
  bool complete = true;
  detail::for_each_field<T>([&](auto I, const auto& f) {
    if (seen[I]) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (f.kind == FieldKind::Required && !detail::is_optional<M>::value) {
      complete = false;
      return;
    }
    out.*(f.member) = detail::field_default<decltype(f), M>(f);
  });
  return complete;
}

// The whole text is one plain object of T's schema.
template <class T>
std::optional<T> read(std::string_view text) {
  Scanner s(text);
  T out{};
  if (!object(s, out) || !s.at_end()) return std::nullopt;
  return out;
}

}  // namespace kiv::json::plain
