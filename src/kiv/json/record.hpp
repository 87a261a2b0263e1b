#pragma once
// Table-driven typed reading and writing of records.
//
// A record is a plain struct plus a `Schema<T>` specialisation that lists its fields in declared
// (wire) order. The specialisation lives in namespace kiv::json (close your own namespace first,
// or write `template <> struct kiv::json::Schema<proto::KillReq>` at global scope):
//
//   template <> struct kiv::json::Schema<proto::KillReq> {
//     static constexpr std::string_view name = "KillReq";   // "struct KillReq" in errors
//     static constexpr bool array_form = true;               // also read from [..] (default true)
//     static constexpr auto fields = std::make_tuple(
//         json::field("session_id", &proto::KillReq::session_id));
//   };
//
// Optional members: `static constexpr std::string_view expecting = "struct variant X::Y";` to
// replace the "struct <name>" expectation text; `static constexpr std::size_t array_fields = N;`
// to keep the array form (and its "with N elements" text) to the first N fields, so that fields
// added to a published record are read from objects only and take their default otherwise.
//
// Field kinds (see the builders below): required; optional (std::optional member: left out when
// none, null or absent reads as none); optional written as null; defaulted (takes the default
// when absent, always written unless `.omit_when_empty()`). In array form element i is field i;
// only fields with `may_end_array` (defaulted ones by default) may be missing at the end.
//
// Every other type is read and written through `Codec<T>`: built in for bool, the integer types
// (range-checked, never truncated: "invalid value: integer `-1`, expected u32"), double,
// std::string, Value (any JSON, null included), std::optional, std::vector,
// std::map<std::string, X> (written sorted by UTF-8 bytes), records with a Schema, and enums with
// an `EnumSchema`. Tagged unions write their own Codec using Node and its error helpers.
//
// Reading from an owned source (from_text, from_value(Value&&)) moves strings and JSON values out
// of the parsed tree instead of copying them, so a hand-written codec should read each member
// once (inspect with `node.value()` first if it needs to look before reading).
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
// template <> struct kiv::json::EnumSchema<proto::Role> {
//   static constexpr std::string_view name = "Role";
//   static constexpr std::array<std::pair<proto::Role, std::string_view>, 2> values{{
//       {proto::Role::Broker, "broker"}, {proto::Role::Brain, "brain"}}};
// };

// A value being read, with where it came from. Cheap to copy.
class Node {
 public:
  // A held value: no positions.
  explicit Node(const Value& v, bool owned = false) : v_(&v), owned_(owned) {}
  // A value parsed from text with `map`.
  Node(const Value& v, const SourceMap* map, SourceMap::Span span, bool owned)
      : v_(&v), map_(map), span_(span), owned_(owned) {}

  const Value& value() const { return *v_; }
  const SourceMap* map() const { return map_; }
  bool from_text() const { return map_ != nullptr; }
  // True when the reader may move out of the value (the source is the reader's own).
  bool owned() const { return owned_; }
  // The same node, read without moving out of it.
  Node borrowed() const {
    Node n = *this;
    n.owned_ = false;
    return n;
  }
  // The value itself: moved out when owned, copied otherwise.
  Value take() const;
  std::string take_string() const;  // precondition: value() is a string

  // The child node of an object member (its last value when repeated) or an array element.
  std::optional<Node> find(std::string_view key) const;  // nullopt when not an object or absent
  Node member(std::string_view key) const;  // precondition: value() is an object holding key
  Node element(std::size_t i) const;        // precondition: value() is an array with > i elements

  // One key occurrence, in source order (repeats included when read from text).
  struct Member;
  // Calls f(const Member&) -> std::optional<Error> for every key occurrence of an object, in
  // source order; stops at the first error and returns it.
  template <class F>
  std::optional<Error> for_each_member(F&& f) const;
  // "duplicate field `{}`", placed right after the repeated key (text only).
  Error duplicate_field(const Member& m) const;

  // Errors located at this node: scalars just after their last character, containers just
  // before their opening bracket; `error`/`missing_field`/`invalid_length` after the node's end
  // (the closing brace or bracket).
  Error error(std::string message) const;
  Error invalid_type(std::string_view expected) const;   // "invalid type: <describe>, expected <expected>"
  Error invalid_value(std::string_view expected) const;  // "invalid value: <describe>, expected <expected>"
  Error invalid_length(std::size_t n, std::string_view expected) const;
  Error missing_field(std::string_view key) const;
  Error unknown_variant(std::string_view text, std::string_view expected) const;  // after the string
  // An array longer than a record: "trailing characters" at the first extra element when read
  // from text, else the invalid-length error expecting "fewer elements in array".
  Error too_many_elements(std::size_t first_extra) const;

  template <class T>
  Result<T> read() const;

 private:
  Error at_offset(std::string message, std::size_t offset) const;
  Error here(std::string message) const;  // the scalar/container rule above

  const Value* v_;
  const SourceMap* map_ = nullptr;
  SourceMap::Span span_{};
  bool owned_ = false;
};

struct Node::Member {
  std::string_view key;
  Node value;
  std::uint32_t key_end = 0;  // offset after the key (text only)
};

template <class T, class Enable = void>
struct Codec;  // static Result<T> read(const Node&); static void write(Value& out, const T&);

// ---- field builders -------------------------------------------------------------------------

enum class FieldKind { Required, Optional, OptionalNull, Defaulted };

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  FieldKind kind;
  M (*make_default)() = nullptr;  // Defaulted only; nullptr means M{}
  bool may_end_array = false;     // may be missing at the end of the array form
  bool omit_empty = false;        // not written when the member is empty()

  // Not written when empty (a map or list left out of the object instead of written as {}).
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  constexpr Field end_array(bool may) const {
    Field f = *this;
    f.may_end_array = may;
    return f;
  }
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
// Field with a default, taken when absent; always written. Without `make_default` the default
// is the value-initialised member (0, false, "", empty list, null).
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member,
                                std::type_identity_t<M> (*make_default)() = nullptr,
                                bool may_end_array = true) {
  return {key, member, FieldKind::Defaulted, make_default, may_end_array};
}

// ---- entry points ---------------------------------------------------------------------------

// Read from a held value: no positions, a repeated key keeps its last value. The rvalue form
// moves strings and values out of `v` instead of copying them.
template <class T>
Result<T> from_value(const Value& v);
template <class T>
Result<T> from_value(Value&& v);

// Read from text: strict parse, then the typed read with duplicate-field errors and positions.
template <class T>
Result<T> from_text(std::string_view text);

template <class T>
Value to_value(const T& x);

// Same bytes as dump_compact(to_value(x)) / dump_pretty(to_value(x)), written directly.
template <class T>
std::string to_compact(const T& x);
template <class T>
void append_compact(std::string& out, const T& x);
template <class T>
std::string to_pretty(const T& x);
// A rough size of to_compact(x), for reserving output it is appended to.
template <class T>
std::size_t compact_size_hint(const T& x);

// Expectation texts shared by hand-written codecs.
std::string expecting_variants(const std::vector<std::string_view>& texts);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
// "struct X with 2 elements" / "struct X with 1 element".
std::string expecting_length(std::string_view what, std::size_t n);
// "struct <name>", or the Schema's `expecting` when it has one.
template <class T>
std::string expecting_struct();

}  // namespace kiv::json

#include "kiv/json/record_impl.hpp"  // templates
