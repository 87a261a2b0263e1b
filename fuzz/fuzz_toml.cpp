// Our TOML reader against toml++ as an oracle: what toml++ accepts we accept with an equal tree,
// and what we accept toml++ accepts too, apart from the differences commented below. Deep
// nesting must never crash either reader.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include "kiv/manifest/toml.hpp"
#include "kiv/platform/diag.hpp"

namespace ours = kiv::manifest::toml;

namespace {

std::size_t their_depth(const toml::node& n) {
  std::size_t deepest = 0;
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) deepest = std::max(deepest, their_depth(v));
    return deepest + 1;
  }
  if (const auto* a = n.as_array()) {
    for (const auto& v : *a) deepest = std::max(deepest, their_depth(v));
    return deepest + 1;
  }
  return 0;
}

ours::LocalDate date_of(const toml::date& d) { return {d.year, d.month, d.day}; }
ours::LocalTime time_of(const toml::time& t) { return {t.hour, t.minute, t.second, t.nanosecond}; }

ours::Value convert(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    ours::Table out;
    for (const auto& [k, v] : *t) out.entries.emplace(std::string(k.str()), convert(v));
    return out;
  }
  if (const auto* a = n.as_array()) {
    ours::Array out;
    for (const auto& v : *a) out.push_back(convert(v));
    return out;
  }
  if (const auto* s = n.as_string()) return ours::Value(s->get());
  if (const auto* i = n.as_integer()) return ours::Value(i->get());
  if (const auto* f = n.as_floating_point()) return ours::Value(f->get());
  if (const auto* b = n.as_boolean()) return ours::Value(b->get());
  if (const auto* d = n.as_date()) return ours::Value(date_of(d->get()));
  if (const auto* t = n.as_time()) return ours::Value(time_of(t->get()));
  const auto& dt = n.as_date_time()->get();
  if (dt.offset)
    return ours::Value(ours::OffsetDateTime{date_of(dt.date), time_of(dt.time), dt.offset->minutes});
  return ours::Value(ours::LocalDateTime{date_of(dt.date), time_of(dt.time)});
}

// Every table lists each of its keys once in its first-appearance order.
bool orders_complete(const ours::Value& v) {
  if (const auto* t = v.get_if<ours::Table>()) {
    if (t->order.size() != t->entries.size()) return false;
    for (const auto& k : t->order)
      if (!t->find(k.name)) return false;
    for (const auto& [k, e] : t->entries)
      if (!orders_complete(e)) return false;
  } else if (const auto* a = v.get_if<ours::Array>()) {
    for (const auto& e : *a)
      if (!orders_complete(e)) return false;
  }
  return true;
}

// Calls `f` with every code point of the two- and three-byte forms in `text`, until it says true.
template <class F>
bool any_code_point(std::string_view text, F f) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp;
    if (b[i] >= 0xC0 && b[i] < 0xE0 && i + 1 < text.size()) {
      cp = ((b[i] & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu);
    } else if (b[i] >= 0xE0 && b[i] < 0xF0 && i + 2 < text.size()) {
      cp = ((b[i] & 0x0Fu) << 12) | ((b[i + 1] & 0x3Fu) << 6) | (b[i + 2] & 0x3Fu);
    } else {
      continue;
    }
    if (f(cp)) return true;
  }
  return false;
}

// toml++ 3.3's test for non-ASCII white space reaches unreachable code for most code points of
// three of its blocks of 0x3FA code points from U+00A0 (the clear bits of its mask mark the
// blocks with white space; only two of them have a case of their own). It runs wherever toml++
// looks for blanks: between tokens and after a line-ending backslash in a multi-line string.
bool trips_their_whitespace_test(std::string_view text) {
  return any_code_point(text, [](std::uint32_t cp) {
    if (cp < 0xA0 || cp > 0xFEFF || cp == 0xA0 || cp == 0x3000 || cp == 0xFEFF) return false;
    const std::uint32_t block = (cp - 0xA0) / 0x3FA;
    return ((1ull << block) & 0x7FFFFFFFFFFFF75Eull) == 0 && block != 5 && block != 7;
  });
}

// TOML's blanks are space and tab; toml++ takes Unicode white space for them too (a line-ending
// backslash in a multi-line string trims it, for one).
bool has_their_extra_whitespace(std::string_view text) {
  return any_code_point(text, [](std::uint32_t cp) {
    return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200B) ||
           cp == 0x202F || cp == 0x205F || cp == 0x2060 || cp == 0x3000 || cp == 0xFEFF ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
  });
}

[[noreturn]] void differ(std::string_view what, std::string_view detail) {
  kiv::diag::emit("FUZZ_TOML", fmt::format("{}: {}", what, detail));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mine = ours::parse(text);
  if (!mine) (void)mine.error().text();
  // A longer document is refused before it is read; toml++ has no such bound.
  if (size > ours::kMaxDocument) return 0;
  // toml++ 3.3 runs into unreachable code on some malformed UTF-8 (the unit tests cover our
  // check) and in its white-space test.
  if (!mine && mine.error().message == "invalid UTF-8") return 0;
  if (trips_their_whitespace_test(text)) return 0;
  auto theirs = toml::parse(text);

  if (theirs) {
    if (!mine) {
      // toml++ allows 256 levels of nested arrays and inline tables, and headers and dotted
      // keys of any length; we stop at 128.
      if (mine.error().message == "recursion limit exceeded" &&
          their_depth(theirs.table()) >= ours::kMaxDepth)
        return 0;
      if (has_their_extra_whitespace(text)) return 0;
      differ("toml++ accepts what we refuse", mine.error().text());
    }
    if (!orders_complete(ours::Value(*mine))) differ("key order", "a table's order misses keys");
    if (!(ours::Value(*mine) == convert(theirs.table())) && !has_their_extra_whitespace(text))
      differ("trees differ", "");
    return 0;
  }
  if (mine) {
    const std::string_view why = theirs.error().description();
    // TOML sets no length on numbers; toml++ refuses those longer than its buffers (126
    // characters to tell a number's kind, 128 digits to read it).
    if (why.find("exceeds length limit") != std::string_view::npos ||
        why.find("too long to identify type") != std::string_view::npos)
      return 0;
    // TOML wants excess precision of a time cut off; toml++ refuses beyond nanoseconds.
    if (why.find("fractional component exceeds maximum precision") != std::string_view::npos) return 0;
    if (has_their_extra_whitespace(text)) return 0;
    differ("we accept what toml++ refuses", why);
  }
  return 0;
}
