// Non-template half of the table reader: placed errors, value descriptions, number writing.
#include "kiv/manifest/schema.hpp"

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"

namespace kiv::manifest {

// Follows the parent links from the innermost key to the root, then reverses. For
// `session.self.env_remove` the loop collects env_remove, self, session, and the result starts
// with session. A null path gives an empty list.
std::vector<std::string> path_keys(const PathSeg* p) {
  std::vector<std::string> keys;
  for (; p != nullptr; p = p->parent) keys.emplace_back(p->key);
  // The strings are moved out of `keys`, which is discarded here.
  return {std::make_move_iterator(keys.rbegin()), std::make_move_iterator(keys.rend())};
}

namespace detail {

// Groups the four date and time kinds, which the reader texts do not tell apart.
bool is_datetime(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::OffsetDateTime:
    case toml::Kind::LocalDateTime:
    case toml::Kind::LocalDate:
    case toml::Kind::LocalTime:
      return true;
    default:
      return false;
  }
}

}  // namespace detail

// The other error builders of Node end here, so the choice between place and key path is made
// once.
ReadError Node::error(std::string message) const {
  // The document road places the error at the value (the root has no place); the in-memory road
  // has no places and names the key path instead.
  if (road_ == Road::Document) return toml::error_at(doc_, v_->span, std::move(message), path_keys(path_));
  return ReadError{std::move(message), std::nullopt, path_keys(path_), {}};
}

ReadError Node::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(*v_), expected));
}

ReadError Node::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(*v_), expected));
}

// `n` comes from the caller and need not be the array's size; see the defaulted kind in the array
// form.
ReadError Node::invalid_length(std::size_t n, std::string_view expected) const {
  return error(fmt::format("invalid length {}, expected {}", n, expected));
}

// Call this on the node of the table that lacks the key, since that node supplies the place or
// path.
ReadError Node::missing_field(std::string_view key) const { return error(fmt::format("missing field `{}`", key)); }

ReadError Node::duplicate_field(std::string_view key) const {
  return error(fmt::format("duplicate field `{}`", key));
}

ReadError Node::unknown_variant(std::string_view text, std::string_view expected) const {
  return error(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// The tests run through the scalar kinds, date-times and arrays, so only a table reaches the final
// "map".
std::string describe(const toml::Value& v) {
  if (const auto* s = v.get_if<std::string>()) return json::describe_string(*s);
  if (const auto* i = v.get_if<std::int64_t>()) return fmt::format("integer `{}`", *i);
  if (const auto* d = v.get_if<double>()) {
    std::string out = "floating point `";
    json::write_double(out, *d);
    out.push_back('`');
    return out;
  }
  if (const auto* b = v.get_if<bool>()) return *b ? "boolean `true`" : "boolean `false`";
  if (detail::is_datetime(v)) return "datetime";
  if (v.is<toml::Array>()) return "sequence";
  return "map";
}

// Uses TOML's own words, unlike describe: an array is "array" here but "sequence" there, a table
// "table" but "map".
std::string_view type_name(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::String: return "string";
    case toml::Kind::Integer: return "integer";
    case toml::Kind::Float: return "float";
    case toml::Kind::Boolean: return "boolean";
    case toml::Kind::Array: return "array";
    case toml::Kind::Table: return "table";
    default: return "datetime";
  }
}

std::string expecting_length(std::string_view what, std::size_t n) { return json::expecting_length(what, n); }

std::string expecting_variants(const std::vector<std::string_view>& texts) { return json::expecting_variants(texts); }

// Takes a path rather than a Node, because writing has no source value to place an error at.
ReadResult<toml::Value> write_unsigned(std::uint64_t x, const PathSeg* path) {
  // Compared while still unsigned: 9223372036854775807 passes and 9223372036854775808 is refused.
  // Casting first would turn the latter negative and hide the overflow.
  if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        ReadError{fmt::format("invalid value: integer `{}`, expected i64", x), std::nullopt, path_keys(path), {}});
  }
  return toml::Value(static_cast<std::int64_t>(x));
}

}  // namespace kiv::manifest
