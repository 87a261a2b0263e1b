#pragma once
// The TOML value model of manifests and profiles, and our own TOML 1.0.0 reader.
//
// A value read from a document carries the span of its source text, and a table carries the
// order in which its keys first appeared, each with the span of that first appearance: the
// manifest's table readers take keys in document order on the document road and in map order on
// the in-memory road. Values built in memory have neither. Equality ignores both.
//
// Tables are std::map, ordered by the keys' bytes (a shorter prefix first).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kiv::manifest::toml {

// Nesting budget of tables, arrays, inline tables and dotted segments: 127 levels are read, the
// root table being the first; the 128th gives "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// A stretch of document text. `line` and `column` count from 1, columns and `length` in Unicode
// scalar values; `offset` is the byte offset of the first byte. `line` 0 means "no position".
struct Span {
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t length = 0;

  bool known() const { return line != 0; }
  bool operator==(const Span&) const = default;
};

struct LocalDate {
  int year = 0;
  int month = 0;
  int day = 0;
  auto operator<=>(const LocalDate&) const = default;
};

struct LocalTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;  // fractions beyond nanoseconds are cut off
  auto operator<=>(const LocalTime&) const = default;
};

struct LocalDateTime {
  LocalDate date;
  LocalTime time;
  auto operator<=>(const LocalDateTime&) const = default;
};

struct OffsetDateTime {
  LocalDate date;
  LocalTime time;
  int offset_minutes = 0;  // "Z" and "-00:00" are 0
  auto operator<=>(const OffsetDateTime&) const = default;
};

class Value;
using Array = std::vector<Value>;

// One key of a table as it first appeared in the document.
struct Key {
  std::string name;
  Span span;
};

struct Table {
  std::map<std::string, Value, std::less<>> entries;
  // Document tables: every key of `entries` once, in first-appearance order. Empty for tables
  // built in memory.
  std::vector<Key> order;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
};

enum class Kind {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Table,
};

class Value {
 public:
  // Alternatives in the order of `Kind`.
  using Data = std::variant<std::string, std::int64_t, double, bool, OffsetDateTime, LocalDateTime,
                            LocalDate, LocalTime, Array, Table>;

  Value() : data(Table{}) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : data(static_cast<std::int64_t>(i)) {}
  Value(double d) : data(d) {}
  Value(bool b) : data(b) {}
  Value(OffsetDateTime v) : data(v) {}
  Value(LocalDateTime v) : data(v) {}
  Value(LocalDate v) : data(v) {}
  Value(LocalTime v) : data(v) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Table t) : data(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&data);
  }

  Data data;
  Span span;  // unknown for values built in memory
};

// Equal data: spans and key order do not count, and a NaN equals a NaN.
bool operator==(const Value& a, const Value& b);
bool operator==(const Table& a, const Table& b);

// A refusal of the reader, or of a table reader built on it.
struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in Unicode scalar values
  std::size_t length = 1;  // of the offending stretch, in scalar values
  bool operator==(const Position&) const = default;
};

struct ReadError {
  std::string message;
  std::optional<Position> position;
  std::vector<std::string> path;  // dotted key path, outermost first
  std::string source_line;        // the line `position` points into, without its line end

  // With a position:
  //   TOML parse error at line {}, column {}
  //   {gutter}|
  //   {line} | {source line}
  //   {gutter}| {blanks to the column}{carets, cut at the line's end}
  //   {message}
  // without one, the message and "in `a.b`" when there is a path; every line ends with "\n".
  std::string text() const;
  bool operator==(const ReadError&) const = default;
};

// An error at a span of `document` (the text the span's value was read from); an unknown span
// gives an error without a position.
ReadError error_at(std::string_view document, const Span& span, std::string message,
                   std::vector<std::string> path = {});

// The longest document read. Manifests, adapter records and profiles are settings of a few KiB
// written by hand; a tree takes up to some 110 times its text (a long array of tiny numbers), so
// a document as large as a store file may be (16 MiB) would take well over a gigabyte.
inline constexpr std::size_t kMaxDocument = std::size_t{256} << 10;

// Reads a TOML 1.0.0 document into its root table; one longer than kMaxDocument is refused
// before anything is built.
std::expected<Table, ReadError> parse(std::string_view text);

}  // namespace kiv::manifest::toml
