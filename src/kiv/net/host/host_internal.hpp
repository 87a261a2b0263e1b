#pragma once
// What the network host's files share, and nothing outside host/ includes: the connection and
// stream tables, the roster cache, the bound on a QUIC operation, and the tasks each file
// starts for the others (streams.cpp, incoming.cpp, tasks.cpp, nethost.cpp).

#include "kiv/net/host/nethost.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <list>
#include <set>
#include <unordered_set>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/net/host/coro_wait.hpp"
#include "kiv/net/host/eventlog.hpp"
#include "kiv/net/host/file_stamp.hpp"
#include "kiv/net/host/loopback_pipe.hpp"
#include "kiv/net/seedproof/exchange.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net {

constexpr std::string_view kWorkerName = "kiv-broker-net";
constexpr std::size_t kWorkers = 2;

inline IoError other(std::string text) { return IoError{platform::IoErrorKind::Other, std::move(text)}; }
inline IoError not_found(std::string text) { return IoError{platform::IoErrorKind::NotFound, std::move(text)}; }

static_assert(kReadChunkBytes <= kMaxChunkBytes, "a log's room is reckoned in chunks of at most this");

constexpr std::string_view kNotMemberText = "seed-proof failed: peer is not a subnet member";

// Spawned tasks end by returning; nothing they do throws, and an exception would only end the
// one task.
constexpr auto kIgnoreResult = [](std::exception_ptr) {};

// ---- shared state --------------------------------------------------------------------------------

// What a registered connection's streams share with its close watch; guarded by
// NetShared::streams_mu.
struct ConnLife {
  bool stranger = false;  // set before any stream is registered
  bool closed = false;
  std::unordered_set<std::uint64_t> streams;  // its entries in the table
  // Of those, the ones not yet ended both ways. Changed under streams_mu; read without it by
  // the caps, which take a place only from a connection that carries none.
  std::atomic<std::size_t> open{0};
  // Dialed by this node: the clients that hold its id from their dial (changed under
  // streams_mu). Once none does and it carries no open stream, it is closed at unused_due,
  // NetHostLimits::unused_grace later. One timer, at most one wait on it, and both under
  // streams_mu: a peer that opens and ends streams without pause only moves the due time.
  bool dialed = false;
  std::atomic<std::size_t> holds{0};
  bool unused_armed = false;
  bool unused_waiting = false;
  std::chrono::steady_clock::time_point unused_due;
  std::unique_ptr<asio::steady_timer> unused_timer;
  // Closed by this node to make room for another of its dials to the same peer.
  std::atomic<bool> let_go{false};
  std::weak_ptr<Connection> conn;
};

struct ConnEntry {
  std::string remote_id_hex;
  std::shared_ptr<Connection> connection;  // null for the loopback pseudo connection
  SubnetSet proven_subnets;
  // Passed the seed proof (a member, even with no current subnet), or is the loopback
  // connection. Without a seed source a peer is only who its handshake key says.
  bool proved = false;
  // An incoming connection of a peer neither proved nor in the roster.
  bool stranger = false;
  std::shared_ptr<ConnLife> life;  // null for the loopback pseudo connection
};

// The send half of a stream: a QUIC stream or the write side of a pipe end, behind an async
// mutex so that concurrent sends never interleave their bytes.
struct SendHalf {
  std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> target;
  AsyncMutex mu;
};

struct StreamEntry {
  std::uint64_t id = 0;
  std::string remote_id_hex;
  std::shared_ptr<StreamLog> log;
  std::uint64_t conn_id = 0;
  SendHalf send;
  bool initiated_locally = false;
  bool peer_proved = false;  // its connection's `proved`
  // Loopback only: the pipe its read pump takes from (the other end's send half). Kept here so
  // that shutdown can reach it after the other end has been released.
  std::shared_ptr<PipeBuffer> recv_pipe;
  // Guarded by NetShared::streams_mu. An entry goes once both directions have ended: the
  // receive side (its end read by a subscriber, or its pump ended) and the send side (finished,
  // failed, or the connection gone). Until then either side may still carry a reply.
  bool end_read = false;
  bool pump_ended = false;
  bool send_done = false;
  // The transport is done with the stream both ways: it counts as ended in both directions,
  // whatever its pump has still to read.
  bool transport_closed = false;
  // Ended both ways, its end not read: kept for a late replay.
  bool retained = false;
  // Retained and nobody subscribes: in its peer's RetainedShare, with the bytes it counts there.
  bool shared = false;
  std::uint64_t shared_bytes = 0;
  bool stranger = false;  // counted in NetShared::stranger_streams
  bool open = false;  // counted in its ConnLife::open
  std::shared_ptr<ConnLife> life;  // null on the loopback connection
};

// One peer's retained streams that nobody subscribes to, oldest first, and the bytes they keep.
struct RetainedShare {
  std::deque<std::uint64_t> order;
  std::uint64_t bytes = 0;
};

using RecvHalf = std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>>;

class Admission;

// Who is in the roster, read again whenever its file changes. No file: nobody.
class RosterCache {
 public:
  explicit RosterCache(std::filesystem::path file) : file_(std::move(file)) {}
  bool contains(const std::string& pubkey_hex) {
    if (file_.empty()) return false;
    const auto stamp = FileStamp::of(file_);
    std::lock_guard lock(mu_);
    if (!stamp.present) {
      loaded_ = false;
      ids_.clear();
      return false;
    }
    if (!loaded_ || stamp != stamp_) {
      stamp_ = stamp;
      ids_.clear();
      const auto roster = store::RosterStore::load_from(file_);
      // A roster that could not be read is nobody for this call only, not until it changes.
      loaded_ = !roster.guard.loaded_unread();
      for (const auto& m : roster.members) {
        if (!roster.has_tombstone(m.subnet, m.pubkey_hex)) ids_.insert(m.pubkey_hex);
      }
    }
    return ids_.contains(pubkey_hex);
  }

 private:
  const std::filesystem::path file_;
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_, as is everything below
  FileStamp stamp_;
  std::unordered_set<std::string> ids_;
};

struct NetShared : std::enable_shared_from_this<NetShared> {
  NetShared(const NetHostLimits& l, std::filesystem::path roster_file)
      : limits(l),
        unsubscribed(std::make_shared<HeldBytes>(l.unsubscribed_bytes)),
        stranger_unsubscribed(std::make_shared<HeldBytes>(l.stranger_unsubscribed_bytes, unsubscribed)),
        roster(std::move(roster_file)) {}

  asio::any_io_executor ex;
  asio::thread_pool* files = nullptr;  // the host's; outlives every task that uses it
  const NetHostLimits limits;
  std::shared_ptr<DeliveryRegistry> registry = std::make_shared<DeliveryRegistry>();
  std::shared_ptr<PresenceLog> presence;
  const std::shared_ptr<HeldBytes> unsubscribed;
  const std::shared_ptr<HeldBytes> stranger_unsubscribed;  // a share within `unsubscribed`

  RosterCache roster;

  // Incoming mesh connections admitted (proving or registered), in all and by remote id, each
  // peer's oldest first; and those of strangers, oldest first.
  std::mutex admit_mu;
  std::size_t admitted = 0;
  std::unordered_map<std::string, std::list<Admission*>> admitted_by_peer;
  std::list<Admission*> strangers;
  // Strangers waiting for one of those places, oldest first, and by source address the
  // strangers' places and the waiting ones.
  std::list<Admission*> stranger_queue;
  std::unordered_map<std::string, std::size_t> strangers_by_source;
  std::unordered_map<std::string, std::size_t> queued_by_source;

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  // Guarded by streams_mu: the retained streams nobody subscribes to, by peer, and their sums
  // (see kRetainedPerPeer).
  std::unordered_map<std::string, RetainedShare> retained;
  std::size_t retained_count = 0;
  std::uint64_t retained_bytes = 0;
  // Guarded by streams_mu: every entry ever made, so shutdown can free waits on released ones;
  // the expired ones are swept once it has doubled, so a registration costs O(1) amortised.
  std::vector<std::weak_ptr<StreamEntry>> all_entries;
  std::size_t sweep_entries_at = 64;
  // Guarded by streams_mu: entries of strangers' connections in the table.
  std::size_t stranger_streams = 0;
  std::uint64_t stream_log_capacity = kLogCapacity;

  std::atomic<bool> closing{false};

  // The allocator keeps what it was given back in its arenas: once strangers have gone and a
  // second has passed without more leaving, it is asked to return it to the system.
  std::mutex trim_mu;
  bool trim_armed = false;  // guarded by trim_mu, as is everything below
  std::chrono::steady_clock::time_point trim_due;
  std::unique_ptr<asio::steady_timer> trim_timer;
};

// ---- the QUIC operation bound ---------------------------------------------------------------------

// One bounded operation: its result, raced between the operation's task and the bound's timer.
// Once the timer has won, the task's later result is dropped, and abort actions (closing a
// connection being set up, handing on a send lock) free what the task holds.
template <class T>
class Bounded {
 public:
  // Runs `fn` before returning when the bound has already expired.
  void on_abort(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (expired_) {
      lock.unlock();
      fn();
      return;
    }
    aborts_.push_back(std::move(fn));
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }
  // The task's last step before it changes shared state: false once the bound has won.
  bool commit() {
    std::lock_guard lock(mu_);
    if (expired_) return false;
    committed_ = true;
    return true;
  }
  void complete(IoResult<T> r) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(r));
  }
  void expire(std::chrono::milliseconds bound) {
    std::vector<std::function<void()>> aborts;
    {
      std::lock_guard lock(mu_);
      if (done_ || committed_) return;
      done_ = true;
      expired_ = true;
      aborts.swap(aborts_);
      promise_.set_value(std::unexpected(other(op_bound_text(bound))));
    }
    for (auto& a : aborts) a();
  }
  std::future<IoResult<T>> future() { return promise_.get_future(); }

 private:
  std::mutex mu_;
  bool done_ = false;
  bool committed_ = false;
  bool expired_ = false;
  std::vector<std::function<void()>> aborts_;
  std::promise<IoResult<T>> promise_;
};

// Runs the task made by `make(bounded)` on the runtime and blocks the caller until it completes
// or the bound passes. The caller times the bound itself, in its wait on the result: a timer on
// the runtime cost each operation (a send for every keystroke and output chunk on a stream) a
// timer update and a cancel, each waking a worker.
template <class T, class Make>
IoResult<T> run_bounded(asio::io_context& io, std::chrono::milliseconds bound, Make make) {
  // Stopped: nothing would run the task.
  if (io.stopped()) return std::unexpected(other("host is closing"));
  auto b = std::make_shared<Bounded<T>>();
  auto fut = b->future();
  asio::co_spawn(io, make(b), [b](std::exception_ptr e, IoResult<T> r) {
    if (e) r = std::unexpected(other("network task failed"));
    b->complete(std::move(r));
  });
  // A task that has committed finishes with its own result, however late.
  if (fut.wait_for(bound) == std::future_status::timeout) b->expire(bound);
  return fut.get();
}

// ---- tasks ------------------------------------------------------------------------------------------

// Who a stream's connection is: its proven remote id and whether it proved its peer.
struct Peer {
  std::string remote_id_hex;
  bool proved = false;
  bool stranger = false;  // counted under the host's bound on strangers' streams
  std::shared_ptr<ConnLife> life;  // null on the loopback connection
};

std::uint64_t register_stream(const std::shared_ptr<NetShared>& sh, std::uint64_t conn_id, Peer peer,
                              std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> send, RecvHalf recv,
                              bool initiated_locally);

// streams.cpp
void settle_locked(NetShared& sh, StreamEntry& e);
// A dialed connection that no client holds and that carries no open stream is closed once it
// has stayed so for NetHostLimits::unused_grace. Expects streams_mu held.
void check_unused_locked(const std::shared_ptr<NetShared>& sh, const std::shared_ptr<ConnLife>& life);
void mark_in_use_locked(ConnLife& life);

// Marks one direction of a stream ended (`mark` sets its flag; it sets none when only the
// stream's subscriber changed) and settles it.
template <class Mark>
void stream_ended(const std::weak_ptr<NetShared>& weak, std::uint64_t stream_id, Mark mark) {
  auto sh = weak.lock();
  if (!sh) return;
  std::lock_guard lock(sh->streams_mu);
  auto it = sh->streams.find(stream_id);
  if (it == sh->streams.end()) return;
  auto entry = it->second;  // settling may erase it
  mark(*entry);
  settle_locked(*sh, *entry);
}

void schedule_trim(const std::shared_ptr<NetShared>& sh);
// `admission` is an incoming connection's place under the caps, kept until it closes.
// `stranger`: an incoming connection of a peer neither proved nor in the roster.
// `dialed`: by this node, for a client that holds it until NetHost::release_conn.
DialResult register_connection(const std::shared_ptr<NetShared>& sh, std::shared_ptr<Connection> conn,
                               std::optional<SubnetSet> proven, bool stranger,
                               std::shared_ptr<Admission> admission = nullptr, bool dialed = false);

// incoming.cpp
std::optional<SeedProofHooks> copy_hooks(std::mutex& mu, const std::optional<SeedProofHooks>& hooks);

// How this host serves the pairing ALPN; no context when its identity directory is unknown.
struct PairingServe {
  std::optional<pairing::pairhost::PairingContext> ctx;
  std::shared_ptr<pairing::pairhost::PairingGate> gate;
};
asio::awaitable<std::vector<SubnetSeed>> read_seeds(NetShared& sh, std::shared_ptr<SeedSource> seeds);

struct AcceptContext {
  std::shared_ptr<NetShared> sh;
  std::shared_ptr<SeedSource> seeds;
  std::mutex* hooks_mu;
  const std::optional<SeedProofHooks>* hooks;
  store::NodePublicKey own_key;
  std::chrono::milliseconds proof_bound;
  PairingServe pairing;
};
asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> ep, AcceptContext ctx);

// tasks.cpp
asio::awaitable<IoResult<DialResult>> dial_task(std::shared_ptr<Endpoint> ep, std::shared_ptr<NetShared> sh,
                                                EndpointAddr addr, std::shared_ptr<SeedSource> seeds,
                                                std::optional<SeedProofHooks> hooks, store::NodePublicKey own_key,
                                                json::Value own_addr, std::shared_ptr<Bounded<DialResult>> b);
asio::awaitable<IoResult<std::uint64_t>> open_task(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                                   std::uint64_t conn_id, Peer peer,
                                                   std::shared_ptr<Bounded<std::uint64_t>> b);
asio::awaitable<IoResult<void>> send_task(std::weak_ptr<NetShared> sh, std::shared_ptr<StreamEntry> entry,
                                          quic::Bytes data, bool finish, std::shared_ptr<Bounded<void>> b);
std::optional<IoResult<void>> send_now(const std::shared_ptr<NetShared>& sh, StreamEntry& entry, quic::Bytes& data,
                                       bool finish);

}  // namespace kiv::net
