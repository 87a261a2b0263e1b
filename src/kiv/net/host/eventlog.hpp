#pragma once
// The network host's event logs: one per stream (numbered data chunks, then the end) and one for
// presence (connections coming and going), each with at most one subscriber, a broker
// connection known by its ConnectionWriter.
//
// Producers (read pumps, close watches) run on the host's two runtime workers and must never
// block on a local client that does not read. So a log does not write to its subscriber itself:
// it keeps a delivery cursor for the subscriber and wakes that connection's Deliverer (a thread
// per subscribing connection, delivery.hpp) that writes, in seq order and each once, whatever
// lies between the cursor and the log's end. A stuck client stalls only its own Deliverer. The log remains the
// one buffer: a stream's read pump waits (asynchronously) before reading more while its
// subscriber is a whole log behind, so nothing the subscriber has not had is forgotten, and the
// peer is held back by QUIC flow control instead. A subscribe's caller waits until the
// Deliverer has written the replay, so the connection's next answer comes after it.
//
// Every byte a peer sends is held somewhere until it is forgotten, so a log is bounded in bytes
// as well as in events, and the bytes of logs nobody subscribes to are bounded across the host
// (HeldBytes): above that, their read pumps wait too, and again QUIC flow control holds the
// peers back.
//
// Lock order: a log's lock, then the HeldBytes waiter lock, then nothing (a Deliverer is woken
// after the log lock is released); the deliverer registry, then a Deliverer's lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/host/coro_wait.hpp"
#include "kiv/net/host/delivery.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::net {

// Events each log keeps.
inline constexpr std::uint64_t kLogCapacity = 4096;
// Bytes one stream log keeps: a replay window of a few seconds of a busy terminal, where 4096
// chunks of 64 KiB would let any peer pin 256 MiB per stream.
inline constexpr std::uint64_t kLogByteBudget = 4u << 20;
// Bytes kept across a host by the logs nobody subscribes to: eight full logs. A peer that opens
// many streams and never has them read can hold no more than this; legitimate unread data is a
// request waiting for its attach pump, far less.
inline constexpr std::uint64_t kUnsubscribedByteBudget = 32u << 20;

class StreamLog;

// The bytes held by the stream logs of one host that have no subscriber, against a budget.
// Logs report their changes; a log over budget enlists to be woken once the total falls below.
// A share `within` a larger budget counts its bytes there too, and is over when either is.
class HeldBytes {
 public:
  explicit HeldBytes(std::uint64_t budget = kUnsubscribedByteBudget, std::shared_ptr<HeldBytes> within = nullptr)
      : budget_(budget), within_(std::move(within)) {}
  std::uint64_t budget() const { return budget_; }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  bool over() const { return total() >= budget_ || (within_ && within_->over()); }
  // Adds (or, negative, frees) bytes; a fall below the budget wakes every enlisted log.
  void change(std::int64_t delta);
  void enlist(const std::weak_ptr<StreamLog>& log);

 private:
  const std::uint64_t budget_;
  const std::shared_ptr<HeldBytes> within_;
  std::atomic<std::int64_t> total_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<StreamLog>> waiting_;  // guarded by mu_
};

// What a Deliverer asks of a log it serves.
struct SubscriberSlot {
  Writer writer;
  std::shared_ptr<Deliverer> deliverer;
  std::uint64_t cursor = 0;      // seq of the next event to write
  std::uint64_t generation = 0;  // bumped by every subscribe
  bool eof_written = false;
};

// What both logs share: the lock, the number of the next event, the one subscriber and how it
// is replaced, cleared and woken. The logs differ only in what they keep.
class SubscribedLog : public Subscribable, public std::enable_shared_from_this<SubscribedLog> {
 public:
  // What a subscribe has to replay: the events below `end`, and the log's end when `eof`.
  struct Replay {
    std::shared_ptr<Deliverer> deliverer;
    std::uint64_t generation = 0;
    std::uint64_t end = 0;
    bool eof = false;
  };
  // Makes `writer` the one subscriber, replaying kept events from `from_seq` and then following
  // live ones; the previous subscriber gets nothing more, without notice. None when the log
  // takes no subscriber any more (a released stream).
  std::optional<Replay> subscribe(const Writer& writer, std::uint64_t from_seq);
  // Returns once the replay has been written to the subscriber's connection, or the
  // subscription has been replaced or cleared, or delivery has stopped: a wait that only the
  // subscriber's own reading bounds.
  void await_replay(const Replay& replay);
  // Clears the subscriber only when it is `writer`.
  void unsubscribe(const Writer& writer);

 protected:
  explicit SubscribedLog(std::shared_ptr<DeliveryRegistry> registry) : registry_(std::move(registry)) {}

  // Runs `change` under the lock, then wakes the subscriber, if any, outside it.
  template <class F>
  void change_and_wake(F&& change);
  // For next_for, lock held: false, with `n.gone` set, when `d` no longer serves this log;
  // otherwise `n` takes the subscription's generation.
  bool serves_locked(const Deliverer* d, Next& n) const;
  // For delivered, lock held: whether `written` was for the subscription still in place.
  bool current_locked(const Deliverer* d, const Next& written) const;
  // The kept event at the cursor, or null when the subscriber has had them all; lock held.
  // Events forgotten before the subscriber got to them are skipped, not waited for.
  template <class Events, class SeqOf>
  const typename Events::value_type* at_cursor_locked(const Events& events, SeqOf seq_of);
  // Run after every subscribe and effective unsubscribe, without the lock.
  virtual void subscriber_changed() {}
  // True once the log takes no subscriber any more; lock held.
  virtual bool refuses_subscribers_locked() const { return false; }
  // True once the log has its end, which a subscriber is written after its events; lock held.
  virtual bool ended_locked() const { return false; }

  std::shared_ptr<DeliveryRegistry> registry_;
  std::mutex mu_;
  std::uint64_t next_seq_ = 0;  // guarded by mu_
  SubscriberSlot sub_;          // guarded by mu_
};

class StreamLog final : public SubscribedLog {
 public:
  // `unsubscribed`: the host's budget for logs without a subscriber; none leaves them unbounded
  // across logs (each stays within its own budget).
  StreamLog(std::uint64_t stream_id, std::uint64_t capacity, std::shared_ptr<DeliveryRegistry> registry,
            std::uint64_t byte_budget = kLogByteBudget, std::shared_ptr<HeldBytes> unsubscribed = nullptr)
      : SubscribedLog(std::move(registry)),
        stream_id_(stream_id),
        capacity_(capacity),
        byte_budget_(byte_budget),
        unsubscribed_(std::move(unsubscribed)) {}
  ~StreamLog() override;

  std::uint64_t stream_id() const { return stream_id_; }
  // Appends one chunk and forgets the oldest beyond capacity or the byte budget (the newest
  // chunk always stays); wakes the subscriber.
  void push_data(Chunk data);
  // Marks the receive side ended; the subscriber, also a later one, gets the eof after what it
  // has not yet had.
  void finish();

  std::uint64_t next_seq();
  bool finished();
  std::uint64_t kept_bytes();
  // True while the read pump may read on: with a subscriber, while one more chunk would not put
  // it a whole log (in events or bytes) behind; without one, while the host's logs without a
  // subscriber are under their budget.
  bool has_room();
  // The stream is done with: the subscriber is let go (its deliverer may retire) and the kept
  // events are dropped. Nothing is logged or delivered afterwards.
  void release();
  // Releases the stream only while nobody subscribes, in one step with that look, so a
  // subscriber that comes at the same moment is either refused or keeps the stream.
  bool release_unless_subscribed();
  bool subscribed();

  // The stream's connection has closed: a pump waiting for room is woken, and orphaned()
  // tells it whether to end.
  void connection_closed();
  // True once the connection has closed while nobody subscribes: no room will ever come that
  // anyone would read.
  bool orphaned();

  // Completes with true after the room may have changed; false once the log is closed.
  template <class Token>
  auto async_wait_room(const asio::any_io_executor& ex, Token&& token);
  // Frees a read pump parked in async_wait_room (host shutdown).
  void close();
  // Run once the subscriber has been written the end; the host releases the stream then.
  std::function<void(std::uint64_t stream_id)> on_end_read;
  // Run, without the lock, after a subscriber came or went: an ended stream that nobody reads
  // may be let go, one with a reader may not.
  std::function<void(std::uint64_t stream_id)> on_subscriber_changed;

  Next next_for(const Deliverer* d) override;
  void delivered(const Deliverer* d, const Next& written) override;

 private:
  friend class HeldBytes;
  struct Kept {
    std::uint64_t seq = 0;
    Chunk bytes;
    std::uint64_t end = 0;  // bytes pushed up to and including this chunk
  };
  bool has_room_locked();
  // release(), the lock held on entry and released on return.
  void release_locked(std::unique_lock<std::mutex>& lock);
  // Bytes kept from the subscriber's cursor on.
  std::uint64_t unread_bytes_locked() const;
  // Brings this log's share of the host's unsubscribed bytes up to date.
  void sync_held_locked();
  // A new or cleared subscriber changes the room and what counts as unsubscribed.
  void subscriber_changed() override;
  bool refuses_subscribers_locked() const override { return released_; }
  bool ended_locked() const override { return finished_; }

  const std::uint64_t stream_id_;
  const std::uint64_t capacity_;
  const std::uint64_t byte_budget_;
  const std::shared_ptr<HeldBytes> unsubscribed_;
  std::deque<Kept> events_;     // guarded by mu_
  std::uint64_t pushed_ = 0;    // guarded by mu_: bytes ever pushed
  std::uint64_t kept_ = 0;      // guarded by mu_: bytes in events_
  std::uint64_t counted_ = 0;   // guarded by mu_: this log's part of unsubscribed_
  bool finished_ = false;       // guarded by mu_
  bool released_ = false;       // guarded by mu_
  bool conn_closed_ = false;    // guarded by mu_
  AsyncSignal room_;
};

// Up to a capacity of items, oldest first, in storage taken once: what turns over allocates
// nothing.
template <class T>
class FixedRing {
 public:
  using value_type = T;
  explicit FixedRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) { items_.reserve(capacity_); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const T& front() const { return items_[head_]; }
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  // In place of the oldest once full.
  void push_back(T v) {
    if (items_.size() < capacity_) {
      items_.push_back(std::move(v));
      return;
    }
    items_[head_] = std::move(v);
    head_ = (head_ + 1) % capacity_;
  }

 private:
  std::size_t capacity_;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

class PresenceLog final : public SubscribedLog {
 public:
  PresenceLog(std::uint64_t capacity, std::shared_ptr<DeliveryRegistry> registry)
      : SubscribedLog(std::move(registry)), events_(capacity) {}

  // `kind`: proto::kPresenceConnected or proto::kPresenceDisconnected.
  void push(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
  std::vector<proto::NetPresenceEvent> events();

  Next next_for(const Deliverer* d) override;
  void delivered(const Deliverer* d, const Next& written) override;

 private:
  // An event as kept: a node id inline, so that a log that turns over thousands of times while
  // strangers come and go leaves no small blocks scattered over the pages their churn freed
  // (each would keep its page from going back). Longer ids, which no node has, go in `longer`.
  struct Kept {
    std::uint64_t seq = 0;
    std::uint64_t conn_id = 0;
    bool connected = false;
    std::uint8_t id_len = 0;
    std::array<char, 64> id{};
    std::string longer;
    proto::NetPresenceEvent event() const;
  };
  FixedRing<Kept> events_;  // guarded by mu_
};

template <class F>
void SubscribedLog::change_and_wake(F&& change) {
  std::shared_ptr<Deliverer> d;
  {
    std::lock_guard lock(mu_);
    std::forward<F>(change)();
    d = sub_.deliverer;
  }
  if (d) d->deliver_or_kick(*this);
}

template <class Events, class SeqOf>
const typename Events::value_type* SubscribedLog::at_cursor_locked(const Events& events, SeqOf seq_of) {
  if (events.empty()) return nullptr;
  const std::uint64_t first = seq_of(events.front());
  if (sub_.cursor < first) sub_.cursor = first;
  if (sub_.cursor >= next_seq_) return nullptr;
  return &events[sub_.cursor - first];
}

template <class Token>
auto StreamLog::async_wait_room(const asio::any_io_executor& ex, Token&& token) {
  return room_.async_wait(ex, std::forward<Token>(token));
}

}  // namespace kiv::net
