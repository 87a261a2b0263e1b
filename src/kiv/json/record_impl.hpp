/*
 * Turns JSON values into typed records and back, driven at compile time by the field tuple in each
 * Schema. Reading enters through from_value or from_text, which wrap the tree in a Node and hand
 * it to the Codec of the wanted type; codecs of records, lists, maps and optionals call the codecs
 * of their parts on child Nodes, and the first Error ends the read. Writing has two routes:
 * Codec::write builds a Value tree, while emit appends text directly and goes through a temporary
 * Value for types it has no branch for. A change to the written form of a type has to be made in
 * both.
 */
#pragma once
// Template half of record.hpp: the built-in codecs, the schema-driven reader and the writers.
// Included from record.hpp only.
#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <tuple>
#include <utility>

namespace kiv::json {

namespace detail {

// Matches only a bare std::optional, so strip const and references from the type before asking.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// False for a type without a specialisation: Schema is then incomplete, and naming its member
// fails the requirement instead of the build. The specialisation must be visible before the first
// use with T, since the answer may not change later in the program.
template <class T>
concept HasSchema = requires { Schema<T>::fields; };
// The enum test comes first and short-circuits, so EnumSchema is not looked up for other types.
template <class E>
concept HasEnumSchema = std::is_enum_v<E> && requires { EnumSchema<E>::values; };

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

// Fields the array form holds: the Schema's `array_fields` when it has one, else all.
template <class T>
constexpr std::size_t array_field_count() {
  if constexpr (requires { Schema<T>::array_fields; }) {
    // Example: six fields with array_fields = 4 read elements 0 to 3 from an array, give the last
    // two fields their defaults and refuse a fifth element. A number above the field count fails
    // to compile.
    static_assert(Schema<T>::array_fields <= field_count<T>());
    return Schema<T>::array_fields;
  } else {
    return field_count<T>();
  }
}

// Calls f(std::integral_constant<size_t, I>, field) for every field of T's schema, in order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  // The comma fold calls f in tuple order and cannot stop early, so a caller that is done sets a
  // flag (matched, missing, r) and returns at once from the remaining calls. The index is passed
  // as a type, so a caller can use decltype(I)::value in constant expressions.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Schema<T>::fields)), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

// The answer is a constant, so read_record compiles read_array only for records that allow the
// array form.
template <class T>
constexpr bool array_form() {
  if constexpr (requires { Schema<T>::array_form; }) {
    return Schema<T>::array_form;
  } else {
    return true;
  }
}

// Chosen by width and sign, so distinct types of equal width share a name: an unsigned 2-byte type
// gives "u16", and 8-byte types land in the default case.
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Value for a field absent from the input. Without make_default it is M{}, so an initialiser in
// the record struct does not count: a bool member declared = true becomes false unless its field
// names a default function.
template <class F, class M>
M field_default(const F& f) {
  if constexpr (requires { f.make_default; }) {
    if (f.make_default) return f.make_default();
  }
  return M{};
}

// Holds a SourceMap for one from_text call; reuses a per-thread map when it is free.
class MapLease {
 public:
  MapLease();
  ~MapLease();
  // A copy would leave two leases holding one map, with both destructors run for it.
  MapLease(const MapLease&) = delete;
  MapLease& operator=(const MapLease&) = delete;
  // Nodes built with this map keep a pointer to it, so the lease has to outlive them.
  SourceMap& map() { return *map_; }

 private:
  SourceMap* map_;
  bool pooled_;
};

// Works in two passes: key occurrences are matched to fields and read in source order, then fields
// not seen are defaulted or reported. A fault in a value therefore comes before a missing field,
// and of several missing fields the first in declared order is named. Keys that match no field are
// skipped, even when repeated.
template <class T>
Result<T> read_object(const Node& n) {
  constexpr std::size_t N = field_count<T>();
  T out{};
  std::array<bool, N> seen{};
  auto err = n.for_each_member([&](const Node::Member& m) -> std::optional<Error> {
    std::optional<Error> r;
    bool matched = false;
    for_each_field<T>([&](auto I, const auto& f) {
      if (matched || f.key != m.key) return;
      matched = true;
      // Tested before the value is read, so {"id":1,"id":"a"} gives the duplicate-field error, not
      // a type error for "a".
      if (seen[I]) {
        r = n.duplicate_field(m);
        return;
      }
      seen[I] = true;
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      auto val = Codec<M>::read(m.value);
      if (!val) {
        r = std::move(val.error());
        return;
      }
      out.*(f.member) = std::move(*val);
    });
    return r;
  });
  if (err) return std::unexpected(std::move(*err));
  std::optional<Error> missing;
  for_each_field<T>([&](auto I, const auto& f) {
    if (seen[I] || missing) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // A Required field whose member is a std::optional is not an error when absent; it becomes
    // none.
    if (f.kind == FieldKind::Required && !is_optional<M>::value) {
      missing = n.missing_field(f.key);
      return;
    }
    out.*(f.member) = field_default<decltype(f), M>(f);
  });
  if (missing) return std::unexpected(std::move(*missing));
  return out;
}

// Element i feeds field i. When the array is short, the remaining fields take defaults until one
// without may_end_array gives the length error. Excess length is judged last, so a bad element
// among the first N is reported before it.
template <class T>
Result<T> read_array(const Node& n) {
  constexpr std::size_t N = array_field_count<T>();
  const std::size_t len = n.value().size();
  T out{};
  std::optional<Error> r;
  for_each_field<T>([&](auto I, const auto& f) {
    if (r) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (decltype(I)::value >= N) {
      // Object-only: added after the array form was fixed, so it always has a default.
      static_assert(std::get<decltype(I)::value>(Schema<T>::fields).kind != FieldKind::Required,
                    "a field past the array form needs a default");
      out.*(f.member) = field_default<decltype(f), M>(f);
      return;
    }
    if (I < len) {
      auto val = Codec<M>::read(n.element(I));
      if (!val) {
        r = std::move(val.error());
        return;
      }
      out.*(f.member) = std::move(*val);
    } else if (f.may_end_array) {
      out.*(f.member) = field_default<decltype(f), M>(f);
    } else {
      // Names the full length N even when trailing fields may be missing: [] for a record of six
      // fields, of which only the first is needed, still says "with 6 elements".
      r = n.invalid_length(len, expecting_length(expecting_struct<T>(), N));
    }
  });
  if (r) return std::unexpected(std::move(*r));
  if (len > N) return std::unexpected(n.too_many_elements(N));
  return out;
}

template <class T>
Result<T> read_record(const Node& n) {
  const Value& v = n.value();
  if (v.is_object()) return read_object<T>(n);
  // With array_form false, an array drops through to the invalid-type error like a string or a
  // number.
  if constexpr (array_form<T>()) {
    if (v.is_array()) return read_array<T>(n);
  }
  return std::unexpected(n.invalid_type(expecting_struct<T>()));
}

// Whether field f of x is written at all.
template <class F, class M>
bool field_written(const F& f, const M& m) {
  // Only the Optional kind is left out when none; OptionalNull passes on and is written as null.
  if constexpr (is_optional<M>::value) {
    if (f.kind == FieldKind::Optional && !m.has_value()) return false;
  }
  // Members without empty(), such as integers, are written even if their field asks for
  // omit_when_empty.
  if constexpr (requires { m.empty(); }) {
    if (f.omit_empty && m.empty()) return false;
  }
  return true;
}

template <class T>
void write_record(Value& out, const T& x) {
  out = Value::object();
  auto& obj = out.get_ref<Value::object_t&>();
  obj.reserve(field_count<T>());
  for_each_field<T>([&](auto, const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    const M& m = x.*(f.member);
    if (!field_written(f, m)) return;
    // Schema keys are distinct, so append without ordered_map's search. The key is made in its
    // place rather than moved there from a temporary: that move, inlined, is where g++ 12 sees an
    // out-of-bounds copy that cannot happen (-Warray-bounds).
    auto& slot = static_cast<Value::object_t::Container&>(obj)
                     .emplace_back(std::piecewise_construct, std::forward_as_tuple(f.key), std::forward_as_tuple())
                     .second;
    Codec<M>::write(slot, m);
  });
}

// Lists the texts in table order, so reordering the EnumSchema values changes the error wording.
template <class E>
std::string enum_expecting() {
  std::vector<std::string_view> texts;
  for (const auto& [e, t] : EnumSchema<E>::values) texts.push_back(t);
  return expecting_variants(texts);
}

// The match is exact, case included: "Red" does not find "red". A text listed twice gives its
// first entry.
template <class E>
std::optional<E> enum_lookup(std::string_view text) {
  for (const auto& [e, t] : EnumSchema<E>::values) {
    if (t == text) return e;
  }
  return std::nullopt;
}

template <class E>
std::string_view enum_text(E e) {
  for (const auto& [v, t] : EnumSchema<E>::values) {
    if (v == e) return t;
  }
  return {};
}

// ---- direct writer ----

inline void pretty_break(std::string& out, int level) {
  // Two spaces per level: level 2 gives a line break and four spaces.
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Declared ahead because emit_record and emit call each other for nested values.
template <class T>
void emit(std::string& out, const T& x, bool pretty, int level);

template <class T>
void emit_record(std::string& out, const T& x, bool pretty, int level) {
  out.push_back('{');
  bool first = true;
  for_each_field<T>([&](auto, const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    const M& m = x.*(f.member);
    // Returns before the comma is handled, so a field left out at the start, middle or end leaves
    // no stray comma.
    if (!field_written(f, m)) return;
    if (!first) out.push_back(',');
    first = false;
    if (pretty) pretty_break(out, level + 1);
    write_string(out, f.key);
    out += pretty ? ": " : ":";
    emit(out, m, pretty, level + 1);
  });
  // When first is still true nothing was written, and the record closes as {} on one line.
  if (pretty && !first) pretty_break(out, level);
  out.push_back('}');
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

// The branch is picked by type at compile time, and the order matters: bool is also an integral
// type, so its test has to come first or true would be written as 1. level is the depth of the
// line the value starts on; children go one deeper.
template <class T>
void emit(std::string& out, const T& x, bool pretty, int level) {
  if constexpr (HasSchema<T>) {
    emit_record(out, x, pretty, level);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (pretty) {
      // Passing level on makes a JSON value inside a record continue the surrounding indentation.
      dump_pretty_to(out, x, level);
    } else {
      dump_compact_to(out, x);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += x ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    // JSON has no NaN or infinity, so they are written as null, which Codec<double> does not read
    // back.
    if (std::isfinite(static_cast<double>(x))) {
      write_double(out, static_cast<double>(x));
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, x);
  } else if constexpr (is_optional<T>::value) {
    if (x.has_value()) {
      emit(out, *x, pretty, level);
    } else {
      // Reached for list elements, map values and OptionalNull fields; field_written has already
      // dropped an Optional field that is none.
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : x) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) pretty_break(out, level + 1);
      emit(out, e, pretty, level + 1);
    }
    if (pretty && !first) pretty_break(out, level);
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : x) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) pretty_break(out, level + 1);
      write_string(out, k);
      out += pretty ? ": " : ":";
      emit(out, e, pretty, level + 1);
    }
    if (pretty && !first) pretty_break(out, level);
    out.push_back('}');
  } else if constexpr (HasEnumSchema<T>) {
    auto t = enum_text(x);
    if (t.data() == nullptr) {
      out += "null";
    } else {
      write_string(out, t);
    }
  } else {
    // Types with only a hand-written codec, such as tagged unions, are built as a tree first; the
    // recursive call then takes the Value branch.
    Value tmp;
    Codec<T>::write(tmp, x);
    emit(out, tmp, pretty, level);
  }
}

// A guess for reserving, not a bound. A record counts 2 for its braces and, per field, the key
// length plus 4 for quotes, colon and comma: one integer field "radius" gives 2 + 6 + 4 + 20 = 32
// for the 12 bytes of {"radius":2}. Lists and maps count a flat 20 whatever their length, and
// string escapes are not counted.
template <class T>
std::size_t estimate(const T& x) {
  if constexpr (HasSchema<T>) {
    std::size_t n = 2;
    for_each_field<T>([&](auto, const auto& f) { n += f.key.size() + 4 + estimate(x.*(f.member)); });
    return n;
  } else if constexpr (std::is_same_v<T, Value>) {
    return estimate_size(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return x.size() + 2;
  } else if constexpr (is_optional<T>::value) {
    return x ? estimate(*x) : 4;
  } else {
    return 20;
  }
}

}  // namespace detail

// ---- Node templates ----------------------------------------------------------------------------

template <class F>
std::optional<Error> Node::for_each_member(F&& f) const {
  // Precondition: the value is an object. The codecs here test is_object before they call this.
  const auto& obj = v_->get_ref<const Value::object_t&>();
  if (map_ && span_.container >= 0) {
    const auto& c = map_->containers[static_cast<std::size_t>(span_.container)];
    // Follows the recorded key occurrences, because the object itself has one entry per key. slot
    // finds that entry; shadow >= 0 marks an occurrence that was replaced later and finds its old
    // value. {"A":1,"A":"x"} thus calls f twice, with 1 and then with "x".
    for (std::uint32_t k = 0; k < c.count; ++k) {
      const auto& m = map_->members[c.first + k];
      const auto& entry = obj.begin()[m.slot];
      const Value& val = m.shadow >= 0 ? map_->shadowed[static_cast<std::size_t>(m.shadow)] : entry.second;
      Member mm{entry.first, Node(val, map_, m.value, owned_), m.key_end};
      if (auto e = f(static_cast<const Member&>(mm))) return e;
    }
    return std::nullopt;
  }
  for (const auto& [k, val] : obj) {
    Member mm{k, Node(val, owned_), 0};
    if (auto e = f(static_cast<const Member&>(mm))) return e;
  }
  return std::nullopt;
}

template <class T>
Result<T> Node::read() const {
  return Codec<T>::read(*this);
}

// ---- built-in codecs ---------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static Result<bool> read(const Node& n) {
    if (!n.value().is_boolean()) return std::unexpected(n.invalid_type("a boolean"));
    return n.value().get<bool>();
  }
  static void write(Value& out, bool x) { out = x; }
};

// Accepts both stored integer kinds, as a parsed non-negative number is held unsigned and one
// built from a C++ int is held signed. The limits are compared in 64 bits before the narrowing
// cast: 65536 read as u16 is compared with 65535 and refused, where the cast alone would give 0. A
// floating point number is a type error even when whole.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Result<I> read(const Node& n) {
    const Value& v = n.value();
    constexpr auto name = detail::int_name<I>();
    if (v.type() == Value::value_t::number_unsigned) {
      std::uint64_t u = v.get_ref<const Value::number_unsigned_t&>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(u);
      return std::unexpected(n.invalid_value(name));
    }
    if (v.type() == Value::value_t::number_integer) {
      std::int64_t s = v.get_ref<const Value::number_integer_t&>();
      if constexpr (std::is_signed_v<I>) {
        if (s >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
            s <= static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
          return static_cast<I>(s);
        }
      } else {
        // The sign has to be tested first: -1 cast to 64 unsigned bits is 18446744073709551615,
        // which would pass as a u64.
        if (s >= 0 && static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          return static_cast<I>(s);
        }
      }
      return std::unexpected(n.invalid_value(name));
    }
    return std::unexpected(n.invalid_type(name));
  }
  static void write(Value& out, I x) { out = x; }
};

template <>
struct Codec<double> {
  static Result<double> read(const Node& n) {
    // Integers count as numbers here, so 1 reads as 1.0; beyond 2^53 they may be rounded.
    if (!n.value().is_number()) return std::unexpected(n.invalid_type("f64"));
    return n.value().get<double>();
  }
  static void write(Value& out, double x) { out = x; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Node& n) {
    if (!n.value().is_string()) return std::unexpected(n.invalid_type("a string"));
    return n.take_string();
  }
  static void write(Value& out, const std::string& x) { out = x; }
};

// Any JSON value, null included.
template <>
struct Codec<Value> {
  static Result<Value> read(const Node& n) { return n.take(); }
  static void write(Value& out, const Value& x) { out = x; }
};

// null becomes none before M's codec sees it, so a std::optional<Value> cannot tell a JSON null
// from none. Other faults are M's own, and the expected text names the inner type.
template <class M>
struct Codec<std::optional<M>> {
  static Result<std::optional<M>> read(const Node& n) {
    if (n.value().is_null()) return std::optional<M>();
    auto r = Codec<M>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<M>(std::move(*r));
  }
  static void write(Value& out, const std::optional<M>& x) {
    if (!x) {
      out = nullptr;
      return;
    }
    Codec<M>::write(out, *x);
  }
};

template <class M>
struct Codec<std::vector<M>> {
  static Result<std::vector<M>> read(const Node& n) {
    if (!n.value().is_array()) return std::unexpected(n.invalid_type("a sequence"));
    std::vector<M> out;
    const std::size_t len = n.value().size();
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
      auto r = Codec<M>::read(n.element(i));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void write(Value& out, const std::vector<M>& x) {
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    arr.reserve(x.size());
    // emplace_back adds a null Value that the element's codec fills in place.
    for (const auto& e : x) Codec<M>::write(arr.emplace_back(), e);
  }
};

// A JSON object with free keys; a repeated key keeps its last value; written in key order,
// which for std::string is UTF-8 byte order.
template <class M>
struct Codec<std::map<std::string, M>> {
  static Result<std::map<std::string, M>> read(const Node& n) {
    if (!n.value().is_object()) return std::unexpected(n.invalid_type("a map"));
    std::map<std::string, M> out;
    auto err = n.for_each_member([&](const Node::Member& m) -> std::optional<Error> {
      auto r = Codec<M>::read(m.value);
      if (!r) return std::move(r.error());
      // Not a plain insert, which would keep the earlier value: {"A":"1","A":"2"} must give "2".
      out.insert_or_assign(std::string(m.key), std::move(*r));
      return std::nullopt;
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  }
  static void write(Value& out, const std::map<std::string, M>& x) {
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    obj.reserve(x.size());
    for (const auto& [k, e] : x) {
      // Keys of a std::map are distinct, so the entry goes straight to the underlying container
      // without a search for an existing key.
      Codec<M>::write(static_cast<Value::object_t::Container&>(obj).emplace_back(k, Value()).second, e);
    }
  }
};

// Records with a Schema.
template <class T>
struct Codec<T, std::enable_if_t<detail::HasSchema<T>>> {
  static Result<T> read(const Node& n) { return detail::read_record<T>(n); }
  static void write(Value& out, const T& x) { detail::write_record(out, x); }
};

// Field-less enums with an EnumSchema: the wire text, or {"text": null}.
template <class E>
struct Codec<E, std::enable_if_t<detail::HasEnumSchema<E>>> {
  static Result<E> read(const Node& n) {
    const Value& v = n.value();
    if (v.is_string()) {
      const auto& s = v.get_ref<const Value::string_t&>();
      if (auto e = detail::enum_lookup<E>(s)) return *e;
      return std::unexpected(n.unknown_variant(s, detail::enum_expecting<E>()));
    }
    if (v.is_object()) {
      // Tested before any key is looked at, so {} and objects with two keys get this error
      // whatever their keys are.
      if (v.size() != 1) return std::unexpected(n.invalid_value("map with a single key"));
      std::optional<E> found;
      auto err = n.for_each_member([&](const Node::Member& m) -> std::optional<Error> {
        auto e = detail::enum_lookup<E>(m.key);
        if (!e) return m.value.unknown_variant(m.key, detail::enum_expecting<E>());
        if (!m.value.value().is_null()) return m.value.invalid_type("unit");
        found = e;
        return std::nullopt;
      });
      if (err) return std::unexpected(std::move(*err));
      if (found) return *found;
      return std::unexpected(n.invalid_value("map with a single key"));
    }
    return std::unexpected(n.invalid_type("string or map"));
  }
  static void write(Value& out, E e) { out = std::string(detail::enum_text(e)); }
};

// ---- entry points --------------------------------------------------------------------------------

template <class T>
std::string expecting_struct() {
  if constexpr (requires { Schema<T>::expecting; }) {
    return std::string(Schema<T>::expecting);
  } else {
    return "struct " + std::string(Schema<T>::name);
  }
}

template <class T>
Result<T> from_value(const Value& v) {
  // This Node is not owned, so strings are copied and v stays whole.
  return Codec<T>::read(Node(v));
}

template <class T>
Result<T> from_value(Value&& v) {
  // v is only pointed at, so strings are moved out of the caller's object itself, possibly even
  // when the read fails part way.
  return Codec<T>::read(Node(v, true));
}

namespace detail {
// Declared first in a reader, so it runs after every tree of the text has been dropped.
struct ReleaseFreedAfter {
  std::size_t text_size;
  ~ReleaseFreedAfter() { release_freed(text_size); }
};
}  // namespace detail

template <class T>
Result<T> from_text(std::string_view text) {
  const detail::ReleaseFreedAfter release{text.size()};
  // Positions and repeats matter only for an error: a text that reads cleanly without them is
  // read once, with no map built; any other is read again with one, which gives the error.
  {
    Value root;
    if (parse_plain(text, root)) {
      // This read owns the tree and may have moved strings out of it before failing, so the tree
      // is dropped and the text parsed anew below.
      if (auto r = Codec<T>::read(Node(root, true))) return r;
    }
  }
  detail::MapLease lease;
  SourceMap& map = lease.map();
  Value root;
  if (auto st = parse_into(text, root, map); !st) return std::unexpected(std::move(st.error()));
  auto r = Codec<T>::read(Node(root, &map, map.root, true));
  // Reported only after a successful read, so {"id":1.5} x gives the type error for 1.5 and
  // {"id":1} x gives the trailing text.
  if (r && map.trailing) return std::unexpected(std::move(*map.trailing));
  return r;
}

template <class T>
Value to_value(const T& x) {
  Value out;
  Codec<T>::write(out, x);
  return out;
}

template <class T>
void append_compact(std::string& out, const T& x) {
  // Counts the current size too, because what out already holds is kept.
  out.reserve(out.size() + detail::estimate(x));
  detail::emit(out, x, false, 0);
}

template <class T>
std::size_t compact_size_hint(const T& x) {
  return detail::estimate(x);
}

template <class T>
std::string to_compact(const T& x) {
  std::string out;
  append_compact(out, x);
  return out;
}

template <class T>
std::string to_pretty(const T& x) {
  std::string out;
  // Doubled as a rough allowance for line breaks and indentation.
  out.reserve(detail::estimate(x) * 2);
  detail::emit(out, x, true, 0);
  return out;
}

}  // namespace kiv::json
