// The stream and presence logs (eventlog.hpp): their one subscriber, what they keep, and the
// byte budget of logs nobody subscribes to.

#include "kiv/net/host/eventlog.hpp"

#include <algorithm>
#include <utility>

namespace kiv::net {

// ---- SubscribedLog ---------------------------------------------------------------------------

std::optional<SubscribedLog::Replay> SubscribedLog::subscribe(const Writer& writer, std::uint64_t from_seq) {
  // Pinned before mu_ is taken, and handed back by add_and_unpin below whether or not the log
  // accepts the subscriber.
  auto d = registry_->pin_for(writer);
  std::shared_ptr<Deliverer> previous;
  std::optional<Replay> replay;
  {
    std::lock_guard lock(mu_);
    if (!refuses_subscribers_locked()) {
      previous = std::move(sub_.deliverer);
      sub_.writer = writer;
      sub_.deliverer = d;
      // From beyond the log's end every later event is live and goes out.
      sub_.cursor = std::min(from_seq, next_seq_);
      // The same deliverer may serve the old and the new subscription, so the pointer alone can't
      // tell them apart. The new number makes delivered() ignore an event picked for the old one.
      ++sub_.generation;
      sub_.eof_written = false;
      // The end is read under the same lock that set the cursor, so events pushed from now on are
      // live and await_replay doesn't wait for them.
      replay = Replay{d, sub_.generation, next_seq_, ended_locked()};
    }
  }
  // A refused log is found gone at the deliverer's first look, and let go.
  d->add_and_unpin(shared_from_this());
  if (!replay) return replay;
  if (previous && previous != d) previous->kick();  // so it lets go of this log
  subscriber_changed();
  return replay;
}

void SubscribedLog::await_replay(const Replay& replay) {
  for (;;) {
    // Taken before the look, so a frame written in between is not waited for again.
    const std::uint64_t seen = replay.deliverer->progress();
    {
      std::lock_guard lock(mu_);
      if (sub_.deliverer != replay.deliverer || sub_.generation != replay.generation) return;
      // The cursor passes an event once delivered() reports it written, or when the log has
      // already forgotten it. The eof has no number of its own, so it needs its own flag.
      if (sub_.cursor >= replay.end && (!replay.eof || sub_.eof_written)) return;
    }
    if (!replay.deliverer->await_progress(seen)) return;
  }
}

void SubscribedLog::unsubscribe(const Writer& writer) {
  std::shared_ptr<Deliverer> previous;
  {
    std::lock_guard lock(mu_);
    // An empty slot is ruled out first, since a null writer would compare equal to it.
    if (!sub_.writer || sub_.writer != writer) return;
    previous = std::move(sub_.deliverer);
    const auto gen = sub_.generation;
    sub_ = SubscriberSlot{};
    // Kept across the reset so numbers aren't reused: restarting at 0 would give the next
    // subscription 1 again, and a late report from the first one would pass current_locked.
    sub_.generation = gen;
  }
  if (previous) previous->kick();
  subscriber_changed();
}

bool SubscribedLog::serves_locked(const Deliverer* d, Next& n) const {
  if (sub_.deliverer.get() != d) {
    n.gone = true;
    return false;
  }
  n.generation = sub_.generation;
  return true;
}

bool SubscribedLog::current_locked(const Deliverer* d, const Next& written) const {
  return sub_.deliverer.get() == d && sub_.generation == written.generation;
}

// ---- HeldBytes -------------------------------------------------------------------------------

void HeldBytes::change(std::int64_t delta) {
  if (delta == 0) return;
  if (within_) within_->change(delta);
  const std::int64_t before = total_.fetch_add(delta, std::memory_order_relaxed);
  const auto budget = static_cast<std::int64_t>(budget_);
  // Only the change that crosses the budget wakes anyone. With a budget of 100, going from 120 to
  // 90 does and from 90 to 80 doesn't; the atomic add gives each concurrent caller its own
  // `before`.
  if (!(before >= budget && before + delta < budget)) return;
  std::vector<std::weak_ptr<StreamLog>> wake;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the loop runs without mu_: dropping the last reference to a log there runs
    // ~StreamLog, which calls change() again.
    wake.swap(waiting_);
  }
  for (auto& w : wake) {
    if (auto log = w.lock()) log->room_.notify();
  }
}

void HeldBytes::enlist(const std::weak_ptr<StreamLog>& log) {
  if (within_) within_->enlist(log);
  std::lock_guard lock(mu_);
  // Once each: a log woken by one budget while the other is still over enlists again.
  std::erase_if(waiting_, [&](const auto& w) {
    // Neither ordering before the other means both share one owner, a test that needs no lock() on
    // the pointers.
    return w.expired() || (!w.owner_before(log) && !log.owner_before(w));
  });
  waiting_.push_back(log);
}

// ---- StreamLog -------------------------------------------------------------------------------

StreamLog::~StreamLog() {
  // Gives back what is still counted, or the host's total would stay too high for good.
  if (unsubscribed_) unsubscribed_->change(-static_cast<std::int64_t>(counted_));
}

void StreamLog::sync_held_locked() {
  if (!unsubscribed_) return;
  // Only an unreleased log without a subscriber counts. With 300 bytes kept and 100 counted it
  // reports +200; once somebody subscribes, it reports -300.
  const std::uint64_t want = (sub_.deliverer || released_) ? 0 : kept_;
  if (want == counted_) return;
  unsubscribed_->change(static_cast<std::int64_t>(want) - static_cast<std::int64_t>(counted_));
  counted_ = want;
}

void StreamLog::push_data(Chunk data) {
  change_and_wake([&] {
    if (released_) return;
    pushed_ += data->size();
    kept_ += data->size();
    events_.push_back(Kept{next_seq_++, std::move(data), pushed_});
    // With a byte budget of 100, chunks of 60, 30 and 40 make 130, so the 60 goes and 70 stay. A
    // single chunk above the budget is kept.
    while (events_.size() > capacity_ || (kept_ > byte_budget_ && events_.size() > 1)) {
      kept_ -= events_.front().bytes->size();
      events_.pop_front();
    }
    sync_held_locked();
  });
}

void StreamLog::finish() {
  change_and_wake([&] { finished_ = true; });
}

void StreamLog::release() {
  std::unique_lock lock(mu_);
  release_locked(lock);
}

bool StreamLog::release_unless_subscribed() {
  std::unique_lock lock(mu_);
  if (sub_.deliverer) return false;
  release_locked(lock);
  return true;
}

bool StreamLog::subscribed() {
  std::lock_guard lock(mu_);
  return sub_.deliverer != nullptr;
}

void StreamLog::release_locked(std::unique_lock<std::mutex>& lock) {
  released_ = true;
  std::shared_ptr<Deliverer> previous = std::move(sub_.deliverer);
  const auto gen = sub_.generation;
  sub_ = SubscriberSlot{};
  // Moved on so that a write still under way for the old subscription is no longer current when it
  // is reported.
  sub_.generation = gen + 1;
  events_.clear();
  kept_ = 0;
  sync_held_locked();
  // Unlocked before the kick, as the lock order asks; callers must not touch guarded state after
  // this returns.
  lock.unlock();
  if (previous) previous->kick();  // so it lets go of this log and may retire
  room_.notify();
}

std::uint64_t StreamLog::next_seq() {
  std::lock_guard lock(mu_);
  return next_seq_;
}

bool StreamLog::finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

std::uint64_t StreamLog::kept_bytes() {
  std::lock_guard lock(mu_);
  return kept_;
}

std::uint64_t StreamLog::unread_bytes_locked() const {
  if (events_.empty() || sub_.cursor >= next_seq_) return 0;
  const std::uint64_t first = events_.front().seq;
  if (sub_.cursor <= first) return kept_;
  // Numbers in events_ have no gaps, so the distance from the first one is the index.
  const Kept& at = events_[sub_.cursor - first];
  // Everything pushed, less what came before this chunk. For chunks of 60, 30 and 40 with the
  // cursor on the second, that is 130 - (90 - 30) = 70.
  return pushed_ - (at.end - at.bytes->size());
}

bool StreamLog::has_room_locked() {
  if (released_) return true;  // nothing is kept any more; the pump only drains to the end
  if (sub_.deliverer) {
    const std::uint64_t unread = unread_bytes_locked();
    // A subscriber with nothing unread always has room by bytes, or a budget smaller than one
    // chunk would stop the pump forever.
    return next_seq_ - sub_.cursor < capacity_ && (unread == 0 || unread + kMaxChunkBytes <= byte_budget_);
  }
  if (!unsubscribed_ || !unsubscribed_->over()) return true;
  // Enlisted before the second look, so a fall below the budget in between is not missed.
  if (auto self = std::static_pointer_cast<StreamLog>(weak_from_this().lock())) unsubscribed_->enlist(self);
  return !unsubscribed_->over();
}

bool StreamLog::has_room() {
  std::lock_guard lock(mu_);
  return has_room_locked();
}

void StreamLog::subscriber_changed() {
  {
    std::lock_guard lock(mu_);
    // Runs before the notify, so a woken pump sees totals that already reflect the change.
    sync_held_locked();
  }
  room_.notify();
  if (on_subscriber_changed) on_subscriber_changed(stream_id_);
}

void StreamLog::close() { room_.close(); }

void StreamLog::connection_closed() {
  {
    std::lock_guard lock(mu_);
    conn_closed_ = true;
  }
  room_.notify();
}

bool StreamLog::orphaned() {
  std::lock_guard lock(mu_);
  return conn_closed_ && !sub_.deliverer;
}

Subscribable::Next StreamLog::next_for(const Deliverer* d) {
  std::lock_guard lock(mu_);
  Next n;
  if (!serves_locked(d, n)) return n;
  // The cursor isn't moved past the event here; until delivered() does that, another call returns
  // the same one.
  if (const auto* e = at_cursor_locked(events_, [](const Kept& e) { return e.seq; })) {
    n.item = Data{stream_id_, e->seq, e->bytes};
    n.cursor_after = e->seq + 1;
    return n;
  }
  // Reached only when no kept event is left at the cursor, which puts the eof after the data.
  if (finished_ && !sub_.eof_written) {
    n.item = Eof{stream_id_, next_seq_};
    n.eof = true;
    n.cursor_after = next_seq_;
  }
  return n;
}

void StreamLog::delivered(const Deliverer* d, const Next& written) {
  bool end_read = false;
  {
    std::lock_guard lock(mu_);
    if (!current_locked(d, written)) return;
    if (written.eof) {
      end_read = !sub_.eof_written;
      sub_.eof_written = true;
    } else {
      // Never moves back, even if the cursor has meanwhile skipped ahead over forgotten events.
      sub_.cursor = std::max(sub_.cursor, written.cursor_after);
    }
  }
  room_.notify();
  // Called without mu_, so the callback can release the stream, and only for the first report of
  // the end.
  if (end_read && on_end_read) on_end_read(stream_id_);
}

// ---- PresenceLog -----------------------------------------------------------------------------

proto::NetPresenceEvent PresenceLog::Kept::event() const {
  return proto::NetPresenceEvent{seq,
                                 std::string(connected ? proto::kPresenceConnected : proto::kPresenceDisconnected),
                                 conn_id, longer.empty() ? std::string(id.data(), id_len) : longer};
}

void PresenceLog::push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
  Kept k;
  k.conn_id = conn_id;
  k.connected = kind == proto::kPresenceConnected;
  // An id of 64 characters still fits inline; one of 65 goes to `longer`, and event() chooses by
  // whether that is empty.
  if (remote_id_hex.size() <= k.id.size()) {
    std::copy(remote_id_hex.begin(), remote_id_hex.end(), k.id.begin());
    k.id_len = static_cast<std::uint8_t>(remote_id_hex.size());
  } else {
    k.longer = std::string(remote_id_hex);
  }
  change_and_wake([&] {
    // Numbered under the lock together with the append, so ring order matches seq order, which
    // at_cursor_locked relies on for its index.
    k.seq = next_seq_++;
    events_.push_back(std::move(k));
  });
}

std::vector<proto::NetPresenceEvent> PresenceLog::events() {
  std::lock_guard lock(mu_);
  std::vector<proto::NetPresenceEvent> out;
  out.reserve(events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i) out.push_back(events_[i].event());
  return out;
}

Subscribable::Next PresenceLog::next_for(const Deliverer* d) {
  std::lock_guard lock(mu_);
  Next n;
  if (!serves_locked(d, n)) return n;
  if (const auto* e = at_cursor_locked(events_, [](const auto& e) { return e.seq; })) {
    n.item = e->event();
    n.cursor_after = e->seq + 1;
  }
  return n;
}

void PresenceLog::delivered(const Deliverer* d, const Next& written) {
  std::lock_guard lock(mu_);
  if (!current_locked(d, written)) return;
  sub_.cursor = std::max(sub_.cursor, written.cursor_after);
}

}  // namespace kiv::net
