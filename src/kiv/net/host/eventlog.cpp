#include "kiv/net/host/eventlog.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "kiv/proto/builders.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::net {

// ---- Deliverer -------------------------------------------------------------------------------

Deliverer::~Deliverer() {
  // Joined by the registry (at shutdown, or after retirement); never left joinable, but a stray
  // one must not terminate the process.
  if (thread_.joinable()) thread_.detach();
}

void Deliverer::add_and_unpin(std::shared_ptr<Subscribable> log) {
  {
    std::lock_guard lock(mu_);
    // A stopped deliverer serves nothing; holding the log would only keep it and the log's
    // handle on this deliverer alive forever.
    if (!stop_ && std::find(logs_.begin(), logs_.end(), log) == logs_.end()) logs_.push_back(std::move(log));
    --pins_;
    kicked_ = true;
  }
  cv_.notify_one();
}

void Deliverer::kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  cv_.notify_one();
}

void Deliverer::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Each served log holds this deliverer as its subscriber: let go of them, or the pair
  // outlives everyone else.
  std::vector<std::shared_ptr<Subscribable>> logs;
  {
    std::lock_guard lock(mu_);
    logs.swap(logs_);
  }
}

namespace {

proto::Envelope build(const Subscribable::Item& item) {
  if (const auto* d = std::get_if<Subscribable::Data>(&item)) {
    return proto::msg::net_stream_data_event(d->stream_id, d->seq, *d->bytes);
  }
  if (const auto* e = std::get_if<Subscribable::Eof>(&item)) {
    return proto::msg::net_stream_eof_event(e->stream_id, e->next_seq);
  }
  return proto::msg::net_presence_event(std::get<proto::NetPresenceEvent>(item));
}

}  // namespace

namespace {
// The largest chunk a producer writes to an idle subscriber itself: a live terminal's output
// fits. A read pump's chunk that fills more of its read means the peer is ahead, a burst, whose
// frames are built on the deliverer's thread, beside the worker that keeps reading, not on it.
constexpr std::size_t kInlineChunkBytes = kMaxChunkBytes / 4;
}  // namespace

void Deliverer::deliver_or_kick(Subscribable& log) {
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (stop_ || writing_ || kicked_ || tail_) {
      kicked_ = true;
    } else {
      writing_ = mine = true;
    }
  }
  if (!mine) {
    cv_.notify_one();
    return;
  }
  // Nothing else is pending for this deliverer, so what the log has next is the event just
  // added. Whatever does not go out here is left to the thread, and so is a burst's chunk.
  bool wake = true;
  bool tail = false;
  auto next = log.next_for(this);
  const auto* data = std::get_if<Subscribable::Data>(&next.item);
  if (!next.gone && std::holds_alternative<std::monostate>(next.item)) {
    wake = false;
  } else if (!next.gone && (data == nullptr || data->bytes->size() <= kInlineChunkBytes)) {
    if (auto frame = proto::codec::encode_frame(build(next.item))) {
      switch (writer_->try_write_encoded(*frame)) {
        case proto::ConnectionWriter::TryWrite::Started:
          tail = true;
          [[fallthrough]];
        case proto::ConnectionWriter::TryWrite::Sent:
          log.delivered(this, next);
          wake = tail;
          break;
        case proto::ConnectionWriter::TryWrite::Refused:
          break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    tail_ = tail_ || tail;
    kicked_ = kicked_ || wake;
    wake = kicked_;
  }
  if (wake) cv_.notify_one();
}

void Deliverer::run(std::shared_ptr<DeliveryRegistry> registry_keep) {
  std::weak_ptr<DeliveryRegistry> registry = registry_keep;
  registry_keep.reset();
  auto self = shared_from_this();
  for (;;) {
    std::vector<std::shared_ptr<Subscribable>> logs;
    bool tail = false;
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      // Not while a producer writes: the events it leaves are this thread's once it is done.
      cv_.wait(lock, [&] { return stop_ || (kicked_ && !writing_); });
      if (stop_) return;
      kicked_ = false;
      writing_ = true;
      tail = std::exchange(tail_, false);
      logs = logs_;
    }
    if (tail) (void)writer_->flush_tail();
    // One event per log per round, so a busy stream does not starve the others.
    bool progress = true;
    while (progress && !logs.empty()) {
      progress = false;
      for (auto it = logs.begin(); it != logs.end();) {
        {
          std::lock_guard lock(mu_);
          if (stop_) return;
        }
        auto next = (*it)->next_for(this);
        if (next.gone) {
          std::lock_guard lock(mu_);
          std::erase(logs_, *it);
          it = logs.erase(it);
          continue;
        }
        if (std::holds_alternative<std::monostate>(next.item)) {
          ++it;
          continue;
        }
        // A failed write is not the producer's concern: the event stays in the log for a
        // later subscriber, and a broken writer fails every later frame at once.
        (void)writer_->write_event(build(next.item));
        (*it)->delivered(this, next);
        progress = true;
        ++it;
      }
    }
    bool empty;
    {
      std::lock_guard lock(mu_);
      empty = logs_.empty();
    }
    if (!empty) continue;
    auto reg = registry.lock();
    if (!reg) return;
    if (reg->retire(*this)) {
      if (reg->on_retired) reg->on_retired();
      return;
    }
  }
}

// ---- DeliveryRegistry ------------------------------------------------------------------------

std::shared_ptr<Deliverer> DeliveryRegistry::pin_for(const Writer& writer) {
  join_retired();
  std::lock_guard lock(mu_);
  auto& slot = by_writer_[writer.get()];
  if (!slot) {
    slot = std::make_shared<Deliverer>(writer);
    if (closed_) {
      slot->stop_ = true;  // never started: it writes nothing
    } else {
      slot->thread_ = std::thread([d = slot, reg = shared_from_this()]() mutable {
        pthread_setname_np(pthread_self(), "kiv-net-deliver");
        d->run(std::move(reg));
      });
    }
  }
  auto d = slot;
  if (closed_) by_writer_.erase(writer.get());
  std::lock_guard dlock(d->mu_);
  ++d->pins_;
  return d;
}

bool DeliveryRegistry::retire(Deliverer& d) {
  std::lock_guard lock(mu_);
  std::lock_guard dlock(d.mu_);
  // Once shut down, shutdown() stops and joins `d` itself: handing its thread over as well
  // would race that join with join_retired's.
  if (closed_ || !d.logs_.empty() || d.pins_ > 0 || d.kicked_) return false;
  auto it = by_writer_.find(d.writer_.get());
  if (it != by_writer_.end() && it->second.get() == &d) by_writer_.erase(it);
  // It writes nothing more and ends as soon as this returns; a thread may not detach itself
  // while others still see it, so the registry joins it later.
  if (d.thread_.joinable()) retired_.push_back(std::move(d.thread_));
  return true;
}

DeliveryRegistry::~DeliveryRegistry() {
  // The last handle may go on a retired deliverer's own thread, which cannot join itself.
  for (auto& t : retired_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void DeliveryRegistry::join_retired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A deliverer's own thread subscribing (never today): it cannot join itself.
      std::lock_guard lock(mu_);
      retired_.push_back(std::move(t));
    } else {
      t.join();
    }
  }
}

std::size_t DeliveryRegistry::active() {
  std::lock_guard lock(mu_);
  return by_writer_.size();
}

void DeliveryRegistry::shutdown() {
  std::unordered_map<const proto::ConnectionWriter*, std::shared_ptr<Deliverer>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(by_writer_);
  }
  for (auto& [_, d] : all) d->stop_and_join();
  join_retired();
}

// ---- SubscribedLog ---------------------------------------------------------------------------

void SubscribedLog::subscribe(const Writer& writer, std::uint64_t from_seq) {
  auto d = registry_->pin_for(writer);
  std::shared_ptr<Deliverer> previous;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    refused = refuses_subscribers_locked();
    if (!refused) {
      previous = std::move(sub_.deliverer);
      sub_.writer = writer;
      sub_.deliverer = d;
      // From beyond the log's end every later event is live and goes out.
      sub_.cursor = std::min(from_seq, next_seq_);
      ++sub_.generation;
      sub_.eof_written = false;
    }
  }
  // A refused log is found gone at the deliverer's first look, and let go.
  d->add_and_unpin(shared_from_this());
  if (refused) return;
  if (previous && previous != d) previous->kick();  // so it lets go of this log
  subscriber_changed();
}

void SubscribedLog::unsubscribe(const Writer& writer) {
  std::shared_ptr<Deliverer> previous;
  {
    std::lock_guard lock(mu_);
    if (!sub_.writer || sub_.writer != writer) return;
    previous = std::move(sub_.deliverer);
    const auto gen = sub_.generation;
    sub_ = SubscriberSlot{};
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
  if (!(before >= budget && before + delta < budget)) return;
  std::vector<std::weak_ptr<StreamLog>> wake;
  {
    std::lock_guard lock(mu_);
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
    return w.expired() || (!w.owner_before(log) && !log.owner_before(w));
  });
  waiting_.push_back(log);
}

// ---- StreamLog -------------------------------------------------------------------------------

StreamLog::~StreamLog() {
  if (unsubscribed_) unsubscribed_->change(-static_cast<std::int64_t>(counted_));
}

void StreamLog::sync_held_locked() {
  if (!unsubscribed_) return;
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
  std::shared_ptr<Deliverer> previous;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    previous = std::move(sub_.deliverer);
    const auto gen = sub_.generation;
    sub_ = SubscriberSlot{};
    sub_.generation = gen + 1;
    events_.clear();
    kept_ = 0;
    sync_held_locked();
  }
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
  const Kept& at = events_[sub_.cursor - first];
  return pushed_ - (at.end - at.bytes->size());
}

bool StreamLog::has_room_locked() {
  if (released_) return true;  // nothing is kept any more; the pump only drains to the end
  if (sub_.deliverer) {
    const std::uint64_t unread = unread_bytes_locked();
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
    sync_held_locked();
  }
  room_.notify();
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
  if (const auto* e = at_cursor_locked(events_, [](const Kept& e) { return e.seq; })) {
    n.item = Data{stream_id_, e->seq, e->bytes};
    n.cursor_after = e->seq + 1;
    return n;
  }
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
      sub_.cursor = std::max(sub_.cursor, written.cursor_after);
    }
  }
  room_.notify();
  if (end_read && on_end_read) on_end_read(stream_id_);
}

// ---- PresenceLog -----------------------------------------------------------------------------

void PresenceLog::push(std::string_view kind, std::uint64_t conn_id, const std::string& remote_id_hex) {
  change_and_wake([&] {
    events_.push_back(proto::NetPresenceEvent{next_seq_++, std::string(kind), conn_id, remote_id_hex});
    while (events_.size() > capacity_) events_.pop_front();
  });
}

std::vector<proto::NetPresenceEvent> PresenceLog::events() {
  std::lock_guard lock(mu_);
  return {events_.begin(), events_.end()};
}

Subscribable::Next PresenceLog::next_for(const Deliverer* d) {
  std::lock_guard lock(mu_);
  Next n;
  if (!serves_locked(d, n)) return n;
  if (const auto* e = at_cursor_locked(events_, [](const auto& e) { return e.seq; })) {
    n.item = *e;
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
