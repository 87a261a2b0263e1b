#pragma once
// Places held oldest first, each under an id of its own, for a holder that makes room for a
// newcomer by taking out its oldest: peers that sit on every place, and dial again as soon as
// one is taken from them, still cannot keep a newcomer out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::platform {

template <class T>
class OldestFirst {
 public:
  // The entries that `among` accepts.
  template <class Pred>
  std::size_t count(Pred among) const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return among(e.value); }));
  }
  // Takes out the oldest entry that `may_go` accepts: its value, else none.
  template <class Pred>
  std::optional<T> take_oldest(Pred may_go) {
    const auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return may_go(e.value); });
    if (oldest == entries_.end()) return std::nullopt;
    T out = std::move(oldest->value);
    entries_.erase(oldest);
    return out;
  }

  // Adds `v` as the newest: its id.
  std::uint64_t push(T v) {
    entries_.push_back(Entry{++next_, std::move(v)});
    return next_;
  }
  // The id of the oldest entry that `pred` accepts, else none.
  template <class Pred>
  std::optional<std::uint64_t> oldest(Pred pred) const {
    const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return pred(e.value); });
    if (at == entries_.end()) return std::nullopt;
    return at->id;
  }
  // The value held under `id`, else null.
  T* get(std::uint64_t id) {
    const auto at = find(id);
    return at == entries_.end() ? nullptr : &at->value;
  }
  // Takes `id` out: its value, else none.
  std::optional<T> take(std::uint64_t id) {
    const auto at = find(id);
    if (at == entries_.end()) return std::nullopt;
    T out = std::move(at->value);
    entries_.erase(at);
    return out;
  }
  // False when `id` is not held: it left already, or was taken out to make room.
  bool erase(std::uint64_t id) { return take(id).has_value(); }
  bool contains(std::uint64_t id) const { return find(id) != entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  template <class F>
  void for_each(F f) const {
    for (const Entry& e : entries_) f(e.value);
  }
  // Oldest first, with each entry's id.
  template <class F>
  void for_each_entry(F f) {
    for (Entry& e : entries_) f(e.id, e.value);
  }

 private:
  struct Entry {
    std::uint64_t id;
    T value;
  };
  // Ids grow with age, so the oldest-first order is theirs too.
  auto find(std::uint64_t id) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, std::uint64_t v) { return e.id < v; });
    return at != entries_.end() && at->id == id ? at : entries_.end();
  }
  auto find(std::uint64_t id) {
    return entries_.begin() + (std::as_const(*this).find(id) - entries_.cbegin());
  }

  std::vector<Entry> entries_;  // oldest first
  std::uint64_t next_ = 0;
};

}  // namespace kiv::platform
