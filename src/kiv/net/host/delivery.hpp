#pragma once
// Delivery of the host's event logs to their subscribers, broker connections known by their
// ConnectionWriter (the logs themselves are eventlog.hpp).
//
// Producers run on the host's two runtime workers and must never block on a local client that
// does not read. So a log does not write to its subscriber itself: it wakes that connection's
// Deliverer, a thread per subscribing connection that writes, in seq order and each once,
// whatever lies between the subscriber's cursor and the log's end. A stuck client stalls only
// its own Deliverer.
//
// Lock order: the deliverer registry, then a Deliverer's lock; a Deliverer is woken after a
// log's lock is released.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/net/quic/quic_conn.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::proto {
class ConnectionWriter;
}

namespace kiv::net {

// The most one push adds to a log: a read pump's chunk.
inline constexpr std::uint64_t kMaxChunkBytes = 65536;

using Writer = std::shared_ptr<proto::ConnectionWriter>;
using Chunk = std::shared_ptr<const quic::Bytes>;

class Deliverer;
class DeliveryRegistry;

class Subscribable {
 public:
  virtual ~Subscribable() = default;
  struct Data {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    Chunk bytes;
  };
  struct Eof {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;
  };
  using Item = std::variant<std::monostate, Data, Eof, proto::NetPresenceEvent>;
  struct Next {
    bool gone = false;  // this deliverer is no longer the subscriber
    Item item;          // monostate: nothing to write now
    bool eof = false;
    std::uint64_t generation = 0;
    std::uint64_t cursor_after = 0;
  };
  // The next event for `d` from its cursor. Only shared handles are taken under the log lock;
  // the frame is built and written outside it.
  virtual Next next_for(const Deliverer* d) = 0;
  // Moves the cursor past the frame just written, unless the subscription changed meanwhile.
  virtual void delivered(const Deliverer* d, const Next& written) = 0;
};

// One thread per subscribing broker connection; see the file comment.
class Deliverer : public std::enable_shared_from_this<Deliverer> {
 public:
  explicit Deliverer(Writer writer) : writer_(std::move(writer)) {}
  ~Deliverer();
  const Writer& writer() const { return writer_; }

  // Adds a log to serve (idempotent), drops one pin taken by the registry and wakes the thread.
  void add_and_unpin(std::shared_ptr<Subscribable> log);
  void kick();
  // What `log` has next, written from the calling thread when nothing is being written for this
  // deliverer and the connection takes the frame without waiting for its lock or its client;
  // otherwise the thread is woken, as kick() does. Spares a live event the hand-off to the
  // thread, and the producer still never waits on a client.
  void deliver_or_kick(Subscribable& log);
  // A count that moves on with every frame written, every kick and the stop; with
  // await_progress, a waiter looks at a log again each time this deliverer may have changed it.
  std::uint64_t progress();
  // Waits until progress() is past `seen`; false once the deliverer has stopped.
  bool await_progress(std::uint64_t seen);

 private:
  friend class DeliveryRegistry;
  void run(std::shared_ptr<DeliveryRegistry> registry);
  // Ends the thread after the frame it is writing, if any, and waits for it.
  void stop_and_join();

  Writer writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;
  bool stop_ = false;
  // The thread or a producer is writing for this deliverer: nobody else may, which keeps each
  // log's events in order and each written once.
  bool writing_ = false;
  // A producer's frame went out in part; the thread sends the rest.
  bool tail_ = false;
  int pins_ = 0;  // subscribes in progress: the thread may not retire meanwhile
  std::uint64_t progress_ = 0;
  int awaiting_ = 0;  // callers in await_progress: only they are woken for progress
  std::condition_variable progressed_;
  // Moves progress on; true when someone awaits it. Expects mu_ held.
  bool progressed_locked() {
    ++progress_;
    return awaiting_ > 0;
  }
  std::vector<std::shared_ptr<Subscribable>> logs_;
  // Every frame written for this deliverer, by its thread or a producer, its storage reused;
  // only whoever holds writing_ touches it.
  proto::codec::EncodedFrame frame_;
  std::thread thread_;
};

// Deliverers by connection; the one place that creates them.
class DeliveryRegistry : public std::enable_shared_from_this<DeliveryRegistry> {
 public:
  DeliveryRegistry() = default;
  ~DeliveryRegistry();
  // The Deliverer of `writer`, created and started on first use, pinned so that it stays until
  // the caller's add_and_unpin.
  std::shared_ptr<Deliverer> pin_for(const Writer& writer);
  // Stops and joins every Deliverer; later for_writer calls get a stopped one that never writes.
  void shutdown();
  // Deliverers serving at least one log or about to.
  std::size_t active();
  // Run (without the registry's lock) each time a deliverer has retired: the owner schedules
  // join_retired() on a thread of its own, so an ended thread is joined soon, not at the next
  // subscribe. Set before the first subscribe.
  std::function<void()> on_retired;
  // Joins the threads of retired deliverers; they have ended or are about to.
  void join_retired();

 private:
  friend class Deliverer;
  // True when `d` has no log and no pin: it is removed and its thread, which ends right after,
  // is handed to the registry to be joined.
  bool retire(Deliverer& d);

  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<const proto::ConnectionWriter*, std::shared_ptr<Deliverer>> by_writer_;
  std::vector<std::thread> retired_;  // guarded by mu_
};

// The subscription state both logs share. Guarded by the owning log's lock.
}  // namespace kiv::net
