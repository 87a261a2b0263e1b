/*
 * Converts TOML values into typed records and back, steered at compile time by the field tuple in
 * each Schema. A read wraps the value in a Node and picks a Codec by type; for a record, that
 * Codec walks the fields and calls the Codec of each member, so nested tables are handled by
 * recursion. Writing mirrors this and passes down a chain of PathSeg links that tells where in the
 * tree it is. Failures come back as ReadError values, and the first one ends the walk. The Road
 * held by a Node decides the order of entries and how strict some checks are.
 */
#pragma once
// Template half of schema.hpp: the built-in codecs, the table reader and the writer.
// Included from schema.hpp only.

namespace kiv::manifest {

namespace detail {

bool is_datetime(const toml::Value& v);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// These two concepts choose the Codec at the end of the built-in ones: a type with Schema fields
// is handled as a record, an enum with EnumInfo texts as a named variant.
template <class T>
concept HasSchema = requires { Schema<T>::fields; };
template <class E>
concept HasEnumInfo = std::is_enum_v<E> && requires { EnumInfo<E>::texts; };

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;
}

// Calls f(std::integral_constant<size_t, I>, field) for every field of T's schema, in order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  // The comma fold runs the calls strictly left to right but has no way to break off, so callbacks
  // that are finished early set a flag and return at once for the remaining fields.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Schema<T>::fields)), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

template <class F>
using member_of = typename std::remove_cvref_t<F>::Member;

template <class F, class M>
M field_default(const F& f) {
  // A field without its own factory falls back to a value-initialised member: false for a bool, an
  // empty list for a vector, no value for an optional.
  if (f.make_default) return f.make_default();
  return M{};
}

// Settles every unset field in declared order: defaults, or the first missing required key.
template <class T, std::size_t N>
std::optional<ReadError> settle(const Node& n, T& out, const std::array<bool, N>& seen) {
  std::optional<ReadError> missing;
  for_each_field<T>([&](auto I, const auto& f) {
    // Fields already read keep their value, and after the first missing key nothing more is filled
    // in, since the record is thrown away anyway.
    if (seen[I] || missing) return;
    using M = member_of<decltype(f)>;
    if (f.kind == FieldKind::Required) {
      missing = n.missing_field(f.key);
      return;
    }
    // Overwrites the struct's member initialiser, so the Schema alone decides what an absent key
    // reads as.
    out.*(f.member) = field_default<decltype(f), M>(f);
  });
  return missing;
}

// The entries lead and the fields follow: each key is looked up among the fields, its value read
// into the member, and settle then deals with whatever was not seen. A bad value is therefore
// reported before a missing key. For a Hint table holding only regex = "x", the error is the wrong
// type of regex, not the missing text.
template <class T>
ReadResult<T> read_table(const Node& n) {
  constexpr std::size_t N = field_count<T>();
  T out{};
  std::array<bool, N> seen{};
  auto err = n.for_each_entry([&](std::string_view key, const Node& value) -> std::optional<ReadError> {
    std::optional<ReadError> r;
    bool matched = false;
    for_each_field<T>([&](auto I, const auto& f) {
      if (matched || f.key != key) return;
      matched = true;
      // A second visit of the same key is refused before its value is read, so it cannot replace
      // the first one unnoticed.
      if (seen[I]) {
        r = n.duplicate_field(key);
        return;
      }
      seen[I] = true;
      using M = member_of<decltype(f)>;
      auto val = Codec<M>::read(value);
      if (!val) {
        r = std::move(val.error());
        return;
      }
      out.*(f.member) = std::move(*val);
    });
    return r;  // an unknown key is passed over unexamined
  });
  if (err) return std::unexpected(std::move(*err));
  if (auto missing = settle(n, out, seen)) return std::unexpected(std::move(*missing));
  return out;
}

// Fills the fields by position instead of by key. For Hint, [["a"], "t"] sets keywords and text
// from elements 0 and 1, and regex, at index 2, gets its default. The value must already be known
// to be an array, which read_record sees to.
template <class T>
ReadResult<T> read_array(const Node& n) {
  constexpr std::size_t N = field_count<T>();
  const auto& arr = *n.value().get_if<toml::Array>();
  const std::size_t len = arr.size();
  T out{};
  std::optional<ReadError> r;
  for_each_field<T>([&](auto I, const auto& f) {
    if (r) return;
    using M = member_of<decltype(f)>;
    if (I < len) {
      auto val = Codec<M>::read(n.element(arr[I]));
      if (!val) {
        r = std::move(val.error());
        return;
      }
      out.*(f.member) = std::move(*val);
    } else if (f.kind == FieldKind::Required) {
      // The index of the absent field equals the number of elements that would come before it:
      // [["a"]] for a Hint fails here with length 1, because text sits at index 1.
      r = n.invalid_length(I, expecting_length(expecting_struct<T>(), N));
    } else {
      out.*(f.member) = field_default<decltype(f), M>(f);
    }
  });
  // Errors in the elements win over the length check below, so a too long array with a bad first
  // element is reported for that element.
  if (r) return std::unexpected(std::move(*r));
  // A document's extra elements are ignored; a tree built in memory must not carry them.
  if (len > N && n.road() == Road::Memory) return std::unexpected(n.invalid_length(len, "fewer elements in array"));
  return out;
}

template <class T>
ReadResult<T> read_record(const Node& n) {
  const toml::Value& v = n.value();
  // A date-time goes the table way too and yields no entries, so a record without required fields
  // reads as all defaults, while one such as Shell fails on its missing spawn.
  if (v.is<toml::Table>() || is_datetime(v)) return read_table<T>(n);
  if (v.is<toml::Array>()) return read_array<T>(n);
  return std::unexpected(n.invalid_type(expecting_struct<T>()));
}

// Whether field f holding m is written at all.
template <class F, class M>
bool field_written(const F& f, const M& m) {
  // An absent optional is dropped first, so a skip test that follows is not run on a member
  // without a value.
  if constexpr (is_optional<M>::value) {
    if (!m.has_value()) return false;
  }
  // omit_empty has an effect only on members that have empty(), such as strings, lists and maps. A
  // record like Sensory has none and is left out through skip instead.
  if constexpr (requires { m.empty(); }) {
    if (f.omit_empty && m.empty()) return false;
  }
  if (f.skip && f.skip(m)) return false;
  return true;
}

template <class T>
ReadResult<toml::Value> write_record(const T& x, const PathSeg* path) {
  // Only entries is filled below, not order, so a later walk over this table falls back to the
  // order of entries.
  toml::Table out;
  std::optional<ReadError> err;
  for_each_field<T>([&](auto, const auto& f) {
    if (err) return;
    using M = member_of<decltype(f)>;
    const M& m = x.*(f.member);
    if (!field_written(f, m)) return;
    // The segment lives in this stack frame and links to the caller's, so a codec may use the
    // pointer during the call but must not keep it.
    PathSeg seg{path, f.key};
    auto v = Codec<M>::write(m, &seg);
    if (!v) {
      err = std::move(v.error());
      return;
    }
    out.entries.insert_or_assign(std::string(f.key), std::move(*v));
  });
  if (err) return std::unexpected(std::move(*err));
  return toml::Value(std::move(out));
}

template <class E>
std::string enum_expecting() {
  std::vector<std::string_view> texts(EnumInfo<E>::texts.begin(), EnumInfo<E>::texts.end());
  return expecting_variants(texts);
}

// The position of a text is the value of its enumerator, so texts has to follow the enumerators
// from 0 upwards without gaps. The comparison is exact, including upper and lower case.
template <class E>
std::optional<E> enum_lookup(std::string_view text) {
  const auto& texts = EnumInfo<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The one variant reader: a string naming the variant, or a table of exactly one entry whose key
// names it and whose value is empty.
template <class E>
ReadResult<E> read_enum(const Node& n) {
  const toml::Value& v = n.value();
  if (const auto* s = v.get_if<std::string>()) {
    if (auto e = enum_lookup<E>(*s)) return *e;
    return std::unexpected(n.unknown_variant(*s, enum_expecting<E>()));
  }
  if (const auto* t = v.get_if<toml::Table>()) {
    if (t->entries.empty()) return std::unexpected(n.error("wanted exactly 1 element, found 0 elements"));
    if (t->entries.size() > 1) return std::unexpected(n.error("wanted exactly 1 element, more than 1 element"));
    const auto& [key, inner] = *t->entries.begin();
    auto e = enum_lookup<E>(key);
    // The name is checked before the value under it, so an unknown name with a non-empty value is
    // reported for the name.
    if (!e) return std::unexpected(n.unknown_variant(key, enum_expecting<E>()));
    PathSeg seg{n.path(), key};
    Node in = n.entry(seg, inner);
    // An empty table and an empty array both count as "no content" and give the same variant as
    // the plain string form. Whatever else stands there is an error located at the inner key.
    if (const auto* it = inner.get_if<toml::Table>()) {
      if (!it->entries.empty()) return std::unexpected(in.error("expected empty table"));
      return *e;
    }
    if (const auto* ia = inner.get_if<toml::Array>()) {
      if (!ia->empty()) return std::unexpected(in.error("expected empty array"));
      return *e;
    }
    return std::unexpected(in.error("expected table, found " + std::string(type_name(inner))));
  }
  // Both roads refuse the value; only the wording of the message differs.
  if (n.road() == Road::Document) return std::unexpected(n.error("wanted string or table"));
  return std::unexpected(n.error("invalid type: unit variant, expected string only"));
}

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else return "i64";
}

}  // namespace detail

// ---- Node templates ----------------------------------------------------------------------------

template <class F>
std::optional<ReadError> Node::for_each_entry(F&& f) const {
  const auto* t = v_->get_if<toml::Table>();
  if (t == nullptr) return std::nullopt;  // a date-time reads as a table without keys
  auto visit = [&](const std::string& key, const toml::Value& val) -> std::optional<ReadError> {
    // The Node given to f is built on this local segment, so f has to be done with it when it
    // returns.
    PathSeg seg{path_, key};
    return f(std::string_view(key), entry(seg, val));
  };
  // The written order is used only when it lists as many names as there are entries. A table with
  // three entries and two ordered names is walked in the order of entries, so that none is lost.
  // The order matters to callers because the first error stops the walk.
  if (road_ == Road::Document && t->order.size() == t->entries.size()) {
    for (const auto& key : t->order) {
      auto it = t->entries.find(key.name);
      // A listed name that no longer has an entry is passed over.
      if (it == t->entries.end()) continue;
      if (auto e = visit(it->first, it->second)) return e;
    }
    return std::nullopt;
  }
  for (const auto& [key, val] : t->entries) {
    if (auto e = visit(key, val)) return e;
  }
  return std::nullopt;
}

// ---- built-in codecs ---------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Node& n) {
    const bool* b = n.value().get_if<bool>();
    if (b == nullptr) return std::unexpected(n.invalid_type("a boolean"));
    return *b;
  }
  static ReadResult<toml::Value> write(bool x, const PathSeg*) { return toml::Value(x); }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Node& n) {
    const auto* s = n.value().get_if<std::string>();
    if (s == nullptr) return std::unexpected(n.invalid_type("a string"));
    return *s;
  }
  static ReadResult<toml::Value> write(const std::string& x, const PathSeg*) { return toml::Value(x); }
};

// Unsigned counts: a TOML integer within the type's range.
template <class I>
struct Codec<I, std::enable_if_t<std::is_same_v<I, std::uint32_t> || std::is_same_v<I, std::uint64_t>>> {
  static ReadResult<I> read(const Node& n) {
    const std::int64_t* i = n.value().get_if<std::int64_t>();
    if (i == nullptr) return std::unexpected(n.invalid_type(detail::int_name<I>()));
    const std::int64_t s = *i;
    // The sign is tested first, so the cast to unsigned keeps the value. For u32, 4294967295 is
    // accepted and 4294967296 refused; for u64 the upper test cannot fail, since an int64 never
    // reaches that limit.
    if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max()) {
      return std::unexpected(n.invalid_value(detail::int_name<I>()));
    }
    return static_cast<I>(s);
  }
  // A u64 can exceed 9223372036854775807, the largest int64 a TOML integer holds here, so this
  // write takes the path along and may return an error, unlike those for bool and string.
  static ReadResult<toml::Value> write(I x, const PathSeg* path) { return write_unsigned(x, path); }
};

// Any TOML value, kept as read (`profiles` entries).
template <>
struct Codec<toml::Value> {
  static ReadResult<toml::Value> read(const Node& n) { return n.value(); }
  static ReadResult<toml::Value> write(const toml::Value& x, const PathSeg*) { return x; }
};

// A free TOML table (`strings`).
template <>
struct Codec<toml::Table> {
  static ReadResult<toml::Table> read(const Node& n) {
    // A date-time is turned down here and in the map codec below, although read_record takes one
    // as a table without keys.
    const auto* t = n.value().get_if<toml::Table>();
    if (t == nullptr) return std::unexpected(n.invalid_type("a map"));
    return *t;
  }
  static ReadResult<toml::Value> write(const toml::Table& x, const PathSeg*) { return toml::Value(x); }
};

template <class M>
struct Codec<std::optional<M>> {
  // A successful read always holds a value. An absent key does not get this far: settle leaves the
  // member empty.
  static ReadResult<std::optional<M>> read(const Node& n) {
    auto r = Codec<M>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<M>(std::move(*r));
  }
  // Only called for a present value: absent ones are not written.
  static ReadResult<toml::Value> write(const std::optional<M>& x, const PathSeg* path) {
    return Codec<M>::write(*x, path);
  }
};

// A list: an array only, elements read in order, the first failing element ends reading.
template <class M>
struct Codec<std::vector<M>> {
  static ReadResult<std::vector<M>> read(const Node& n) {
    const auto* a = n.value().get_if<toml::Array>();
    if (a == nullptr) return std::unexpected(n.invalid_type("a sequence"));
    const auto& arr = *a;
    std::vector<M> out;
    out.reserve(arr.size());
    for (const auto& e : arr) {
      auto r = Codec<M>::read(n.element(e));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static ReadResult<toml::Value> write(const std::vector<M>& x, const PathSeg* path) {
    toml::Array out;
    out.reserve(x.size());
    for (const auto& e : x) {
      // Elements get the path of the list itself, with no segment for their index, so a failure
      // inside one is located at the list.
      auto v = Codec<M>::write(e, path);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return toml::Value(std::move(out));
  }
};

// A sorted map: a table only, any key, each value read with the entry type's reader.
template <class M>
struct Codec<std::map<std::string, M>> {
  static ReadResult<std::map<std::string, M>> read(const Node& n) {
    if (!n.value().is<toml::Table>()) return std::unexpected(n.invalid_type("a map"));
    std::map<std::string, M> out;
    auto err = n.for_each_entry([&](std::string_view key, const Node& value) -> std::optional<ReadError> {
      auto r = Codec<M>::read(value);
      if (!r) return std::move(r.error());
      // Unlike read_table, a key visited twice is not an error here; the later value stays.
      out.insert_or_assign(std::string(key), std::move(*r));
      return std::nullopt;
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  }
  static ReadResult<toml::Value> write(const std::map<std::string, M>& x, const PathSeg* path) {
    toml::Table out;
    for (const auto& [k, e] : x) {
      PathSeg seg{path, k};
      auto v = Codec<M>::write(e, &seg);
      if (!v) return std::unexpected(std::move(v.error()));
      // The source map hands out its keys in ascending order, so each new one belongs at the end
      // and the hint saves a search.
      out.entries.emplace_hint(out.entries.end(), k, std::move(*v));
    }
    return toml::Value(std::move(out));
  }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::HasSchema<T>>> {
  static ReadResult<T> read(const Node& n) { return detail::read_record<T>(n); }
  static ReadResult<toml::Value> write(const T& x, const PathSeg* path) { return detail::write_record(x, path); }
};

template <class E>
struct Codec<E, std::enable_if_t<detail::HasEnumInfo<E>>> {
  static ReadResult<E> read(const Node& n) { return detail::read_enum<E>(n); }
  static ReadResult<toml::Value> write(E e, const PathSeg*) {
    // The reverse of enum_lookup. A variant read from the table form is written back as a plain
    // string.
    return toml::Value(std::string(EnumInfo<E>::texts[static_cast<std::size_t>(e)]));
  }
};

// ---- entry points --------------------------------------------------------------------------------

template <class T>
ReadResult<T> read(const toml::Value& v, Road road, std::string_view document) {
  return Codec<T>::read(Node(v, road, document));
}

// The segments of nested fields link back to path, so a caller writing part of a larger tree
// passes the place of that part.
template <class T>
ReadResult<toml::Value> write(const T& x, const PathSeg* path) {
  return Codec<T>::write(x, path);
}

}  // namespace kiv::manifest
