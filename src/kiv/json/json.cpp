// Strict JSON reader and the two writers.
//
// The reader is a recursive-descent parser over the bytes (no exceptions, one pass). Error texts
// and positions follow the common streaming-reader convention: an error met after consuming a
// character reports that character, an error met while only peeking at the next character
// reports the peeked one. Strings without escapes are copied once, straight from the text into
// the value.
//
// The writers append to one std::string and escape only what JSON requires (the quote, the
// backslash and control characters), so a base64 payload is copied through as a block.
#include "kiv/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <malloc.h>

#include <fmt/format.h>
#include <sodium.h>

namespace kiv::json {

namespace {

// ---- key index ----------------------------------------------------------------------------------

// Objects up to this many keys find a repeat by scanning, as ordered_map does; wider ones index
// their keys so a peer's very wide object costs linear time, not quadratic.
constexpr std::size_t kIndexWidth = 16;
// Room an object's member list gets with its first member.
constexpr std::size_t kSmallObject = 4;

}  // namespace

std::uint64_t key_hash(std::string_view key) {
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> seed = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), seed.data());
  return h;
}

namespace {

// Slots of one object's keys by content: open addressing over slot + 1 (0 is empty), at most
// half full. The keys themselves stay in the object; the index holds only their places.
class KeyIndex {
 public:
  // The slot of `key` in `obj`, or obj.size() when absent.
  std::size_t find(const Value::object_t& obj, std::string_view key, std::uint64_t h) const {
    if (cells_.empty()) return obj.size();
    for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
      const std::uint32_t c = cells_[i];
      if (c == 0) return obj.size();
      if (obj.begin()[c - 1].first == key) return c - 1;
    }
  }
  // Records the key just appended to `obj` at `slot` (hashing to h); it was absent before.
  void add(const Value::object_t& obj, std::size_t slot, std::uint64_t h) {
    if ((slot + 1) * 2 > cells_.size()) return grow(obj);  // grow places it with the rest
    place(slot, h);
  }

 private:
  std::size_t mask() const { return cells_.size() - 1; }
  void place(std::size_t slot, std::uint64_t h) {
    std::size_t i = h & mask();
    while (cells_[i] != 0) i = (i + 1) & mask();
    cells_[i] = static_cast<std::uint32_t>(slot + 1);
  }
  // Doubles the table and places every key already in `obj`.
  void grow(const Value::object_t& obj) {
    cells_.assign(cells_.empty() ? kIndexWidth * 4 : cells_.size() * 2, 0);
    for (std::size_t k = 0; k < obj.size(); ++k) place(k, key_hash(obj.begin()[k].first));
  }
  std::vector<std::uint32_t> cells_;
};

// ---- UTF-8 ------------------------------------------------------------------------------------

// Length of the well-formed sequence starting at p (n bytes available), or 0 when ill-formed;
// on 0, `bad` is set to the length of the maximal ill-formed subpart (at least 1).
std::size_t utf8_seq(const unsigned char* p, std::size_t n, std::size_t& bad) {
  unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= n || p[k] < lo || p[k] > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

bool utf8_valid(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = utf8_seq(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Sixteen bytes at a time (SSE2, which every x86-64 has), then eight: stops at the first control
// character, quote or backslash (and, for the writer, non-ASCII byte). Plain runs such as base64
// payloads skip through this.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline bool word_has_special(std::uint64_t w, bool high_too) {
  auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHighs) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
  if (high_too) hit |= w & kHighs;
  return hit != 0;
}
inline std::size_t skip_plain(const char* s, std::size_t i, std::size_t n, bool high_too) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const __m128i hit = _mm_or_si128(ctrl, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (high_too) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (word_has_special(w, high_too)) break;
    i += 8;
  }
  return i;
}

// ---- reader -------------------------------------------------------------------------------------

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";

// What the built tree takes, item by item: sizes with the allocator's header, and vectors that grow
// by doubling counted at one and a half times. Charged as an item is built, never given back
// within a parse.
constexpr std::size_t kElementCost = sizeof(Value) * 3 / 2;                                // in its array
constexpr std::size_t kMemberCost = sizeof(Value::object_t::value_type) * 3 / 2 + 8;       // + key index
constexpr std::size_t kContainerCost = sizeof(Value::array_t) + 8;
constexpr std::size_t kObjectRoomCost = kSmallObject * sizeof(Value::object_t::value_type) + 8;
constexpr std::size_t kStringCost = sizeof(std::string) + 8;
constexpr std::size_t kShortString = 15;  // kept inside the string itself
// A SourceMap's entries: a stack entry and its final place.
constexpr std::size_t kMapElementCost = 3 * sizeof(SourceMap::Span);
constexpr std::size_t kMapMemberCost = 3 * sizeof(SourceMap::Member) + 4;
constexpr std::size_t kMapContainerCost = 2 * sizeof(SourceMap::Container);

constexpr std::size_t heap_bytes(std::size_t len) { return len > kShortString ? len + 1 + 8 : 0; }

// Tree cost allowed to the texts in parse at once (see kParseBudget). Served in arrival order, so a
// large text is not passed over forever by smaller ones that keep fitting.
class ParseGate {
 public:
  void acquire(std::size_t n) {
    std::unique_lock lock(m_);
    const std::uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return serving_ == ticket && in_use_ + n <= kParseBudget; });
    ++serving_;
    in_use_ += n;
    lock.unlock();
    cv_.notify_all();  // the next in line may fit as well
  }
  void release(std::size_t n) {
    {
      std::lock_guard lock(m_);
      in_use_ -= n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

ParseGate& parse_gate() {
  static ParseGate gate;
  return gate;
}

// Holds a text's share of the gate for as long as it is read.
class GateShare {
 public:
  // A share never asks for more than the whole budget, which it could never be granted; the
  // text's own bound still refuses a tree past it.
  explicit GateShare(std::size_t text_size)
      : n_(text_size < kUngatedText ? 0 : std::min(tree_cost_bound(text_size), kParseBudget)) {
    if (n_ != 0) parse_gate().acquire(n_);
  }
  ~GateShare() {
    if (n_ != 0) parse_gate().release(n_);
  }
  GateShare(const GateShare&) = delete;
  GateShare& operator=(const GateShare&) = delete;

 private:
  std::size_t n_;
};
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Bytes that end the plain run of a string: the quote, the backslash, control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

Pos position_in(std::string_view text, std::size_t offset) {
  Pos p;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

class Parser {
 public:
  Parser(std::string_view text, SourceMap* map)
      : s_(text.data()), n_(text.size()), text_(text), map_(map), budget_(tree_cost_bound(text.size())) {}

  // Parses the whole text into `out`. Trailing characters go to `trailing` when given, else fail.
  bool run(Value& out, std::optional<Error>* trailing) {
    SourceMap::Span span;
    if (!value(out, span)) return false;
    if (map_) map_->root = span;
    if (ws() && i_ < n_) {
      Error e{std::string(kTrailingCharacters), position_in(text_, peek_off())};
      if (trailing) {
        *trailing = std::move(e);
        return true;
      }
      err_ = std::move(e);
      return false;
    }
    return true;
  }

  Error take_error() { return std::move(err_); }
  // Whether some object held a key twice (a repeat replaces the earlier value).
  bool repeated() const { return repeated_; }

 private:
  // Skips whitespace; true when a byte follows.
  bool ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }
  std::size_t peek_off() const { return i_ + 1 < n_ ? i_ + 1 : n_; }
  bool fail(std::string_view msg) {  // at the last consumed character
    err_ = Error{std::string(msg), position_in(text_, i_)};
    return false;
  }
  bool fail_peek(std::string_view msg) {  // at the character being looked at
    err_ = Error{std::string(msg), position_in(text_, peek_off())};
    return false;
  }

  // Charges `n` bytes of tree; false (with the error set) once the text's bound is passed.
  bool charge(std::size_t n) {
    if (n <= budget_) {
      budget_ -= n;
      return true;
    }
    budget_ = 0;
    return fail(kTooCostly);
  }

  bool ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= n_) return fail(kEofValue);
      char c = s_[i_++];
      if (c != want) return fail(kExpectedIdent);
    }
    return true;
  }

  bool value(Value& out, SourceMap::Span& span) {
    if (!ws()) return fail_peek(kEofValue);
    span.begin = static_cast<std::uint32_t>(i_);
    span.container = -1;
    bool ok;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        ok = ident("ull");
        if (ok) out = nullptr;
        break;
      case 't':
        ++i_;
        ok = ident("rue");
        if (ok) out = true;
        break;
      case 'f':
        ++i_;
        ok = ident("alse");
        if (ok) out = false;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        ok = number(out);
        break;
      case '"': {
        ++i_;
        std::string str;
        ok = string(str) && charge(kStringCost + heap_bytes(str.size()));
        if (ok) out = std::move(str);
        break;
      }
      case '[':
        ok = array(out, span);
        break;
      case '{':
        ok = object(out, span);
        break;
      default:
        return fail_peek(kExpectedValue);
    }
    span.end = static_cast<std::uint32_t>(i_);
    return ok;
  }

  // ---- numbers ----
  bool number(Value& out) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_) return fail(kEofValue);
    char c = s_[i_++];
    std::uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
      if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return fail_peek(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<std::uint64_t>(c - '0');
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        if (sig > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return fail(kInvalidNumber);
    }
    bool is_float = overflow;
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_, ++digits;
      if (digits == 0) return i_ < n_ ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
      is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail(kEofValue);
      char e = s_[i_++];
      if (e < '0' || e > '9') return fail(kInvalidNumber);
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (!negative) {
        out = sig;
        return true;
      }
      if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out = static_cast<std::int64_t>(0 - sig);
        return true;
      }
      // -0 and integers below -2^63 read as doubles.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, d);
    if (ec == std::errc::result_out_of_range) {
      std::string copy(s_ + start, i_ - start);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail(kNumberOutOfRange);
    } else if (ec != std::errc() || ptr != s_ + i_) {
      return fail(kInvalidNumber);
    }
    out = d;
    return true;
  }

  // ---- strings ----
  bool hex4(std::uint32_t& v) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(kEofString);
    }
    v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        ok = false;
      }
    }
    i_ += 4;
    return ok ? true : fail(kInvalidEscape);
  }

  bool escape(std::string& out) {
    if (i_ >= n_) return fail(kEofString);
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(kInvalidEscape);
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kLoneSurrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ >= n_) return fail(kEofString);
      if (s_[i_] != '\\') return fail(kEndOfHexEscape);
      ++i_;
      if (i_ >= n_) return fail(kEofString);
      if (s_[i_] != 'u') {
        ++i_;
        return fail(kEndOfHexEscape);
      }
      ++i_;
      std::uint32_t lo = 0;
      if (!hex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail(kLoneSurrogate);
      cp = 0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00));
    }
    append_utf8(out, cp);
    return true;
  }

  // After the opening quote; leaves i_ after the closing quote.
  bool string(std::string& out) {
    std::size_t start = i_;
    // Until a byte outside ASCII shows up the scan stops at one, so an ASCII string (base64
    // payloads above all) needs no second pass to check its UTF-8. Escapes append only valid
    // sequences.
    bool high = false;
    for (;;) {
      i_ = skip_plain(s_, i_, n_, !high);
      while (i_ < n_) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (kStringStop[b] || (b >= 0x80 && !high)) break;
        ++i_;
      }
      if (i_ >= n_) return fail(kEofString);
      char c = s_[i_];
      if (!kStringStop[static_cast<unsigned char>(c)]) {
        high = true;
        ++i_;
        continue;
      }
      if (c == '"') {
        out.append(s_ + start, i_ - start);
        ++i_;
        if (high && !utf8_valid(out)) return fail(kInvalidCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(s_ + start, i_ - start);
        ++i_;
        if (!escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail(kControlChar);
    }
  }

  // ---- containers ----
  bool enter() {
    if (--depth_ == 0) return fail_peek(kRecursionLimit);
    return true;
  }

  std::int32_t open_container() {
    if (!map_) return -1;
    map_->containers.push_back({});
    return static_cast<std::int32_t>(map_->containers.size() - 1);
  }

  bool array(Value& out, SourceMap::Span& span) {
    if (!enter() || !charge(map_ ? kContainerCost + kMapContainerCost : kContainerCost)) return false;
    ++i_;
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    std::int32_t ci = open_container();
    span.container = ci;
    std::size_t mark = map_ ? map_->element_stack.size() : 0;
    bool first = true;
    for (;;) {
      if (!ws()) return fail_peek(kEofList);
      char c = s_[i_];
      if (c == ']') break;
      if (!first) {
        if (c != ',') return fail_peek(kExpectedListCommaOrEnd);
        ++i_;
        if (!ws()) return fail_peek(kEofValue);
        if (s_[i_] == ']') return fail_peek(kTrailingComma);
      }
      first = false;
      if (!charge(map_ ? kElementCost + kMapElementCost : kElementCost)) return false;
      SourceMap::Span es;
      arr.emplace_back();
      if (!value(arr.back(), es)) return false;
      if (map_) map_->element_stack.push_back(es);
    }
    ++i_;  // ']'
    ++depth_;
    if (map_) {
      auto& st = map_->element_stack;
      auto& cont = map_->containers[static_cast<std::size_t>(ci)];
      cont.first = static_cast<std::uint32_t>(map_->elements.size());
      cont.count = static_cast<std::uint32_t>(st.size() - mark);
      map_->elements.insert(map_->elements.end(), st.begin() + static_cast<std::ptrdiff_t>(mark), st.end());
      st.resize(mark);
    }
    return true;
  }

  bool object(Value& out, SourceMap::Span& span) {
    if (!enter() || !charge(map_ ? kContainerCost + kMapContainerCost : kContainerCost)) return false;
    ++i_;
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    std::int32_t ci = open_container();
    span.container = ci;
    std::size_t mark = map_ ? map_->member_stack.size() : 0;
    // live_stack[live_mark + slot]: the member_stack entry that holds slot's current value.
    std::size_t live_mark = map_ ? map_->live_stack.size() : 0;
    KeyIndex index;
    bool first = true;
    std::string key;
    for (;;) {
      if (!ws()) return fail_peek(kEofObject);
      char c = s_[i_];
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail_peek(kExpectedObjectCommaOrEnd);
        ++i_;
        if (!ws()) return fail_peek(kEofValue);
        c = s_[i_];
        if (c == '}') return fail_peek(kTrailingComma);
      }
      first = false;
      if (c != '"') return fail_peek(kKeyMustBeString);
      ++i_;
      key.clear();
      if (!string(key)) return false;
      // A repeat's earlier value moves to the map's shadowed list, which costs a member as well.
      std::size_t cost = (obj.empty() ? kObjectRoomCost : 0) + kMemberCost + heap_bytes(key.size());
      if (map_) cost += kMapMemberCost;
      if (!charge(cost)) return false;
      std::size_t key_end = i_;
      if (!ws()) return fail_peek(kEofObject);
      if (s_[i_] != ':') return fail_peek(kExpectedColon);
      ++i_;
      Value v;
      SourceMap::Span vs;
      if (!value(v, vs)) return false;
      // Find an earlier occurrence: a scan while the object is narrow, the index past that.
      std::size_t slot = obj.size();
      std::uint64_t h = 0;
      if (obj.size() <= kIndexWidth) {
        for (std::size_t k = 0; k < obj.size(); ++k) {
          if (obj.begin()[k].first == key) {
            slot = k;
            break;
          }
        }
      } else {
        h = key_hash(key);
        slot = index.find(obj, key, h);
      }
      if (slot == obj.size()) {
        // Most objects on the wire are a few keys wide: one allocation instead of three.
        if (obj.empty()) obj.reserve(kSmallObject);
        static_cast<Value::object_t::Container&>(obj).emplace_back(std::move(key), std::move(v));
        key = std::string();
        if (obj.size() > kIndexWidth) index.add(obj, slot, h);
        if (map_) map_->live_stack.push_back(static_cast<std::uint32_t>(map_->member_stack.size()));
      } else {
        repeated_ = true;
        auto& entry = obj.begin()[slot];
        if (map_) {
          // A repeat: keep the earlier value aside so a typed reader can still see it.
          auto& live = map_->live_stack[live_mark + slot];
          map_->shadowed.push_back(std::move(entry.second));
          map_->member_stack[live].shadow = static_cast<std::int32_t>(map_->shadowed.size() - 1);
          live = static_cast<std::uint32_t>(map_->member_stack.size());
        }
        entry.second = std::move(v);
      }
      if (map_) {
        map_->member_stack.push_back(
            {static_cast<std::uint32_t>(key_end), static_cast<std::uint32_t>(slot), -1, vs});
      }
    }
    ++i_;  // '}'
    ++depth_;
    if (map_) {
      auto& st = map_->member_stack;
      auto& cont = map_->containers[static_cast<std::size_t>(ci)];
      cont.first = static_cast<std::uint32_t>(map_->members.size());
      cont.count = static_cast<std::uint32_t>(st.size() - mark);
      map_->members.insert(map_->members.end(), st.begin() + static_cast<std::ptrdiff_t>(mark), st.end());
      st.resize(mark);
      map_->live_stack.resize(live_mark);
    }
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::string_view text_;
  SourceMap* map_;
  std::size_t i_ = 0;
  int depth_ = kMaxDepth;
  bool repeated_ = false;
  std::size_t budget_;  // tree cost still allowed
  Error err_;
};

// ---- writer -------------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// 0: copy; 1: needs an escape; 2: non-ASCII, check UTF-8.
constexpr std::array<std::uint8_t, 256> kWriteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void dump(std::string& out, const Value& v, bool pretty, int level) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.get_ref<const Value::boolean_t&>() ? "true" : "false";
      return;
    case T::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_unsigned_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_integer_t&>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float: {
      double d = v.get_ref<const Value::number_float_t&>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      write_double(out, d);
      return;
    }
    case T::string:
      write_string(out, v.get_ref<const Value::string_t&>());
      return;
    case T::array: {
      const auto& a = v.get_ref<const Value::array_t&>();
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        if (pretty) {
          out.push_back('\n');
          indent(out, level + 1);
        }
        first = false;
        dump(out, e, pretty, level + 1);
      }
      if (pretty && !a.empty()) {
        out.push_back('\n');
        indent(out, level);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      const auto& o = v.get_ref<const Value::object_t&>();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.push_back(',');
        if (pretty) {
          out.push_back('\n');
          indent(out, level + 1);
        }
        first = false;
        write_string(out, k);
        out += pretty ? ": " : ":";
        dump(out, e, pretty, level + 1);
      }
      if (pretty && !o.empty()) {
        out.push_back('\n');
        indent(out, level);
      }
      out.push_back('}');
      return;
    }
  }
}

// Debug form of a text as the reader's messages show it: quoted, with \" \\ \n \r \t \0 and
// \u{..} for other control characters.
void debug_quote(std::string& out, std::string_view s) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t bad = 0;
      std::size_t len = utf8_seq(p + i, n - i, bad);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        i += bad;
        continue;
      }
      if (len == 2 && c == 0xC2 && p[i + 1] < 0xA0) {  // C1 controls
        out += fmt::format("\\u{{{:x}}}", p[i + 1]);
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------------

std::string Error::text() const {
  if (!pos) return message;
  return fmt::format("{} at line {} column {}", message, pos->line, pos->column);
}

Pos SourceMap::position(std::size_t offset) const { return position_in(text, offset); }

std::size_t SourceMap::skip_ws(std::size_t offset) const {
  while (offset < text.size()) {
    char c = text[offset];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++offset;
  }
  return offset;
}

void SourceMap::clear() {
  text = {};
  root = {};
  containers.clear();
  members.clear();
  elements.clear();
  shadowed.clear();
  trailing.reset();
  member_stack.clear();
  element_stack.clear();
  live_stack.clear();
}

void release_freed(std::size_t text_size) {
  if (text_size >= kTrimText) ::malloc_trim(0);
}

Result<Value> parse(std::string_view text, SourceMap* map) {
  const GateShare share(text.size());
  if (map) {
    map->clear();
    map->text = text;
  }
  Parser p(text, map);
  Value out;
  if (!p.run(out, nullptr)) {
    out = Value();  // what a refused text built goes back before the next reader's turn
    release_freed(text.size());
    return std::unexpected(p.take_error());
  }
  return out;
}

bool parse_plain(std::string_view text, Value& out) {
  const GateShare share(text.size());
  Parser p(text, nullptr);
  if (p.run(out, nullptr)) return !p.repeated();
  out = Value();
  release_freed(text.size());
  return false;
}

std::expected<void, Error> parse_into(std::string_view text, Value& out, SourceMap& map) {
  const GateShare share(text.size());
  map.clear();
  map.text = text;
  Parser p(text, &map);
  if (!p.run(out, &map.trailing)) {
    out = Value();
    release_freed(text.size());
    return std::unexpected(p.take_error());
  }
  return {};
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0, run = 0;
  while (i < n) {
    i = skip_plain(s.data(), i, n, true);
    if (i >= n) break;
    std::uint8_t cls = kWriteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (cls == 1) {
      unsigned char c = p[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
    } else {
      std::size_t bad = 0;
      std::size_t len = utf8_seq(p + i, n - i, bad);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        i += bad;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits, then laid out: integral values up to 16 digits as "100.0",
  // others positional when the point falls within 16 digits or 5 zeros, else "1.5e-7".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point relative to the first digit
  int e = kk - length;
  if (e >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(e), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

std::size_t estimate_size(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::string:
      return v.get_ref<const Value::string_t&>().size() + 2;
    case T::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_ref<const Value::array_t&>()) n += estimate_size(e) + 1;
      return n;
    }
    case T::object: {
      std::size_t n = 2;
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) n += k.size() + 4 + estimate_size(e);
      return n;
    }
    default:
      return 20;
  }
}

void dump_compact_to(std::string& out, const Value& v) { dump(out, v, false, 0); }

std::string dump_compact(const Value& v) {
  std::string out;
  out.reserve(estimate_size(v));
  dump(out, v, false, 0);
  return out;
}

void dump_pretty_to(std::string& out, const Value& v, int level) { dump(out, v, true, level); }

std::string dump_pretty(const Value& v) {
  std::string out;
  out.reserve(estimate_size(v) * 2);
  dump(out, v, true, 0);
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  debug_quote(out, s);
  return out;
}

std::string describe(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "null";
    case T::boolean:
      return v.get_ref<const Value::boolean_t&>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned:
      return fmt::format("integer `{}`", v.get_ref<const Value::number_unsigned_t&>());
    case T::number_integer:
      return fmt::format("integer `{}`", v.get_ref<const Value::number_integer_t&>());
    case T::number_float: {
      std::string out = "floating point `";
      write_double(out, v.get_ref<const Value::number_float_t&>());
      out.push_back('`');
      return out;
    }
    case T::string:
      return describe_string(v.get_ref<const Value::string_t&>());
    case T::array:
    case T::binary:
      return "sequence";
    case T::object:
      return "map";
  }
  return "null";
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  debug_quote(out, s);
  return out;
}

}  // namespace kiv::json
