// Non-template half of the typed reader: node navigation and the placed error texts.
#include "kiv/json/record.hpp"

#include <memory>

#include <fmt/format.h>

namespace kiv::json {

// An owned node gives its value away by moving, which leaves the tree's copy empty, so take it
// once and read nothing from it afterwards. The cast relies on an owned tree not being a const
// object.
Value Node::take() const {
  if (owned_) return std::move(const_cast<Value&>(*v_));
  return *v_;
}

// The node must hold a string, as `get_ref` throws on any other type. When owned, just the text is
// moved out.
std::string Node::take_string() const {
  auto& s = const_cast<Value&>(*v_).get_ref<Value::string_t&>();
  if (owned_) return std::move(s);
  return s;
}

// The index found in the object is also the members' `slot`, which links a value to its span. An
// absent key and a value that is not an object both give nullopt.
std::optional<Node> Node::find(std::string_view key) const {
  if (!v_->is_object()) return std::nullopt;
  const auto& obj = v_->get_ref<const Value::object_t&>();
  std::size_t slot = 0;
  for (; slot < obj.size(); ++slot) {
    if (obj.begin()[slot].first == key) break;
  }
  if (slot == obj.size()) return std::nullopt;
  const Value& val = obj.begin()[slot].second;
  if (map_ && span_.container >= 0) {
    const auto& c = map_->containers[static_cast<std::size_t>(span_.container)];
    // Searching backwards for an unshadowed entry finds the occurrence whose value was kept: for
    // `a` in {"a":1,"b":2,"a":3} that is the third member, so errors point at the 3.
    for (std::uint32_t k = c.count; k > 0; --k) {
      const auto& m = map_->members[c.first + k - 1];
      if (m.slot == slot && m.shadow < 0) return Node(val, map_, m.value, owned_);
    }
  }
  return Node(val, owned_);
}

// The key must be present, because the result of `find` is dereferenced unchecked.
Node Node::member(std::string_view key) const {
  auto n = find(key);
  return *n;
}

// Needs i below the array's size. Spans lie in element order from `first`, so the same index
// serves both.
Node Node::element(std::size_t i) const {
  const Value& val = v_->get_ref<const Value::array_t&>()[i];
  if (map_ && span_.container >= 0) {
    const auto& c = map_->containers[static_cast<std::size_t>(span_.container)];
    return Node(val, map_, map_->elements[c.first + i], owned_);
  }
  return Node(val, owned_);
}

Error Node::at_offset(std::string message, std::size_t offset) const {
  if (!map_) return Error{std::move(message), std::nullopt};
  return Error{std::move(message), map_->position(offset)};
}

// A container is faulted at its opening, a scalar once read: in {"a":[1]} the array gives column
// 5, in {"a":12} the number gives column 7.
Error Node::here(std::string message) const {
  bool container = v_->is_object() || v_->is_array();
  return at_offset(std::move(message), container ? span_.begin : span_.end);
}

Error Node::duplicate_field(const Member& m) const {
  std::string msg = fmt::format("duplicate field `{}`", m.key);
  // Must come before `skip_ws`, which goes through the map.
  if (!map_) return Error{std::move(msg), std::nullopt};
  return at_offset(std::move(msg), map_->skip_ws(m.key_end));
}

Error Node::error(std::string message) const { return at_offset(std::move(message), span_.end); }

Error Node::invalid_type(std::string_view expected) const {
  return here(fmt::format("invalid type: {}, expected {}", describe(*v_), expected));
}

Error Node::invalid_value(std::string_view expected) const {
  return here(fmt::format("invalid value: {}, expected {}", describe(*v_), expected));
}

Error Node::invalid_length(std::size_t n, std::string_view expected) const {
  return at_offset(fmt::format("invalid length {}, expected {}", n, expected), span_.end);
}

// Placed at the object's end, since only there is the field known to be absent: column 7 for
// {"a":1}.
Error Node::missing_field(std::string_view key) const {
  return at_offset(fmt::format("missing field `{}`", key), span_.end);
}

Error Node::unknown_variant(std::string_view text, std::string_view expected) const {
  return at_offset(fmt::format("unknown variant `{}`, expected {}", text, expected), span_.end);
}

// For [1,2,3] with first_extra 2, the element begins at offset 5, and adding 1 gives column 6, the
// 3 itself.
Error Node::too_many_elements(std::size_t first_extra) const {
  if (map_ && span_.container >= 0) {
    const auto& c = map_->containers[static_cast<std::size_t>(span_.container)];
    // Placed at the extra element's first character, as when peeking at it.
    return at_offset("trailing characters", map_->elements[c.first + first_extra].begin + 1);
  }
  return invalid_length(v_->size(), "fewer elements in array");
}

std::string expecting_variants(const std::vector<std::string_view>& texts) {
  if (texts.empty()) return "there are no variants";
  if (texts.size() == 1) return fmt::format("`{}`", texts[0]);
  if (texts.size() == 2) return fmt::format("`{}` or `{}`", texts[0], texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

std::string expecting_length(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

namespace detail {

namespace {
thread_local SourceMap t_map;
// Set while a lease holds this thread's map, so a nested read cannot overwrite spans still in use.
thread_local bool t_map_busy = false;
}  // namespace

// A lease must end on the thread that made it, as the destructor touches that thread's map and
// flag.
MapLease::MapLease() : map_(nullptr), pooled_(!t_map_busy) {
  if (pooled_) {
    t_map_busy = true;
    map_ = &t_map;
  } else {
    map_ = new SourceMap();
  }
}

MapLease::~MapLease() {
  if (pooled_) {
    t_map_busy = false;
    // Keep capacity, but do not let one huge text pin its map forever.
    if (t_map.members.capacity() > 4096 || t_map.elements.capacity() > 4096 || t_map.containers.capacity() > 4096) {
      // Assigning a fresh map releases the large buffers, which `clear` would keep.
      t_map = SourceMap();
    } else {
      t_map.clear();
    }
  } else {
    delete map_;
  }
}

}  // namespace detail

}  // namespace kiv::json
