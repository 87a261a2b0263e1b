#pragma once
// The broker's session table: session id to entry, behind one mutex.
//
// The lock is held only to look up, insert or remove an entry, to snapshot the table and to
// read its size, and never while writing to a client. Lock order: table, then a session.
//
// A stop closes the table before it ends the sessions in it: a spawn is admitted before it
// forks and enters its entry only while the table is open, so no child forked meanwhile is left
// out of the stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/platform/wake.hpp"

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
  // A spawn under way, from before its fork until its entry is in or it gave up (dropped).
  class Admission {
   public:
    Admission() = default;
    explicit Admission(SessionTable* t) : table_(t) {}
    Admission(Admission&& o) noexcept : table_(std::exchange(o.table_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (table_) table_->settle();
    }
    explicit operator bool() const { return table_ != nullptr; }

   private:
    friend class SessionTable;
    SessionTable* table_ = nullptr;
  };
  // An admission for a spawn about to fork; empty once the table is closed.
  Admission admit_spawn() {
    std::lock_guard lock(mu_);
    if (closed_) return Admission();
    ++spawning_;
    return Admission(this);
  }
  // Enters an admitted spawn's entry and ends its admission. False, with nothing entered, once
  // the table is closed: the caller ends its child, and only then drops the admission, so the
  // stop waiting for it knows the child is gone.
  [[nodiscard]] bool insert_admitted(Admission& admission, std::uint64_t id, const EntryPtr& entry) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      map_.insert_or_assign(id, entry);
    }
    { Admission done = std::move(admission); }
    return true;
  }
  // Admits no more spawns and returns what is in the table, at that one moment.
  std::vector<std::pair<std::uint64_t, EntryPtr>> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (closing_) closing_->set();
    return {map_.begin(), map_.end()};
  }
  // Set at the close: a spawn under way that waits on its child (a translation binary slow to
  // take its init) stops waiting, so the stop need not wait it out. None when no descriptor was
  // to be had; such a wait then runs to its own bound.
  const platform::Wake* closing() const { return closing_.get(); }
  // Waits until every admitted spawn has entered its entry or given up, at most `bound`: false
  // when some are still under way.
  bool wait_spawns(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return settled_.wait_for(lock, bound, [&] { return spawning_ == 0; });
  }

  // Runs `f(map)` under the table lock, for the few callers that must hold it across more than
  // one step (a kill, a closing connection's detach). `f` must not write to a client.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(map_);
  }

 private:
  void settle() {
    {
      std::lock_guard lock(mu_);
      --spawning_;
    }
    settled_.notify_all();
  }

  mutable std::mutex mu_;
  Map map_;
  bool closed_ = false;
  const std::shared_ptr<platform::Wake> closing_ = platform::Wake::make().value_or(nullptr);
  std::size_t spawning_ = 0;
  std::condition_variable settled_;
};

}  // namespace kiv::broker
