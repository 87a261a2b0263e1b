#pragma once
// The JSON layer every record of the system is read and written through.
//
// Values are nlohmann::ordered_json, so object keys keep insertion (or reading) order and a
// payload that is read and forwarded goes out with its keys in the same order.
//
// `parse` is our own strict reader (nlohmann's does not report duplicate keys, positions in the
// form we need, or our depth limit). It can also fill a `SourceMap` beside the value: for every
// object and array node, where it ended in the text and, for objects, every key occurrence in
// source order (duplicates included). The typed reader (record.hpp) uses the map to give
// "duplicate field" errors and " at line {} column {}" positions for records read from text;
// records read from a held value have no map, and a repeated key there keeps its last value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::json {

using Value = nlohmann::ordered_json;

// A place in JSON text: 1-based line and column of the last character read when the fault was
// met (the column counts bytes of the line).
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
};

template <class T>
using Result = std::expected<T, Error>;

// Deepest nesting that reads: 127 levels; 128 gives "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// Where each container node of a parsed value came from.
struct KeyOccurrence {
  std::string_view key;  // points into the parsed text
  Pos end;               // the key string's closing quote
};
struct NodeSource {
  Pos start;  // the node's first character
  Pos end;    // the node's last character (closing brace or bracket, or last char of a scalar)
  std::vector<KeyOccurrence> keys;  // objects only: every key in source order, repeats included
  // Arrays: end position of each element, so a fault inside element i can be placed.
  std::vector<Pos> element_ends;
};
// Keyed by node address inside the parsed Value; valid while that Value is neither moved nor
// modified. Scalars inside objects are located through their parent's key list and element_ends.
struct SourceMap {
  std::unordered_map<const Value*, NodeSource> nodes;
  const NodeSource* find(const Value* v) const {
    auto it = nodes.find(v);
    return it == nodes.end() ? nullptr : &it->second;
  }
};

// Strict RFC 8259 text to value: one value with optional surrounding whitespace; anything after
// it is "trailing characters". Repeated keys keep the last value (the map records all of them).
// Invalid UTF-8 in strings is an error. Numbers: integers that fit in i64/u64 are kept as
// integers, others as doubles.
Result<Value> parse(std::string_view text, SourceMap* map = nullptr);

// Compact writer: no whitespace, keys in stored order. Never throws; invalid UTF-8 in strings is
// replaced by U+FFFD.
std::string dump_compact(const Value& v);
void dump_compact_to(std::string& out, const Value& v);

// Two-space pretty writer: a line feed between lines and none after the last one.
std::string dump_pretty(const Value& v);

// How the reader texts describe a value met: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace kiv::json
