/*
 * Keeps one process-wide account of the bytes reserved for large texts and blocks callers until
 * their request is granted. A HeldRoom uses take for its first reservation, grow for an increase
 * and release to give everything back; the ticket from take identifies it in between. Requests
 * queue as pointers to stack objects, and serve_waiters, run on each arrival and release, grants
 * what fits. One mutex guards the account.
 */
#include "kiv/json/held.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kiv::json {

namespace {

// One wait for room, on its waiter's stack.
struct RoomWaiter {
  RoomWaiter(std::size_t n, std::string_view origin, bool growth, std::uint64_t ticket)
      : n(n), origin(origin), growth(growth), ticket(ticket) {}

  std::size_t n;            // bytes more
  std::string_view origin;  // empty: no origin
  bool growth;
  std::uint64_t ticket;  // a growth's holder; a new holder's once granted
  bool granted = false;
  std::condition_variable cv;
};

class HeldBudget {
 public:
  // The new holder's ticket, and whether it waited.
  std::pair<std::uint64_t, bool> take(std::size_t n, std::string_view origin) {
    std::unique_lock lock(m_);
    RoomWaiter w(n, origin, false, 0);
    const bool waited = wait(lock, w);
    return {w.ticket, waited};
  }
  bool grow(std::uint64_t ticket, std::string_view origin, std::size_t more) {
    std::unique_lock lock(m_);
    RoomWaiter w(more, origin, true, ticket);
    return wait(lock, w);
  }
  // n must be all the room this ticket holds, since the ticket is dropped with it. An origin goes
  // when its last holder does, so origin_has_room can rely on a first holder being there.
  void release(std::uint64_t ticket, std::string_view origin, std::size_t n) {
    std::lock_guard lock(m_);
    in_use_ -= n;
    holders_.erase(ticket);
    if (!origin.empty()) {
      auto it = origins_.find(origin);
      it->second.held -= n;
      it->second.holders.erase(ticket);
      if (it->second.holders.empty()) origins_.erase(it);
    }
    serve_waiters();
  }
  std::size_t in_use() {
    std::lock_guard lock(m_);
    return in_use_;
  }
  std::size_t waiting() {
    std::lock_guard lock(m_);
    return waiting_.size();
  }

 private:
  struct Origin {
    std::size_t held = 0;
    std::set<std::uint64_t> holders;
  };

  // The request is queued before it is judged, so a newcomer is measured against those already
  // waiting. serve_waiters unlinks it when granting; until then this stack object must stay alive.
  bool wait(std::unique_lock<std::mutex>& lock, RoomWaiter& w) {
    waiting_.push_back(&w);
    serve_waiters();
    if (w.granted) return false;
    w.cv.wait(lock, [&] { return w.granted; });
    return true;
  }

  bool origin_has_room(const RoomWaiter& w) const {
    if (w.origin.empty()) return true;
    auto it = origins_.find(w.origin);
    if (it == origins_.end()) return w.n <= kHeldTextOriginShare;
    if (it->second.held + w.n <= kHeldTextOriginShare) return true;
    return w.growth && *it->second.holders.begin() == w.ticket;
  }
  // The oldest holder may pass the budget: with 96 MiB in use, its growth from 8 to 16 MiB brings
  // the total to 104 MiB.
  bool budget_has_room(const RoomWaiter& w) const {
    if (in_use_ + w.n <= kHeldTextBudget) return true;
    return w.growth && *holders_.begin() == w.ticket;
  }

  void grant(RoomWaiter& w) {
    in_use_ += w.n;
    if (!w.growth) {
      w.ticket = next_ticket_++;
      holders_.insert(w.ticket);
    }
    if (!w.origin.empty()) {
      auto it = origins_.find(w.origin);
      if (it == origins_.end()) it = origins_.emplace(std::string(w.origin), Origin{}).first;
      it->second.held += w.n;
      if (!w.growth) it->second.holders.insert(w.ticket);
    }
    w.granted = true;
    // Notified with m_ held: the waiter cannot return and destroy this cv before the lock is
    // released.
    w.cv.notify_one();
  }

  // Holders that grow first: each is on its way to giving its room back. Then new texts in
  // arrival order, skipping the origins at their share.
  void serve_waiters() {
    bool growth_held_up = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      RoomWaiter& w = **it;
      if (!w.growth) {
        ++it;
        continue;
      }
      const bool origin_room = origin_has_room(w);
      if (origin_room && budget_has_room(w)) {
        grant(w);
        it = waiting_.erase(it);
        continue;
      }
      // Only a growth stopped by the whole budget holds back new texts; one stopped by its
      // origin's share lets other origins keep moving.
      growth_held_up = growth_held_up || origin_room;
      ++it;
    }
    if (growth_held_up) return;
    // Once a text fails its origin's share test, later ones of that origin are passed over even if
    // smaller, which keeps arrival order within it.
    std::set<std::string_view> full;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      RoomWaiter& w = **it;
      if (w.growth || (!w.origin.empty() && full.contains(w.origin))) {
        ++it;
        continue;
      }
      if (!origin_has_room(w)) {
        full.insert(w.origin);
        ++it;
        continue;
      }
      // Stops the line instead of trying smaller texts: with 90 MiB in use, a waiting 16 MiB text
      // also holds back a 1 MiB one behind it.
      if (!budget_has_room(w)) break;
      grant(w);
      it = waiting_.erase(it);
    }
  }

  std::mutex m_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ticket_ = 1;
  std::set<std::uint64_t> holders_;
  // Those holding room, ordered: their names come from peers.
  std::map<std::string, Origin, std::less<>> origins_;
  std::list<RoomWaiter*> waiting_;
};

HeldBudget& budget() {
  static HeldBudget b;
  return b;
}

}  // namespace

HeldRoom::HeldRoom(std::size_t size, std::string_view origin) : origin_(origin) { grow(size); }

// The source is left with size 0, so its destructor gives nothing back and the room is released
// once.
HeldRoom::HeldRoom(HeldRoom&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      ticket_(other.ticket_),
      waited_(other.waited_),
      origin_(std::move(other.origin_)) {}

HeldRoom& HeldRoom::operator=(HeldRoom&& other) noexcept {
  if (this != &other) {
    release();
    size_ = std::exchange(other.size_, 0);
    ticket_ = other.ticket_;
    waited_ = other.waited_;
    origin_ = std::move(other.origin_);
  }
  return *this;
}

void HeldRoom::grow(std::size_t size) {
  size = std::min(size, kMaxHeldText);
  waited_ = false;
  if (size <= size_) return;
  // Size 0 means no live ticket, so this becomes a new holder; otherwise only the difference is
  // requested, under the old ticket.
  if (size_ == 0) {
    std::tie(ticket_, waited_) = budget().take(size, origin_);
  } else {
    waited_ = budget().grow(ticket_, origin_, size - size_);
  }
  size_ = size;
}

void HeldRoom::release() {
  if (size_ == 0) return;
  budget().release(ticket_, origin_, size_);
  size_ = 0;
}

std::size_t held_room_in_use() { return budget().in_use(); }
std::size_t held_room_waiting() { return budget().waiting(); }

}  // namespace kiv::json
