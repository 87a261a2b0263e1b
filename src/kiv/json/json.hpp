#pragma once
// The JSON layer every record of the system is read and written through.
//
// Values are nlohmann::ordered_json, so object keys keep insertion (or reading) order and a
// payload that is read and forwarded goes out with its keys in the same order.
//
// `parse` is our own strict reader (nlohmann's does not report duplicate keys, positions in the
// form we need, or our depth limit). It can also fill a `SourceMap` beside the value: the byte
// span of every value and, for objects, every key occurrence in source order (repeats included,
// with the earlier values a repeat replaced). The typed reader (record.hpp) uses the map to give
// "duplicate field" errors and " at line {} column {}" positions for records read from text;
// records read from a held value have no map, and a repeated key there keeps its last value.
//
// Positions follow the usual streaming-reader convention: the line and column of the last
// character consumed when the fault was met. The map stores byte offsets only; lines and columns
// are counted when an error is actually built.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Value = nlohmann::ordered_json;

// A place in JSON text: 1-based line, and the column of the last character read (bytes of the
// line; 0 before the first character of a line).
struct Pos {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  bool operator==(const Pos&) const = default;
};

// A reader error. `message` is the bare text ("missing field `kind`"); `text()` adds
// " at line {} column {}" when the error was met while reading text.
struct Error {
  std::string message;
  std::optional<Pos> pos;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Nesting budget: 127 levels read, the 128th opening bracket gives "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// What reading one text may build. Every value is charged what it takes in memory as it is
// built (its node, its container's room, a string's bytes, its entries in a SourceMap), and a
// text whose tree would cost more than `tree_cost_bound(text.size())` is refused with
// kTooCostly. The records the system reads stay well inside: their bulk is strings, charged
// about their length, and their small fields fit the floor. Trees of empty containers and tiny
// values, which take up to 85 times their text, do not; a wide object of short members costs
// about 12 times its text.
inline constexpr std::size_t kTreeCostPerByte = 16;
inline constexpr std::size_t kTreeCostFloor = std::size_t{1} << 20;
inline constexpr std::size_t tree_cost_bound(std::size_t text_size) {
  return kTreeCostPerByte * text_size + kTreeCostFloor;
}
inline constexpr std::string_view kTooCostly = "value too large to hold";

// SipHash keyed once per process, for tables keyed by what peers send: nobody outside can choose
// keys that all land in one bucket.
std::uint64_t key_hash(std::string_view key);

// Across the process, the texts being read at once may together be allowed at most this much
// tree cost; a reader of a larger text waits (in arrival order) until its bound fits, so a crowd
// of large texts is read a few at a time. The largest text one frame or line can carry always
// fits alone. Texts below kUngatedText never wait: their bounds are small and there are only
// as many at once as threads reading them.
inline constexpr std::size_t kParseBudget = std::size_t{272} << 20;
inline constexpr std::size_t kUngatedText = std::size_t{64} << 10;

// Hands the memory of a dropped tree back to the system once a text of `text_size` bytes has
// been read (a no-op below kTrimText): each thread allocates from an arena of its own, which
// would keep the freed tree for that thread alone, so a crowd of readers, each taking its turn
// at the gate, would still add up to the sum of their largest trees.
inline constexpr std::size_t kTrimText = std::size_t{1} << 20;
void release_freed(std::size_t text_size);

// Where the values of one parsed text came from. Offsets are bytes into `text`.
struct SourceMap {
  // A value's extent: [begin, end) in the text; `container` indexes `containers` for objects
  // and arrays, -1 for scalars.
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::int32_t container = -1;
  };
  // One key occurrence of an object, in source order.
  struct Member {
    std::uint32_t key_end = 0;  // just after the key's closing quote
    std::uint32_t slot = 0;     // index of the key in the object (first insertion's place)
    std::int32_t shadow = -1;   // index into `shadowed` when a later repeat replaced this value
    Span value;
  };
  // Objects: their members are members[first, first + count); arrays: elements[first, ...).
  struct Container {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  std::string_view text;
  Span root;
  std::vector<Container> containers;
  std::vector<Member> members;
  std::vector<Span> elements;
  std::vector<Value> shadowed;  // values replaced by a repeated key
  // "trailing characters" found after the root value; the typed reader reports it only after
  // the record itself has read, as a streaming reader would.
  std::optional<Error> trailing;

  // Line and column of the last character before `offset`.
  Pos position(std::size_t offset) const;
  // Offset of the first non-whitespace byte at or after `offset`.
  std::size_t skip_ws(std::size_t offset) const;
  void clear();

  // Parser scratch, kept here so a reused map also reuses its capacity.
  std::vector<Member> member_stack;
  std::vector<Span> element_stack;
  std::vector<std::uint32_t> live_stack;
};

// Strict RFC 8259 text to value: one value with optional surrounding whitespace; anything after
// it is "trailing characters". Repeated keys keep the last value (the map records all of them).
// Invalid UTF-8 in strings is an error. Numbers: non-negative integers up to 2^64-1 are unsigned,
// negative ones down to -2^63 signed, everything else (fractions, exponents, -0, out of range)
// a double.
Result<Value> parse(std::string_view text, SourceMap* map = nullptr);

// Like `parse`, but with a map required and "trailing characters" left in `map.trailing`
// instead of failing. Used by the typed reader.
std::expected<void, Error> parse_into(std::string_view text, Value& out, SourceMap& map);

// Like `parse` without a map, for the typed reader's first attempt: true only when the text is
// one value with nothing after it and no object repeats a key. Says nothing else; a caller that
// needs the error (or the repeats) reads the text again with a map.
bool parse_plain(std::string_view text, Value& out);

// Compact writer: no whitespace, keys in stored order. Never throws; invalid UTF-8 in strings is
// replaced by U+FFFD; non-finite numbers are written as null.
std::string dump_compact(const Value& v);
void dump_compact_to(std::string& out, const Value& v);  // appends

// Two-space pretty writer: a line feed between lines and none after the last one.
std::string dump_pretty(const Value& v);
void dump_pretty_to(std::string& out, const Value& v, int level = 0);  // appends

// Building blocks shared with the record writer.
void write_string(std::string& out, std::string_view s);  // quoted and escaped
void write_double(std::string& out, double d);            // shortest round-trip form, "1.0", "1e20"
// A rough size of the compact text of `v`, for reserving output.
std::size_t estimate_size(const Value& v);

// How the reader texts describe a value met: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// The quoted debug form of a text, as the reader's messages show strings: \" \\ \n \r \t \0
// escaped and \u{..} for other control characters.
std::string debug_quoted(std::string_view s);
// The same description for a string: the word string and the text quoted with escapes.
std::string describe_string(std::string_view s);

}  // namespace kiv::json
