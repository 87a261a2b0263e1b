#pragma once
// Table-driven typed reading and writing of records.
//
// A record is a plain struct plus a `Schema<T>` specialisation that lists its fields in declared
// (wire) order:
//
//   template <> struct kiv::json::Schema<proto::KillReq> {
//     static constexpr std::string_view name = "KillReq";   // "struct KillReq" in errors
//     static constexpr bool array_form = true;               // also read from [..]
//     static constexpr auto fields = std::make_tuple(
//         json::field("session_id", &proto::KillReq::session_id));
//   };
//
// Field kinds (see the builders below): required; optional (std::optional member: left out when
// none, null reads as none); optional written as null; defaulted (takes the default when absent,
// always written). In array form element i is field i; only fields marked `may_end_array` (the
// defaulted ones by default) may be missing at the end.
//
// Every other type is read and written through `Codec<T>`: built in for bool, the integer types
// (range-checked, never truncated: "invalid value: integer `-1`, expected u32"), std::string,
// Value (any JSON, null included), std::optional, std::vector, std::map<std::string, X> (written
// sorted by UTF-8 bytes), records with a Schema, and enums with an `EnumSchema`. Tagged unions
// write their own Codec using Node and the helpers below.
//
// Texts follow one convention: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}", "invalid value: {}, expected {}",
// "invalid length {}, expected {}", "unknown variant `{}`, expected {}", "trailing characters",
// plus " at line {} column {}" when read from text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kiv/json/json.hpp"

namespace kiv::json {

template <class T>
struct Schema;  // specialise per record

template <class E>
struct EnumSchema;  // specialise per field-less enum:
// template <> struct EnumSchema<Role> {
//   static constexpr std::string_view name = "Role";
//   static constexpr std::array<std::pair<Role, std::string_view>, 2> values{{...}};
// };

// A value being read, with where it came from. Cheap to copy.
class Node {
 public:
  explicit Node(const Value& v, const SourceMap* map = nullptr, std::optional<Pos> pos = {})
      : v_(&v), map_(map), pos_(pos) {}

  const Value& value() const { return *v_; }
  const SourceMap* map() const { return map_; }
  bool from_text() const { return map_ != nullptr; }

  // The child node of an object member or array element, carrying its source position.
  Node member(std::string_view key) const;  // precondition: value() is an object holding key
  Node element(std::size_t i) const;        // precondition: value() is an array with > i elements

  // An error located at this node (its last character when read from text).
  Error error(std::string message) const;
  Error invalid_type(std::string_view expected) const;   // "invalid type: <describe>, expected <expected>"
  Error invalid_value(std::string_view expected) const;  // "invalid value: <describe>, expected <expected>"

 private:
  const Value* v_;
  const SourceMap* map_;
  std::optional<Pos> pos_;
};

template <class T, class Enable = void>
struct Codec;  // static Result<T> read(const Node&); static void write(Value& out, const T&);

// ---- field builders -------------------------------------------------------------------------

enum class FieldKind { Required, Optional, OptionalNull, Defaulted };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  FieldKind kind;
  M (*make_default)() = nullptr;  // Defaulted only
  bool may_end_array = false;     // may be missing at the end of the array form
};

// Required field.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, FieldKind::Required};
}
// Optional field (std::optional member): left out when none; null or absent reads as none.
template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member,
                                              bool may_end_array = false) {
  return {key, member, FieldKind::Optional, nullptr, may_end_array};
}
// Optional field written as null when none.
template <class T, class M>
constexpr Field<T, std::optional<M>> optional_null(std::string_view key, std::optional<M> T::*member,
                                                   bool may_end_array = false) {
  return {key, member, FieldKind::OptionalNull, nullptr, may_end_array};
}
// Field with a default, taken when absent; always written.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member, M (*make_default)(),
                                bool may_end_array = true) {
  return {key, member, FieldKind::Defaulted, make_default, may_end_array};
}

// ---- entry points ---------------------------------------------------------------------------

// Read from a held value: no positions, a repeated key keeps its last value.
template <class T>
Result<T> from_value(const Value& v);

// Read from text: strict parse, then the typed read with duplicate-field errors and positions.
template <class T>
Result<T> from_text(std::string_view text);

template <class T>
Value to_value(const T& x);

template <class T>
std::string to_compact(const T& x);  // dump_compact(to_value(x)), or a faster equal writer

template <class T>
std::string to_pretty(const T& x);

// Expectation texts shared by hand-written codecs.
std::string expecting_variants(const std::vector<std::string_view>& texts);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"

}  // namespace kiv::json

#include "kiv/json/record_impl.hpp"  // templates
