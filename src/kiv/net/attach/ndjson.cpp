// Attach records as compact JSON lines (ndjson.hpp): encoding a record, parsing a line, and
// splitting stream chunks into lines.

#include "kiv/net/attach/ndjson.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"

namespace kiv::net::ndjson {

namespace {

using json::Node;
using Slots = std::array<std::optional<Node>, 3>;

// ---- writing ----------------------------------------------------------------------------------

void put_key(std::string& out, std::string_view key) {
  // The comma comes first because each record opens with its "kind" member, so there is always
  // something before it. The key is written without escaping and must be a plain field name.
  out += ",\"";
  out += key;
  out += "\":";
}

// 24 bytes hold every 64-bit integer, 20 characters at most with a sign, so the result's error
// code need not be looked at.
template <class I>
void put_int(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- reading ----------------------------------------------------------------------------------

template <class T>
std::optional<T> read_as(const Node& n) {
  // The reason for a failure is dropped here, since a line is either a record or ignored.
  auto r = n.read<T>();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Only the three texts, exactly; no other form of the value.
std::optional<AttachIntent> read_intent(const Node& n) {
  if (!n.value().is_string()) return std::nullopt;
  const auto& s = n.value().get_ref<const json::Value::string_t&>();
  // An intent is accepted only if it is listed here; one added to the enum needs an entry as well.
  for (AttachIntent i : {AttachIntent::Viewer, AttachIntent::Control, AttachIntent::Take}) {
    if (s == proto::attach_intent_text(i)) return i;
  }
  return std::nullopt;
}

// The field names of each variant, in written order.
constexpr std::array<std::array<std::string_view, 3>, 7> kFieldNames{{
    {"session_id", "from_seq", "intent"},
    {"seq", "data_b64", ""},
    {"data_b64", "op_id", ""},
    {"rows", "cols", ""},
    {"rows", "cols", ""},
    {"code", "", ""},
    {"by", "", ""},
}};
// Also the bound of the loop over `kFieldNames`, so the filler after a short row is not compared
// with a member's key. Rows of both tables follow `kAttachKinds`.
constexpr std::array<std::size_t, 7> kFieldCount{3, 2, 2, 2, 2, 1, 1};

// Builds the variant from its field values (absent ones empty).
std::optional<AttachRecord> build(std::size_t kind, const Slots& f) {
  // The helpers give an empty result both for an absent field and for one of the wrong type, so
  // one test per required field covers both.
  auto u64 = [](const std::optional<Node>& n) { return n ? read_as<std::uint64_t>(*n) : std::nullopt; };
  auto u16 = [](const std::optional<Node>& n) { return n ? read_as<std::uint16_t>(*n) : std::nullopt; };
  auto text = [](const std::optional<Node>& n) {
    return n && n->value().is_string() ? read_as<std::string>(*n) : std::nullopt;
  };
  // `kind` is the index into `kAttachKinds`, which is also the variant's order. Adding or moving
  // an alternative means changing the names, the counts and these cases together.
  switch (kind) {
    case 0: {
      auto s = u64(f[0]);
      auto q = u64(f[1]);
      if (!s || !q) return std::nullopt;
      AttachIntent intent = proto::attach_intent_default();
      // An absent intent takes the default, but one that is present and unreadable refuses the
      // record rather than falling back.
      if (f[2]) {
        auto i = read_intent(*f[2]);
        if (!i) return std::nullopt;
        intent = *i;
      }
      return AttachRecord{AttachRecord::Request{*s, *q, intent}};
    }
    case 1: {
      auto q = u64(f[0]);
      auto d = text(f[1]);
      if (!q || !d) return std::nullopt;
      return AttachRecord{AttachRecord::Output{*q, std::move(*d)}};
    }
    case 2: {
      auto d = text(f[0]);
      auto op = u64(f[1]);
      if (!d || !op) return std::nullopt;
      return AttachRecord{AttachRecord::Input{std::move(*d), *op}};
    }
    case 3:
    case 4: {
      auto r = u16(f[0]);
      auto c = u16(f[1]);
      if (!r || !c) return std::nullopt;
      // Both kinds have the same fields, so the index alone decides which type is built.
      if (kind == 3) return AttachRecord{AttachRecord::Resize{*r, *c}};
      return AttachRecord{AttachRecord::Size{*r, *c}};
    }
    case 5: {
      std::optional<std::int32_t> code;
      // Absent and null both mean that no code is known; any other value must read as a 32-bit
      // integer or the record is refused.
      if (f[0] && !f[0]->value().is_null()) {
        code = read_as<std::int32_t>(*f[0]);
        if (!code) return std::nullopt;
      }
      return AttachRecord{AttachRecord::Exit{code}};
    }
    case 6: {
      auto by = text(f[0]);
      if (!by) return std::nullopt;
      return AttachRecord{AttachRecord::Displaced{std::move(*by)}};
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> kind_index(const Node& n) {
  if (!n.value().is_string()) return std::nullopt;
  const auto& s = n.value().get_ref<const json::Value::string_t&>();
  for (std::size_t i = 0; i < std::size(kAttachKinds); ++i) {
    if (s == kAttachKinds[i]) return i;
  }
  return std::nullopt;
}

// Walks the members twice, because the names to look for depend on "kind" and it may come last:
// `{"rows":24,"cols":80,"kind":"size"}` is a valid record.
std::optional<AttachRecord> from_object(const Node& n) {
  // "kind" exactly once, anywhere among the members.
  std::optional<Node> kind_node;
  int kinds = 0;
  (void)n.for_each_member([&](const Node::Member& m) -> std::optional<json::Error> {
    if (m.key == "kind") {
      ++kinds;
      kind_node = m.value;
    }
    return std::nullopt;
  });
  if (kinds != 1) return std::nullopt;
  auto kind = kind_index(*kind_node);
  if (!kind) return std::nullopt;

  // The variant's fields, each at most once; other members are ignored.
  Slots f;
  bool repeated = false;
  const auto& names = kFieldNames[*kind];
  (void)n.for_each_member([&](const Node::Member& m) -> std::optional<json::Error> {
    for (std::size_t i = 0; i < kFieldCount[*kind]; ++i) {
      if (m.key != names[i]) continue;
      // A slot already filled means the name came before. The flag is needed because the
      // assignment below overwrites the earlier value.
      if (f[i]) repeated = true;
      f[i] = m.value;
    }
    return std::nullopt;
  });
  if (repeated) return std::nullopt;
  return build(*kind, f);
}

// Reads the positional form, the kind followed by its fields in `kFieldNames` order:
// `["resize",24,80]`. `["request",7,0]` is one short of three fields and gets the default intent.
// Unlike in the object form, an exit code cannot be left out here: `["exit",null]` is read,
// `["exit"]` is not.
std::optional<AttachRecord> from_array(const Node& n) {
  const std::size_t len = n.value().size();
  if (len == 0) return std::nullopt;
  auto kind = kind_index(n.element(0));
  if (!kind) return std::nullopt;
  const std::size_t want = kFieldCount[*kind];
  // Every field, except that a request may stop before its intent.
  if (len - 1 != want && !(*kind == 0 && len - 1 == want - 1)) return std::nullopt;
  Slots f;
  // The length check above keeps `i - 1` within the three slots.
  for (std::size_t i = 1; i < len; ++i) f[i - 1] = n.element(i);
  return build(*kind, f);
}

}  // namespace

// Writes the object form with all fields of the variant, ending in the line feed that separates
// records, so results can be sent back to back.
std::string encode_record(const AttachRecord& record) {
  std::string out;
  // The 64 bytes beside the payload cover the rest of the line: for an input record with a
  // 20-digit `op_id` that is 60. Payloads can be large, and this avoids copying them again as the
  // string grows.
  std::size_t need = 128;
  if (const auto* o = record.get<AttachRecord::Output>()) need = std::max(need, o->data_b64.size() + 64);
  if (const auto* i = record.get<AttachRecord::Input>()) need = std::max(need, i->data_b64.size() + 64);
  out.reserve(need);
  out += "{\"kind\":\"";
  out += record.kind();
  out += '"';
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, AttachRecord::Request>) {
          put_key(out, "session_id");
          put_int(out, r.session_id);
          put_key(out, "from_seq");
          put_int(out, r.from_seq);
          put_key(out, "intent");
          json::write_string(out, proto::attach_intent_text(r.intent));
        } else if constexpr (std::is_same_v<R, AttachRecord::Output>) {
          put_key(out, "seq");
          put_int(out, r.seq);
          put_key(out, "data_b64");
          json::write_string(out, r.data_b64);
        } else if constexpr (std::is_same_v<R, AttachRecord::Input>) {
          put_key(out, "data_b64");
          json::write_string(out, r.data_b64);
          put_key(out, "op_id");
          put_int(out, r.op_id);
        } else if constexpr (std::is_same_v<R, AttachRecord::Resize> || std::is_same_v<R, AttachRecord::Size>) {
          put_key(out, "rows");
          put_int(out, r.rows);
          put_key(out, "cols");
          put_int(out, r.cols);
        } else if constexpr (std::is_same_v<R, AttachRecord::Exit>) {
          put_key(out, "code");
          if (r.code) {
            put_int(out, *r.code);
          } else {
            // Written as null instead of being left out; `build` turns it back into an empty code.
            out += "null";
          }
        } else {
          // The remaining alternative is Displaced. A new one without its own branch would land
          // here and fail to compile unless it has a `by`.
          put_key(out, "by");
          json::write_string(out, r.by);
        }
      },
      record.v);
  out += "}\n";
  return out;
}

std::optional<AttachRecord> parse_line(std::string_view line) {
  // Declared before the map and the tree, so its destructor runs after theirs.
  const json::detail::ReleaseFreedAfter release{line.size()};
  json::SourceMap map;
  auto v = json::parse(line, &map);
  if (!v) return std::nullopt;
  // Owned: the texts are moved out of the parsed tree.
  const Node root(*v, &map, map.root, true);
  if (v->is_object()) return from_object(root);
  if (v->is_array()) return from_array(root);
  return std::nullopt;
}

// A buffer without held room keeps its capacity for the next line. With room, the swap frees the
// storage, which `clear` on a vector would not do, and it comes before the release so that the
// memory is gone when its room is given back.
void LineBuffer::clear() {
  if (!room_.held()) {
    bytes_.clear();
    return;
  }
  std::vector<std::uint8_t>().swap(bytes_);
  room_.release();
}

void LineBuffer::append(std::span<const std::uint8_t> more) {
  // The caller must keep the total within `kMaxLine`: above that, the capacity reserved below
  // would be smaller than the bytes to insert.
  const std::size_t size = bytes_.size() + more.size();
  if (size > bytes_.capacity()) {
    // Doublings, so a line that comes in small pieces is copied a bounded number of times.
    constexpr std::size_t kFirst = 256;
    // 100 bytes reserve 256 and 300 reserve 512; the last doubling is cut at `kMaxLine`.
    const std::size_t cap = std::min(std::max(std::bit_ceil(size), kFirst), kMaxLine);
    // Short lines need no room. For longer ones it is obtained before the memory is reserved.
    if (cap > json::kUngatedText) {
      const Clock::time_point before = Clock::now();
      const bool first = !room_.held();
      if (first) {
        room_ = json::HeldRoom(cap, origin_);
      } else {
        room_.grow(cap);
      }
      const Clock::time_point now = Clock::now();
      if (first) {
        // Set once, when the line first needs room, and counted from after it was obtained. Later
        // bytes do not renew it, so sending slowly does not buy time.
        deadline_ = now + bound_;
      } else if (room_.waited()) {
        // Time spent in `grow` after a wait is added back: three seconds there move the deadline
        // by three seconds.
        deadline_ += now - before;
      }
    }
    bytes_.reserve(cap);
  }
  bytes_.insert(bytes_.end(), more.begin(), more.end());
}

// Returns the records completed by this chunk and keeps an unfinished tail in `buffer` for the
// next call. An error discards the buffered bytes and also the records already read from the same
// chunk.
platform::IoResult<std::vector<AttachRecord>> feed_lines(LineBuffer& buffer, std::span<const std::uint8_t> chunk) {
  std::vector<AttachRecord> out;
  auto too_long = [&] {
    buffer.clear();
    return std::unexpected(
        platform::IoError{platform::IoErrorKind::InvalidData, fmt::format("attach line longer than {} bytes", kMaxLine)});
  };
  auto take = [&](const std::uint8_t* p, std::size_t n) {
    // A line that is not a record is skipped and the stream goes on.
    if (auto r = parse_line(std::string_view(reinterpret_cast<const char*>(p), n))) out.push_back(std::move(*r));
  };
  // Gives the chunk's size when there is no further line feed, so callers compare with that to
  // detect an unfinished line.
  auto find_lf = [&](std::size_t from) -> std::size_t {
    // An empty chunk may have no storage, and memchr must not be given a null pointer.
    if (from >= chunk.size()) return chunk.size();
    const void* p = std::memchr(chunk.data() + from, '\n', chunk.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - chunk.data()) : chunk.size();
  };

  // Checked when a chunk arrives and before it is looked at, so a late line is refused even if
  // this chunk would finish it.
  if (auto deadline = buffer.deadline(); deadline && LineBuffer::Clock::now() >= *deadline) {
    buffer.clear();
    return std::unexpected(platform::IoError{
        platform::IoErrorKind::InvalidData,
        fmt::format("attach line longer than {} bytes unfinished past its bound", json::kUngatedText)});
  }
  // The buffer never holds a line feed, so only the new bytes are searched.
  std::size_t pos = 0;
  // With `{"kind":"ex` buffered and `it"}`, a line feed and `{"kind"` arriving, `lf` is 4: the
  // exit record is completed, `pos` becomes 5, and the rest is buffered below.
  if (!buffer.empty()) {
    const std::size_t lf = find_lf(0);
    // Checked before appending, which keeps the limit `append` relies on. The line feed does not
    // count towards the length.
    if (buffer.size() + lf > kMaxLine) return too_long();
    buffer.append(chunk.first(lf));
    if (lf == chunk.size()) return out;
    take(buffer.bytes_.data(), buffer.size());
    // Its bytes and room go back before the records are acted on.
    buffer.clear();
    pos = lf + 1;
  }
  // Lines wholly inside the chunk are read in place, without copying them to the buffer.
  for (;;) {
    const std::size_t lf = find_lf(pos);
    // Without a line feed `lf` is the chunk's end, so this also limits the unfinished tail.
    if (lf - pos > kMaxLine) return too_long();
    if (lf == chunk.size()) break;
    take(chunk.data() + pos, lf - pos);
    pos = lf + 1;
  }
  // The buffer is empty at this point, so the tail starts a new line; it is empty when the chunk
  // ended in a line feed.
  buffer.append(chunk.subspan(pos));
  return out;
}

}  // namespace kiv::net::ndjson
