#pragma once
// The broker's session table: session id to entry, behind one mutex.
//
// The lock is held only to look up, insert or remove an entry, to snapshot the table and to
// read its size, and never while writing to a client. Lock order: table, then a session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv::broker {

struct SessionEntry;

class SessionTable {
 public:
  using EntryPtr = std::shared_ptr<SessionEntry>;
  using Map = std::unordered_map<std::uint64_t, EntryPtr>;

  EntryPtr find(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  void insert(std::uint64_t id, EntryPtr entry) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(id, std::move(entry));
  }
  // Returns whether the id was present.
  bool erase(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return map_.erase(id) != 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  // Every (id, entry) pair at one moment, in the map's iteration order.
  std::vector<std::pair<std::uint64_t, EntryPtr>> snapshot() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }
  // Runs `f(map)` under the table lock, for the few callers that must hold it across more than
  // one step (a kill, a closing connection's detach). `f` must not write to a client.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(map_);
  }

 private:
  mutable std::mutex mu_;
  Map map_;
};

}  // namespace kiv::broker
