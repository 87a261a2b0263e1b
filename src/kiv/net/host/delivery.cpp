// The delivery threads: one Deliverer per subscribing broker connection, and the registry that
// creates, retires and joins them.

#include "kiv/net/host/delivery.hpp"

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
    ++progress_;
  }
  cv_.notify_one();
  progressed_.notify_all();  // kicks are rare: a subscribe, an unsubscribe, a release
}

std::uint64_t Deliverer::progress() {
  std::lock_guard lock(mu_);
  return progress_;
}

bool Deliverer::await_progress(std::uint64_t seen) {
  std::unique_lock lock(mu_);
  ++awaiting_;
  progressed_.wait(lock, [&] { return stop_ || progress_ != seen; });
  --awaiting_;
  return !stop_;
}

void Deliverer::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  progressed_.notify_all();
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
  if (const auto* e = std::get_if<Subscribable::Eof>(&item)) {
    return proto::msg::net_stream_eof_event(e->stream_id, e->next_seq);
  }
  return proto::msg::net_presence_event(std::get<proto::NetPresenceEvent>(item));
}

// The item's frame, in `frame`: a chunk of stream data is written into it straight from its
// bytes, so the deliverer's thread reuses one buffer for every chunk.
platform::IoResult<void> delivery_frame(const Subscribable::Item& item, proto::codec::EncodedFrame& frame) {
  if (const auto* d = std::get_if<Subscribable::Data>(&item)) {
    return proto::msg::net_stream_data_frame(frame, d->stream_id, d->seq, *d->bytes);
  }
  auto f = proto::codec::encode_frame(build(item));
  if (!f) return std::unexpected(std::move(f.error()));
  frame = std::move(*f);
  return {};
}

}  // namespace

namespace {
// The largest chunk a producer writes to an idle subscriber itself: a live terminal's output
// fits, a few of its records together too. A read pump's chunk that fills more of its read means
// the peer is ahead, a burst, whose frames are built on the deliverer's thread, beside the worker
// that keeps reading, not on it.
constexpr std::size_t kInlineChunkBytes = kMaxChunkBytes / 2;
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
  bool awaited = false;
  auto next = log.next_for(this);
  const auto* data = std::get_if<Subscribable::Data>(&next.item);
  if (!next.gone && std::holds_alternative<std::monostate>(next.item)) {
    wake = false;
  } else if (!next.gone && (data == nullptr || data->bytes->size() <= kInlineChunkBytes)) {
    if (delivery_frame(next.item, frame_)) {
      switch (writer_->try_write_encoded(frame_)) {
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
    awaited = progressed_locked();
  }
  if (wake) cv_.notify_one();
  if (awaited) progressed_.notify_all();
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
      if (progressed_locked()) progressed_.notify_all();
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
        bool awaited;
        {
          std::lock_guard lock(mu_);
          if (stop_) return;
          awaited = progressed_locked();  // past the frame before, if any
        }
        if (awaited) progressed_.notify_all();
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
        if (delivery_frame(next.item, frame_)) (void)writer_->write_encoded(frame_);
        (*it)->delivered(this, next);
        progress = true;
        ++it;
      }
    }
    bool empty, awaited;
    {
      std::lock_guard lock(mu_);
      empty = logs_.empty();
      awaited = progressed_locked();
    }
    if (awaited) progressed_.notify_all();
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
  for (auto& [_, d] : all) {
    // A client that stops reading would hold its deliverer in a write for good.
    d->writer()->shutdown();
    d->stop_and_join();
  }
  join_retired();
}

}  // namespace kiv::net
