#pragma once
// The reading rules every manifest table follows, and the one writer that turns tables back into
// TOML value trees.
//
// A table is a plain struct plus a `Schema<T>` specialisation that lists its keys in declared
// order (the order of the array form, of settling absent keys, and of writing):
//
//   template <> struct kiv::manifest::Schema<Identity> {
//     static constexpr std::string_view name = "Identity";  // "struct Identity" in errors
//     static constexpr auto fields = std::make_tuple(
//         required("session_id_source", &Identity::session_id_source),
//         optional("parent_ancestor_name", &Identity::parent_ancestor_name));
//   };
//
// One generic reader serves every table on two roads, and the road is always the caller's word:
// a parsed document (keys in first-appearance order, errors placed at the offending value, at the
// table for a missing key, at the array for a length fault; extra array elements ignored) or an
// in-memory tree (keys in byte order, errors carry the dotted key path instead of a place; extra
// array elements are a length fault). A table is read from a TOML table, from an array holding its
// values by position, or from a date-time, which reads as a table without declared keys. Absent
// keys are settled in declared order after the last key, so a fault in a present value is always
// reported before a missing key of the same or an enclosing table.
//
// Field kinds: required (missing: "missing field `k`"; in the array form "invalid length" at its
// position); optional (std::optional member, absent when the key is, written only when present);
// defaulted (takes its default when absent, written unless `skip_when` or `omit_when_empty` says
// the value is the default). Every other type reads and writes through `Codec<T>`: texts, flags,
// u32/u64 (range-checked), lists, sorted maps, free TOML values, tables with a Schema and
// enumerations with an `EnumInfo`.
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/manifest/toml.hpp"

namespace kiv::manifest {

using toml::ReadError;

template <class T>
using ReadResult = std::expected<T, ReadError>;

// Where the tree being read came from. Never guessed from spans: a tree built from a document
// and then edited in memory must read by the in-memory rules.
enum class Road { Document, Memory };

// The expected-text of a table's key reader. No table on either road can present a key that is
// not text, so the text cannot arise; it is kept for the record of the tables' vocabulary.
inline constexpr std::string_view kFieldIdentifier = "field identifier";

template <class T>
struct Schema;  // specialise per table

template <class E>
struct EnumInfo;  // specialise per enumeration: name, texts in declared order

// One key of the path that leads to a value; list elements add none.
struct PathSeg {
  const PathSeg* parent = nullptr;
  std::string_view key;
};
std::vector<std::string> path_keys(const PathSeg* p);  // outermost first; empty at the root

// A value being read, with its road and where it sits.
class Node {
 public:
  // `document` is the text a document-road tree was read from (for placing errors).
  Node(const toml::Value& v, Road road, std::string_view document, const PathSeg* path = nullptr)
      : v_(&v), road_(road), doc_(document), path_(path) {}

  const toml::Value& value() const { return *v_; }
  Road road() const { return road_; }
  const PathSeg* path() const { return path_; }

  // An array element: same path.
  Node element(const toml::Value& v) const { return Node(v, road_, doc_, path_); }
  // A table entry; `seg` must outlive the returned node.
  Node entry(const PathSeg& seg, const toml::Value& v) const { return Node(v, road_, doc_, &seg); }

  // Calls f(key, Node) -> std::optional<ReadError> for every entry of a table in the road's key
  // order; stops at the first error and returns it. A date-time has no entries.
  template <class F>
  std::optional<ReadError> for_each_entry(F&& f) const;

  // An error placed at this value on the document road (nowhere at the root, whose span is
  // unknown), with the key path on the in-memory road.
  ReadError error(std::string message) const;
  ReadError invalid_type(std::string_view expected) const;   // "invalid type: <found>, expected <e>"
  ReadError invalid_value(std::string_view expected) const;  // "invalid value: <found>, expected <e>"
  ReadError invalid_length(std::size_t n, std::string_view expected) const;
  ReadError missing_field(std::string_view key) const;
  ReadError duplicate_field(std::string_view key) const;
  ReadError unknown_variant(std::string_view text, std::string_view expected) const;

 private:
  const toml::Value* v_;
  Road road_;
  std::string_view doc_;
  const PathSeg* path_ = nullptr;
};

// How the reader texts describe a value met: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "datetime", "sequence", "map".
std::string describe(const toml::Value& v);
// The TOML type names of the single-entry enumeration form: "string", "integer", "float",
// "boolean", "datetime", "array", "table".
std::string_view type_name(const toml::Value& v);

// "struct X with 2 elements" / "struct X with 1 element"; `json::expecting_length`.
std::string expecting_length(std::string_view what, std::size_t n);
// "`a` or `b`", "one of `a`, `b`, `c`"; `json::expecting_variants`.
std::string expecting_variants(const std::vector<std::string_view>& texts);

// An unsigned number as a TOML integer; beyond i64 it is the tree builder's range fault.
ReadResult<toml::Value> write_unsigned(std::uint64_t x, const PathSeg* path);

template <class T, class Enable = void>
struct Codec;
// static ReadResult<T> read(const Node&);
// static ReadResult<toml::Value> write(const T&, const PathSeg* path);

// ---- field builders -------------------------------------------------------------------------

enum class FieldKind { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  FieldKind kind;
  M (*make_default)() = nullptr;         // Defaulted only; nullptr means M{}
  bool (*skip)(const M&) = nullptr;      // not written when it returns true
  bool omit_empty = false;               // not written when the member is empty()

  constexpr Field skip_when(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip = pred;
    return f;
  }
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, FieldKind::Required};
}
template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member) {
  return {key, member, FieldKind::Optional};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member,
                                std::type_identity_t<M> (*make_default)() = nullptr) {
  return {key, member, FieldKind::Defaulted, make_default};
}

// ---- entry points ---------------------------------------------------------------------------

// Reads a value of type T (a table, list, map, text, ...) from `v` by the road's rules, as the
// root of the tree.
template <class T>
ReadResult<T> read(const toml::Value& v, Road road, std::string_view document = {});

// Writes a value as a TOML value tree (a table for a table). The only fault is an unsigned
// number beyond i64: "invalid value: integer `{}`, expected i64".
template <class T>
ReadResult<toml::Value> write(const T& x, const PathSeg* path = nullptr);

template <class T>
std::string expecting_struct() {
  return "struct " + std::string(Schema<T>::name);
}

}  // namespace kiv::manifest

#include "kiv/manifest/schema_impl.hpp"  // templates
