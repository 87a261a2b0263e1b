#include "kiv/net/nethost.hpp"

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

#include "kiv/net/asyncsync.hpp"
#include "kiv/net/eventlog.hpp"
#include "kiv/net/file_stamp.hpp"
#include "kiv/net/pipe.hpp"
#include "kiv/net/seedproofx.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net {

namespace {

constexpr std::string_view kWorkerName = "kiv-broker-net";
constexpr std::size_t kWorkers = 2;

IoError other(std::string text) { return IoError{platform::IoErrorKind::Other, std::move(text)}; }
IoError not_found(std::string text) { return IoError{platform::IoErrorKind::NotFound, std::move(text)}; }

static_assert(kReadChunkBytes <= kMaxChunkBytes, "a log's room is reckoned in chunks of at most this");

constexpr std::string_view kNotMemberText = "seed-proof failed: peer is not a subnet member";

// Spawned tasks end by returning; nothing they do throws, and an exception would only end the
// one task.
constexpr auto kIgnoreResult = [](std::exception_ptr) {};

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = static_cast<std::uint64_t>(d.count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string op_bound_text(std::chrono::milliseconds bound) {
  return fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
                     duration_text(bound));
}

// ---- shared state --------------------------------------------------------------------------------

// What a registered connection's streams share with its close watch; guarded by
// NetShared::streams_mu.
struct ConnLife {
  bool stranger = false;  // set before any stream is registered
  bool closed = false;
  std::unordered_set<std::uint64_t> streams;  // its entries in the table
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
  bool retained = false;  // in finished_order
  bool stranger = false;  // counted in NetShared::unproven_streams
  std::shared_ptr<ConnLife> life;  // null on the loopback connection
};

using RecvHalf = std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>>;

namespace {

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

}  // namespace

struct NetShared {
  NetShared(const NetHostLimits& l, std::filesystem::path roster_file)
      : limits(l),
        unsubscribed(std::make_shared<HeldBytes>(l.unsubscribed_bytes)),
        unproven_unsubscribed(std::make_shared<HeldBytes>(l.unproven_unsubscribed_bytes, unsubscribed)),
        roster(std::move(roster_file)) {}

  asio::any_io_executor ex;
  asio::thread_pool* files = nullptr;  // the host's; outlives every task that uses it
  const NetHostLimits limits;
  std::shared_ptr<DeliveryRegistry> registry = std::make_shared<DeliveryRegistry>();
  std::shared_ptr<PresenceLog> presence;
  const std::shared_ptr<HeldBytes> unsubscribed;
  const std::shared_ptr<HeldBytes> unproven_unsubscribed;  // a share within `unsubscribed`

  RosterCache roster;

  // Incoming mesh connections admitted (proving or registered), in all and by remote id; and
  // those of unproven peers, oldest first.
  std::mutex admit_mu;
  std::size_t admitted = 0;
  std::unordered_map<std::string, std::size_t> admitted_by_peer;
  std::list<Admission*> unproven;

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  // Guarded by streams_mu: streams ended both ways but not read to their end, oldest first.
  std::deque<std::uint64_t> finished_order;
  // Guarded by streams_mu: every entry ever made, so shutdown can free waits on released ones;
  // the expired ones are swept once it has doubled, so a registration costs O(1) amortised.
  std::vector<std::weak_ptr<StreamEntry>> all_entries;
  std::size_t sweep_entries_at = 64;
  // Guarded by streams_mu: entries of unproven peers' connections in the table.
  std::size_t unproven_streams = 0;
  std::uint64_t stream_log_capacity = kLogCapacity;

  std::atomic<bool> closing{false};

  // The allocator keeps what it was given back in its arenas: once strangers have gone and a
  // second has passed without more leaving, it is asked to return it to the system.
  std::mutex trim_mu;
  bool trim_armed = false;  // guarded by trim_mu, as is everything below
  std::chrono::steady_clock::time_point trim_due;
  std::unique_ptr<asio::steady_timer> trim_timer;
};

namespace {

// One admitted incoming connection's place under the caps, given back when it goes.
class Admission {
 public:
  // None when refused. A genuine peer (in the roster) finding the host full takes the place of
  // the oldest unproven connection, which is closed; an unproven one is refused at the cap of
  // unproven connections, or, with `may_displace` (a host with a seed source cannot tell a
  // member before its proof), takes the oldest one's place as well.
  static std::shared_ptr<Admission> take(const std::shared_ptr<NetShared>& sh, const std::string& remote,
                                         bool genuine, bool may_displace, const std::shared_ptr<Connection>& conn) {
    std::shared_ptr<Connection> displaced;
    std::shared_ptr<Admission> out;
    {
      std::lock_guard lock(sh->admit_mu);
      const Verdict v = judge_locked(*sh, remote, genuine, may_displace);
      if (v != Verdict::Refused) {
        if (v == Verdict::Displacing) displaced = displace_oldest_locked(*sh);
        out = std::shared_ptr<Admission>(new Admission(sh, remote, conn));
        ++sh->admitted_by_peer[remote];
        ++sh->admitted;
        if (!genuine) {
          out->unproven_ = true;
          out->pos_ = sh->unproven.insert(sh->unproven.end(), out.get());
        }
      }
    }
    if (displaced) displaced->close(kCloseConnLimit, "connection limit reached");
    return out;
  }
  // Whether take() would refuse the peer now; what the endpoint asks before it confirms a
  // handshake, so that a refused dialer's dial fails instead of succeeding to be closed.
  static bool refuses(NetShared& sh, const std::string& remote, bool genuine, bool may_displace) {
    std::lock_guard lock(sh.admit_mu);
    return judge_locked(sh, remote, genuine, may_displace) == Verdict::Refused;
  }
  // The peer has passed the seed proof: it is no longer a stranger.
  void promote() {
    auto sh = sh_.lock();
    if (!sh) return;
    std::lock_guard lock(sh->admit_mu);
    if (gone_ || !unproven_) return;
    sh->unproven.erase(pos_);
    unproven_ = false;
  }
  ~Admission() {
    auto sh = sh_.lock();
    if (!sh) return;
    std::lock_guard lock(sh->admit_mu);
    if (!gone_) give_back_locked(*sh);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  Admission(const std::shared_ptr<NetShared>& sh, std::string remote, const std::shared_ptr<Connection>& conn)
      : sh_(sh), remote_(std::move(remote)), conn_(conn) {}

  void give_back_locked(NetShared& sh) {
    gone_ = true;
    --sh.admitted;
    auto it = sh.admitted_by_peer.find(remote_);
    if (it != sh.admitted_by_peer.end() && --it->second == 0) sh.admitted_by_peer.erase(it);
    if (unproven_) sh.unproven.erase(pos_);
  }
  // Frees the oldest unproven connection's place at once; its close follows.
  enum class Verdict { Refused, Admitted, Displacing };
  // What the caps say to `remote` now, under admit_mu: one place for take() and refuses(), which
  // must agree. Displacing frees the place of the oldest unproven connection for it.
  static Verdict judge_locked(const NetShared& sh, const std::string& remote, bool genuine, bool may_displace) {
    const auto& l = sh.limits;
    if (auto held = sh.admitted_by_peer.find(remote);
        held != sh.admitted_by_peer.end() && held->second >= l.conns_per_peer)
      return Verdict::Refused;
    const bool full = sh.admitted >= l.conns || (!genuine && sh.unproven.size() >= l.unproven_conns);
    if (!full) return Verdict::Admitted;
    return (genuine || may_displace) && !sh.unproven.empty() ? Verdict::Displacing : Verdict::Refused;
  }

  static std::shared_ptr<Connection> displace_oldest_locked(NetShared& sh) {
    Admission* oldest = sh.unproven.front();
    oldest->give_back_locked(sh);
    return oldest->conn_.lock();
  }

  std::weak_ptr<NetShared> sh_;
  std::string remote_;
  std::weak_ptr<Connection> conn_;
  // Guarded by the host's admit_mu.
  bool gone_ = false;
  bool unproven_ = false;
  std::list<Admission*>::iterator pos_;
};

// Closes a connection whose seed proof has not ended within the bound: keep-alives keep an
// idle connection open, so without this a peer that never proves holds its place for ever.
class ProofDeadline : public std::enable_shared_from_this<ProofDeadline> {
 public:
  static std::shared_ptr<ProofDeadline> arm(const asio::any_io_executor& ex, const std::shared_ptr<Connection>& conn,
                                            std::chrono::milliseconds bound) {
    auto d = std::shared_ptr<ProofDeadline>(new ProofDeadline(ex, bound));
    d->timer_.async_wait([d, weak = std::weak_ptr<Connection>(conn)](const std::error_code& ec) {
      if (ec || d->state_.exchange(kFired) != kArmed) return;
      if (auto c = weak.lock()) c->close(kCloseProofExpired, "seed proof timed out");
    });
    return d;
  }
  // False when the bound has already closed the connection.
  bool disarm() {
    int armed = kArmed;
    if (!state_.compare_exchange_strong(armed, kDisarmed)) return false;
    // The timer is waited on and cancelled from its strand only.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
  }

 private:
  static constexpr int kArmed = 0, kDisarmed = 1, kFired = 2;
  ProofDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds bound)
      : strand_(asio::make_strand(ex)), timer_(strand_, bound) {}

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::atomic<int> state_{kArmed};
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
  bool stranger = false;  // counted under the host's bound on unproven peers' streams
  std::shared_ptr<ConnLife> life;  // null on the loopback connection
};

std::uint64_t register_stream(const std::shared_ptr<NetShared>& sh, std::uint64_t conn_id, Peer peer,
                              std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> send, RecvHalf recv,
                              bool initiated_locally);

asio::awaitable<void> read_pump(RecvHalf recv, std::shared_ptr<StreamLog> log, asio::any_io_executor ex) {
  for (;;) {
    // Back-pressure: while the subscriber is a whole log behind, read nothing more, so the log
    // never forgets what its subscriber has not had; without a subscriber, while the host's
    // unsubscribed logs are over their budget. The peer waits on flow control meanwhile.
    while (!log->has_room()) {
      if (log->orphaned()) {
        // Its connection is gone and nobody subscribes: what is left unread is dropped, and the
        // stream ends here, letting its connection go.
        if (auto* s = std::get_if<std::shared_ptr<Stream>>(&recv)) (*s)->stop_reading(0);
        log->finish();
        co_return;
      }
      const bool open = co_await log->async_wait_room(ex, asio::use_awaitable);
      if (!open) co_return;
    }
    ReadResult r;
    if (auto* s = std::get_if<std::shared_ptr<Stream>>(&recv)) {
      r = co_await (*s)->async_read(kReadChunkBytes, asio::use_awaitable);
    } else {
      r = co_await std::get<std::shared_ptr<PipeBuffer>>(recv)->async_read(ex, kReadChunkBytes, asio::use_awaitable);
    }
    // A read error ends the stream like its end: the subscriber sees an ordinary eof.
    if (!r || r->empty()) {
      log->finish();
      co_return;
    }
    log->push_data(std::make_shared<const quic::Bytes>(std::move(*r)));
  }
}

asio::awaitable<void> stream_accept_loop(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                         std::uint64_t conn_id, Peer peer) {
  for (;;) {
    auto r = co_await conn->async_accept_bi(asio::use_awaitable);
    if (!r) co_return;
    register_stream(sh, conn_id, peer, *r, *r, false);
  }
}

// Drops a stream whose both directions have ended: its log lets its subscriber go and forgets
// what it kept. Its sending side ends with it, as a released QUIC stream is finished: the other
// end of a loopback pair would otherwise wait for bytes that nobody can send any more, and
// never see its stream end. Expects streams_mu held.
void erase_stream_locked(NetShared& sh, std::uint64_t stream_id) {
  auto it = sh.streams.find(stream_id);
  if (it == sh.streams.end()) return;
  if (auto* p = std::get_if<std::shared_ptr<PipeBuffer>>(&it->second->send.target)) (*p)->shutdown_write();
  it->second->log->release();
  if (it->second->life) it->second->life->streams.erase(stream_id);
  if (it->second->stranger) --sh.unproven_streams;
  sh.streams.erase(it);
}

// Releases retained streams beyond the retention bound, oldest first. Expects streams_mu held.
void trim_finished_locked(NetShared& sh) {
  while (sh.finished_order.size() > kMaxRetainedFinishedStreams) {
    erase_stream_locked(sh, sh.finished_order.front());
    sh.finished_order.pop_front();
  }
}

// Releases or retains a stream once both of its directions have ended. Expects streams_mu held.
void settle_locked(NetShared& sh, StreamEntry& e) {
  if (!e.send_done) return;
  if (e.end_read) {
    if (e.retained) std::erase(sh.finished_order, e.id);
    erase_stream_locked(sh, e.id);
    return;
  }
  if ((e.pump_ended || e.transport_closed) && !e.retained) {
    e.retained = true;
    // Kept for a replay, it holds no credit of its peer: a peer with few streams would otherwise
    // wait on streams that only a late subscriber or the trim lets go.
    if (!e.initiated_locally) {
      if (auto* s = std::get_if<std::shared_ptr<Stream>>(&e.send.target)) (*s)->retire();
    }
    sh.finished_order.push_back(e.id);
    trim_finished_locked(sh);
  }
}

// Marks one direction of a stream ended (`mark` sets its flag) and settles it.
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

void arm_trim_locked(const std::shared_ptr<NetShared>& sh) {
  sh->trim_timer->expires_at(sh->trim_due);
  sh->trim_timer->async_wait([weak = std::weak_ptr<NetShared>(sh)](const std::error_code& ec) {
    auto sh = weak.lock();
    if (ec || !sh) return;
    {
      std::lock_guard lock(sh->trim_mu);
      if (std::chrono::steady_clock::now() < sh->trim_due) return arm_trim_locked(sh);
      sh->trim_armed = false;
    }
    {
      // An expired entry still holds its block (made together with its count), and thousands of
      // them scattered over the freed pages would keep those from going back.
      std::lock_guard lock(sh->streams_mu);
      std::erase_if(sh->all_entries, [](const auto& w) { return w.expired(); });
      sh->all_entries.shrink_to_fit();
      sh->sweep_entries_at = std::max<std::size_t>(64, 2 * sh->all_entries.size());
    }
    malloc_trim(0);
  });
}

void schedule_trim(const std::shared_ptr<NetShared>& sh) {
  std::lock_guard lock(sh->trim_mu);
  sh->trim_due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (std::exchange(sh->trim_armed, true)) return;
  if (!sh->trim_timer) sh->trim_timer = std::make_unique<asio::steady_timer>(sh->ex);
  arm_trim_locked(sh);
}

asio::awaitable<void> close_watch(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                  std::uint64_t conn_id, std::string remote_id_hex,
                                  std::shared_ptr<Admission> admission, std::shared_ptr<ConnLife> life) {
  (void)co_await conn->async_closed(asio::use_awaitable);
  {
    std::lock_guard lock(sh->conns_mu);
    sh->conns.erase(conn_id);
  }
  admission.reset();
  {
    // Nothing more can be sent on its streams, and a pump waiting for room to keep what nobody
    // subscribes to would wait for ever: it is woken to end.
    std::lock_guard lock(sh->streams_mu);
    life->closed = true;
    const std::vector<std::uint64_t> mine(life->streams.begin(), life->streams.end());
    for (auto id : mine) {
      auto it = sh->streams.find(id);
      if (it == sh->streams.end()) continue;
      auto e = it->second;  // settling may erase it
      e->send_done = true;
      e->log->connection_closed();
      // A stranger's streams that nobody subscribes to go with it: kept for a replay nobody
      // asked for, they would hold the host's budget long after the peer has left.
      if (e->stranger && e->log->orphaned()) {
        if (e->retained) std::erase(sh->finished_order, id);
        erase_stream_locked(*sh, id);
        continue;
      }
      settle_locked(*sh, *e);
    }
  }
  sh->presence->push(proto::kPresenceDisconnected, conn_id, remote_id_hex);
  if (life->stranger) schedule_trim(sh);
}

// `proven` is none for a connection that skipped the seed proof (no seed source). `admission`
// is an incoming connection's place under the caps, kept until it closes.
// `stranger`: an incoming connection of a peer neither proved nor in the roster.
DialResult register_connection(const std::shared_ptr<NetShared>& sh, std::shared_ptr<Connection> conn,
                               std::optional<SubnetSet> proven, bool stranger,
                               std::shared_ptr<Admission> admission = nullptr) {
  std::string hex = conn->remote_id_hex();
  const bool proved = proven.has_value();
  const std::uint64_t id = sh->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  auto life = std::make_shared<ConnLife>();
  life->stranger = stranger;
  {
    std::lock_guard lock(sh->conns_mu);
    sh->conns.emplace(id, ConnEntry{hex, conn, std::move(proven).value_or(SubnetSet{}), proved, stranger, life});
  }
  sh->presence->push(proto::kPresenceConnected, id, hex);
  asio::co_spawn(sh->ex, close_watch(sh, conn, id, hex, std::move(admission), life), kIgnoreResult);
  asio::co_spawn(sh->ex, stream_accept_loop(sh, conn, id, Peer{hex, proved, stranger, life}), kIgnoreResult);
  return {id, std::move(hex)};
}

asio::awaitable<void> pump_then_retire(RecvHalf recv, std::shared_ptr<StreamLog> log, std::weak_ptr<NetShared> weak) {
  auto ex = co_await asio::this_coro::executor;
  co_await read_pump(std::move(recv), log, ex);
  if (!log->finished()) co_return;  // shutdown
  stream_ended(weak, log->stream_id(), [](StreamEntry& e) { e.pump_ended = true; });
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& sh, std::uint64_t conn_id, Peer peer,
                              std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> send, RecvHalf recv,
                              bool initiated_locally) {
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = std::move(peer.remote_id_hex);
  entry->peer_proved = peer.proved;
  entry->conn_id = conn_id;
  entry->send.target = std::move(send);
  entry->initiated_locally = initiated_locally;
  entry->life = std::move(peer.life);
  entry->stranger = peer.stranger;
  if (auto* p = std::get_if<std::shared_ptr<PipeBuffer>>(&recv)) entry->recv_pipe = *p;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(sh->streams_mu);
    const bool conn_closed = entry->life && entry->life->closed;
    // Accepted after its connection's close watch ran: nobody could ever end it. Letting go of
    // it here releases it.
    if (conn_closed && !initiated_locally) return 0;
    // Strangers together hold only so many; theirs beyond are let go as they come, and their
    // credit stays spent: given back, it would let them open the next at once, without end.
    if (peer.stranger && !initiated_locally && sh->unproven_streams >= sh->limits.unproven_streams) {
      if (auto* s = std::get_if<std::shared_ptr<Stream>>(&recv)) (*s)->refuse();
      return 0;
    }
    if (peer.stranger) ++sh->unproven_streams;
    id = sh->next_stream_id.fetch_add(1, std::memory_order_relaxed);
    entry->id = id;
    entry->send_done = conn_closed;
    entry->log = std::make_shared<StreamLog>(id, sh->stream_log_capacity, sh->registry, sh->limits.log_bytes,
                                             peer.stranger ? sh->unproven_unsubscribed : sh->unsubscribed);
    // A stream whose end its subscriber has read is released once its own side has ended too:
    // nobody needs its data again, and a peer opening streams without end must not grow the
    // table without bound.
    entry->log->on_end_read = [weak = std::weak_ptr<NetShared>(sh)](std::uint64_t sid) {
      stream_ended(weak, sid, [](StreamEntry& e) { e.end_read = true; });
    };
    if (conn_closed) entry->log->connection_closed();
    sh->streams.emplace(id, entry);
    if (entry->life) entry->life->streams.insert(id);
    if (sh->all_entries.size() >= sh->sweep_entries_at) {
      std::erase_if(sh->all_entries, [](const auto& w) { return w.expired(); });
      sh->sweep_entries_at = std::max<std::size_t>(64, 2 * sh->all_entries.size());
    }
    sh->all_entries.push_back(entry);
  }
  if (auto* s = std::get_if<std::shared_ptr<Stream>>(&recv)) {
    (*s)->async_wait_closed([weak = std::weak_ptr<NetShared>(sh), id](bool) {
      stream_ended(weak, id, [](StreamEntry& e) {
        e.send_done = true;
        e.transport_closed = true;
      });
    });
  }
  asio::co_spawn(sh->ex, pump_then_retire(std::move(recv), entry->log, sh), kIgnoreResult);
  return id;
}

std::optional<SeedProofHooks> copy_hooks(std::mutex& mu, const std::optional<SeedProofHooks>& hooks) {
  std::lock_guard lock(mu);
  return hooks;
}

// How this host serves the pairing ALPN; no context when its identity directory is unknown.
struct PairingServe {
  std::optional<pairing::pairhost::PairingContext> ctx;
  std::shared_ptr<pairing::pairhost::PairingGate> gate;
};

// A seed source may read files, which may hang: asked off the runtime.
asio::awaitable<std::vector<SubnetSeed>> read_seeds(NetShared& sh, std::shared_ptr<SeedSource> seeds) {
  auto read = [seeds = std::move(seeds)] { return seeds->current_seeds(); };
  const RunOff<decltype(read)> off{*sh.files, sh.ex, std::move(read)};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<SubnetSeed>)>(
      off, asio::use_awaitable);
}

asio::awaitable<void> handle_incoming(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                      std::shared_ptr<SeedSource> seeds, std::optional<SeedProofHooks> hooks,
                                      store::NodePublicKey own_key, json::Value own_addr,
                                      std::chrono::milliseconds proof_bound, PairingServe pairing) {
  const std::string alpn = conn->alpn();
  if (alpn == kPairAlpn) {
    // Unproved and never in the connection table: the ceremony is its own admission.
    if (!pairing.ctx) {
      conn->close(kClosePairingOff, "pairing is not served");
      co_return;
    }
    co_await pairing::pairhost::serve_pairing(std::move(conn), own_key, std::move(pairing.gate),
                                              std::move(*pairing.ctx));
    co_return;
  }
  if (alpn != kMeshAlpn) {
    conn->close(kCloseUnknownAlpn, "unknown protocol");
    co_return;
  }
  const std::string remote = conn->remote_id_hex();
  // The roster is cached, read again only when its file changes: the admission is decided here,
  // at once, as a crowd arrives.
  const bool rostered = sh->roster.contains(remote);
  auto admission = Admission::take(sh, remote, rostered, seeds != nullptr, conn);
  if (!admission) {
    conn->close(kCloseConnLimit, "connection limit reached");
    if (!rostered) schedule_trim(sh);
    co_return;
  }
  std::optional<SubnetSet> proven;
  if (seeds) {
    auto deadline = ProofDeadline::arm(sh->ex, conn, proof_bound);
    auto seed_list = co_await read_seeds(*sh, seeds);
    auto outcome = co_await seedproofx::run(conn, own_key, seedproof::SeedProofRole::Acceptor, std::move(seed_list),
                                            std::move(hooks), std::move(own_addr));
    // Closed at the bound, or dropped silently: what the stranger made us hold goes back.
    if (!deadline->disarm() || !outcome.member) {
      if (!rostered) schedule_trim(sh);
      co_return;
    }
    proven = std::move(outcome.current);
    admission->promote();
  }
  if (sh->closing.load()) co_return;
  const bool stranger = !rostered && !proven;
  if (!stranger) conn->widen();
  register_connection(sh, std::move(conn), std::move(proven), stranger, std::move(admission));
}

struct AcceptContext {
  std::shared_ptr<NetShared> sh;
  std::shared_ptr<SeedSource> seeds;
  std::mutex* hooks_mu;
  const std::optional<SeedProofHooks>* hooks;
  store::NodePublicKey own_key;
  std::chrono::milliseconds proof_bound;
  PairingServe pairing;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> ep, AcceptContext ctx) {
  std::weak_ptr<Endpoint> weak = ep;
  ep.reset();  // a parked accept holds the endpoint itself; the loop keeps no extra handle
  for (;;) {
    auto e = weak.lock();
    if (!e) co_return;
    auto conn = co_await e->async_accept(asio::use_awaitable);
    if (!conn) co_return;
    const json::Value own_addr = e->addr().to_json();
    // Every connection waiting now, in one wake-up: a crowd must not fill the endpoint's queue
    // while we come back for one at a time.
    do {
      // hooks_mu and hooks live in the NetHost, which joins this task's workers before it goes.
      asio::co_spawn(ctx.sh->ex,
                     handle_incoming(ctx.sh, std::move(conn), ctx.seeds, copy_hooks(*ctx.hooks_mu, *ctx.hooks),
                                     ctx.own_key, own_addr, ctx.proof_bound, ctx.pairing),
                     kIgnoreResult);
    } while ((conn = e->try_accept()));
    e.reset();
  }
}

asio::awaitable<IoResult<DialResult>> dial_task(std::shared_ptr<Endpoint> ep, std::shared_ptr<NetShared> sh,
                                                EndpointAddr addr, std::shared_ptr<SeedSource> seeds,
                                                std::optional<SeedProofHooks> hooks, store::NodePublicKey own_key,
                                                json::Value own_addr, std::shared_ptr<Bounded<DialResult>> b) {
  auto r = co_await ep->async_dial(std::move(addr), asio::use_awaitable);
  if (!r) co_return std::unexpected(other(r.error().message()));
  std::shared_ptr<Connection> conn = *r;
  // An expired bound releases the connection being set up; that fails whatever it waits on.
  b->on_abort([weak = std::weak_ptr<Connection>(conn)] {
    if (auto c = weak.lock()) c->close(0, {});
  });
  if (b->expired()) co_return std::unexpected(other("abandoned"));
  std::optional<SubnetSet> proven;
  if (seeds) {
    auto seed_list = co_await read_seeds(*sh, seeds);
    auto outcome = co_await seedproofx::run(conn, own_key, seedproof::SeedProofRole::Dialer, std::move(seed_list),
                                            std::move(hooks), std::move(own_addr));
    if (!outcome.member) co_return std::unexpected(other(std::string(kNotMemberText)));
    proven = std::move(outcome.current);
  }
  if (!b->commit()) co_return std::unexpected(other("abandoned"));
  co_return register_connection(sh, std::move(conn), std::move(proven), false);
}

asio::awaitable<IoResult<std::uint64_t>> open_task(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                                   std::uint64_t conn_id, Peer peer,
                                                   std::shared_ptr<Bounded<std::uint64_t>> b) {
  auto r = co_await conn->async_open_bi(asio::use_awaitable);
  if (!r) co_return std::unexpected(other(r.error().text));
  if (!b->commit()) co_return std::unexpected(other("abandoned"));
  std::shared_ptr<Stream> s = *r;
  co_return register_stream(sh, conn_id, std::move(peer), s, s, true);
}

// Hands the send lock on exactly once, whichever of the task and the bound gets there first.
struct SendLock {
  std::shared_ptr<StreamEntry> entry;
  std::atomic<bool> held{true};
  void release() {
    if (held.exchange(false)) entry->send.mu.unlock();
  }
};

asio::awaitable<IoResult<void>> send_task(std::weak_ptr<NetShared> sh, std::shared_ptr<StreamEntry> entry,
                                          quic::Bytes data, bool finish, std::shared_ptr<Bounded<void>> b) {
  auto ex = co_await asio::this_coro::executor;
  const bool locked = co_await entry->send.mu.async_lock(ex, asio::use_awaitable);
  if (!locked) co_return std::unexpected(other("host is closing"));
  auto lock = std::make_shared<SendLock>();
  lock->entry = entry;
  b->on_abort([lock] { lock->release(); });
  if (b->expired()) {
    lock->release();
    co_return std::unexpected(other("abandoned"));
  }
  IoResult<void> result;
  bool finished = false;
  if (auto* s = std::get_if<std::shared_ptr<Stream>>(&entry->send.target)) {
    if (!data.empty()) {
      auto w = co_await (*s)->async_write(std::move(data), asio::use_awaitable);
      if (!w) result = std::unexpected(other(w.error().text));
    }
    if (result && finish && !b->expired()) {
      auto f = co_await (*s)->async_finish(asio::use_awaitable);
      if (!f) result = std::unexpected(other(f.error().text));
      finished = f.has_value();
    }
  } else {
    auto& pipe = std::get<std::shared_ptr<PipeBuffer>>(entry->send.target);
    if (!data.empty()) {
      auto w = co_await pipe->async_write(ex, std::move(data), asio::use_awaitable);
      if (!w) result = std::unexpected(IoError{platform::IoErrorKind::BrokenPipe, w.error().text});
    }
    if (result && finish && !b->expired()) {
      pipe->shutdown_write();
      finished = true;
    }
  }
  lock->release();
  // A finished or failed send side carries nothing more.
  if (finished || !result) stream_ended(sh, entry->id, [](StreamEntry& e) { e.send_done = true; });
  co_return result;
}

// A send whose bytes the stream takes at once, as most do: queued from the caller's thread, so
// the caller waits for no hop onto the runtime and back. Nothing when it must go the slow way
// (a finish, a pipe, a full send buffer, or another send holding the lock); `data` is then
// untouched.
std::optional<IoResult<void>> send_now(const std::shared_ptr<NetShared>& sh, StreamEntry& entry, quic::Bytes& data,
                                       bool finish) {
  auto* s = std::get_if<std::shared_ptr<Stream>>(&entry.send.target);
  if (s == nullptr || finish || data.empty() || !entry.send.mu.try_lock()) return std::nullopt;
  auto w = (*s)->try_write(data);
  entry.send.mu.unlock();
  if (!w) return std::nullopt;
  if (!*w) {
    stream_ended(sh, entry.id, [](StreamEntry& e) { e.send_done = true; });
    return std::unexpected(other(w->error().text));
  }
  return IoResult<void>{};
}

}  // namespace

// ---- NetHost ------------------------------------------------------------------------------------

NetHost::NetHost(NetHostConfig& config)
    : public_key_(config.node_key.public_key()),
      seed_source_(std::move(config.seed_source)),
      op_bound_(config.op_bound),
      loopback_only_(config.bind_mode == BindMode::LoopbackOnly) {}

IoResult<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  set_clock_correction_enabled(config.bind_mode != BindMode::LoopbackOnly);

  pairing::start_clock_reader();
  std::shared_ptr<NetHost> host(new NetHost(config));
  host->work_.emplace(asio::make_work_guard(host->io_));
  try {
    for (std::size_t i = 0; i < kWorkers; ++i) {
      host->workers_.emplace_back([io = &host->io_] { io->run(); });
      // Named from here, so the name is in place once start() returns.
      pthread_setname_np(host->workers_.back().native_handle(), kWorkerName.data());
    }
  } catch (const std::system_error& e) {
    return std::unexpected(other(fmt::format("failed to start the network runtime: {}", e.what())));
  }

  EndpointConfig ec;
  ec.secret_key = config.node_key.expanded_secret_key();
  ec.alpns = {std::string(kMeshAlpn), std::string(kPairAlpn)};
  ec.relay = config.relay_mode;
  ec.discovery_off = config.discovery_off;
  ec.bind_mode = config.bind_mode;
  ec.port = config.port;
  // Widened once a peer is proved or in the roster; strangers stay small.
  ec.restrain_accepted = true;
  // The host's state is made after the endpoint, which may already drop handshakes meanwhile.
  struct TrimTarget {
    std::mutex mu;
    std::weak_ptr<NetShared> sh;
    std::shared_ptr<NetShared> get() {
      std::lock_guard lock(mu);
      return sh.lock();
    }
  };
  auto trim_target = std::make_shared<TrimTarget>();
  ec.on_unfinished_gone = [trim_target] {
    if (auto sh = trim_target->get()) schedule_trim(sh);
  };
  // Whether a mesh peer finds a place is settled as its handshake completes, on the endpoint's
  // strand: a rostered peer is never crowded out of the queue of those waiting for us by
  // strangers, and one the caps would refuse learns it from its dial.
  ec.standing = [trim_target, may_displace = host->seed_source_ != nullptr](const NodeId& peer,
                                                                          std::string_view alpn) {
    auto sh = trim_target->get();
    if (!sh || alpn != kMeshAlpn) return PeerStanding::Stranger;
    const std::string hex = to_hex(peer);
    const bool rostered = sh->roster.contains(hex);
    if (Admission::refuses(*sh, hex, rostered, may_displace)) return PeerStanding::Refused;
    // With a seed source, a member shows only in its proof after this: any peer may then take
    // the oldest stranger's place.
    if (rostered) return PeerStanding::Known;
    return may_displace ? PeerStanding::Newcomer : PeerStanding::Stranger;
  };
  ec.refuse_code = kCloseConnLimit;
  ec.refuse_reason = "connection limit reached";
  auto ep = Endpoint::bind(host->io_, ec);
  if (!ep) return std::unexpected(other(ep.error().message()));  // the destructor stops the runtime
  host->endpoint_ = *ep;

  std::filesystem::path identity = std::move(config.identity_dir);
  if (identity.empty()) {
    if (auto home = store::identity_dir()) identity = std::move(*home);
  }
  auto sh = std::make_shared<NetShared>(config.limits,
                                       identity.empty() ? std::filesystem::path{} : identity / "roster.json");
  sh->ex = host->io_.get_executor();
  sh->files = &host->files_;
  asio::post(host->files_, [] { pthread_setname_np(pthread_self(), "kiv-net-files"); });
  // A retired deliverer's thread is joined on a worker as soon as it has ended; whatever is
  // left at shutdown the registry joins itself.
  sh->registry->on_retired = [ex = sh->ex, weak = std::weak_ptr<DeliveryRegistry>(sh->registry)] {
    asio::post(ex, [weak] {
      if (auto r = weak.lock()) r->join_retired();
    });
  };
  sh->presence = std::make_shared<PresenceLog>(kLogCapacity, sh->registry);
  host->shared_ = sh;
  {
    std::lock_guard lock(trim_target->mu);
    trim_target->sh = sh;
  }

  if (!identity.empty()) {
    host->pairing_ = pairing::pairhost::PairingContext{
        std::move(identity),
        config.ceremony_clock ? std::move(config.ceremony_clock) : pairing::system_ceremony_clock(),
        config.pairing_limits};
  }

  asio::co_spawn(host->io_,
                 accept_loop(host->endpoint_, AcceptContext{sh, host->seed_source_, &host->hooks_mu_,
                                                            &host->seed_proof_hooks_, host->public_key_,
                                                            host->op_bound_,
                                                            PairingServe{host->pairing_, host->pairing_gate_}}),
                 kIgnoreResult);
  // Its stores are the pairing context's: without one there is nothing to serve.
  if (host->pairing_)
    host->meet_scheduler_ = pairing::pairhost::spawn_meet_scheduler(
        host->io_, host->endpoint_, config.relay_mode, config.discovery_off, config.bind_mode, config.port,
        *host->pairing_);
  return host;
}

NetHost::~NetHost() {
  {
    std::lock_guard lock(join_start_mu_);
    joins_refused_ = true;
  }
  // Waits for its tasks, so before the workers go; it closes every meet endpoint it holds.
  meet_scheduler_.reset();
  if (shared_) {
    shared_->closing = true;
    // No event reaches a subscriber from here on.
    shared_->registry->shutdown();
    std::vector<std::shared_ptr<StreamEntry>> entries;
    {
      std::lock_guard lock(shared_->streams_mu);
      for (auto& w : shared_->all_entries) {
        if (auto e = w.lock()) entries.push_back(std::move(e));
      }
    }
    // Free every task parked on something of ours; the endpoint frees those parked on QUIC.
    // A parked task is owned by what it waits on (its handler sits there) while its frame holds
    // that same object, so a wait left open is a cycle that outlives the host. Both halves of a
    // pipe are closed: a read pump's pipe may belong to an end already released.
    for (auto& e : entries) {
      e->log->close();
      e->send.mu.close();
      if (auto* p = std::get_if<std::shared_ptr<PipeBuffer>>(&e->send.target)) (*p)->close();
      if (e->recv_pipe) e->recv_pipe->close();
    }
  }
  if (endpoint_) {
    endpoint_->close();
    // The endpoint serves operations in order, so this accept completes only after the close
    // has run and failed every pending operation: no task is left holding the endpoint.
    if (!workers_.empty()) (void)endpoint_->async_accept(asio::use_future).get();
  }
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  // Tasks not yet ended are abandoned where they stand; their frames go with the runtime.
  if (shared_) {
    std::map<std::uint64_t, ConnEntry> conns;
    std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
    {
      std::lock_guard lock(shared_->conns_mu);
      conns.swap(shared_->conns);
    }
    {
      std::lock_guard lock(shared_->streams_mu);
      streams.swap(shared_->streams);
    }
  }
  endpoint_.reset();
  shared_.reset();
}

std::string NetHost::node_id_hex() const { return public_key_.to_hex(); }

json::Value NetHost::addr_value() const { return endpoint_->addr().to_json(); }

std::size_t NetHost::conn_count() const {
  std::lock_guard lock(shared_->conns_mu);
  return shared_->conns.size();
}

IoResult<DialResult> NetHost::dial(const EndpointAddr& addr) {
  auto hooks = copy_hooks(hooks_mu_, seed_proof_hooks_);
  json::Value own_addr = addr_value();
  return run_bounded<DialResult>(io_, op_bound_, [&](std::shared_ptr<Bounded<DialResult>> b) {
    return dial_task(endpoint_, shared_, addr, seed_source_, std::move(hooks), public_key_, std::move(own_addr),
                     std::move(b));
  });
}

DialResult NetHost::dial_loopback() {
  std::lock_guard lock(loopback_mu_);
  if (loopback_conn_) return {*loopback_conn_, node_id_hex()};
  const std::uint64_t id = shared_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard conns(shared_->conns_mu);
    // This node itself: nothing to prove.
    shared_->conns.emplace(id, ConnEntry{node_id_hex(), nullptr, {}, true, false, nullptr});
  }
  loopback_conn_ = id;
  return {id, node_id_hex()};
}

std::optional<std::string> NetHost::remote_id_hex(std::uint64_t conn_id) const {
  std::lock_guard lock(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Value NetHost::remote_addr_value(std::uint64_t conn_id) const {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return nullptr;
    conn = it->second.connection;
  }
  if (!conn) return nullptr;
  auto addr = conn->remote_addr();
  if (addr.addrs.empty()) return nullptr;
  return addr.to_json();
}

void NetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lock(ops_mu_);
  dial_ops_[op_id] = conn_id;
}

std::optional<std::uint64_t> NetHost::dialed_conn_for_op(std::uint64_t op_id) const {
  std::lock_guard lock(ops_mu_);
  auto it = dial_ops_.find(op_id);
  if (it == dial_ops_.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lock(ops_mu_);
  stream_open_ops_[op_id] = stream_id;
}

std::optional<std::uint64_t> NetHost::opened_stream_for_op(std::uint64_t op_id) const {
  std::lock_guard lock(ops_mu_);
  auto it = stream_open_ops_.find(op_id);
  if (it == stream_open_ops_.end()) return std::nullopt;
  return it->second;
}

IoResult<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  std::shared_ptr<Connection> conn;
  Peer peer;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return std::unexpected(not_found(fmt::format("no such conn {}", conn_id)));
    conn = it->second.connection;
    peer = Peer{it->second.remote_id_hex, it->second.proved, it->second.stranger, it->second.life};
  }
  if (!conn) {
    // Loopback: a pipe pair, the peer end registered first so it takes the lower id.
    auto [far, near] = make_pipe_pair();
    register_stream(shared_, conn_id, peer, far.out, far.in, false);
    return register_stream(shared_, conn_id, peer, near.out, near.in, true);
  }
  return run_bounded<std::uint64_t>(io_, op_bound_, [&](std::shared_ptr<Bounded<std::uint64_t>> b) {
    return open_task(shared_, conn, conn_id, peer, std::move(b));
  });
}

IoResult<void> NetHost::send_stream(std::uint64_t stream_id, quic::Bytes data, bool finish) {
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
    entry = it->second;
  }
  if (auto now = send_now(shared_, *entry, data, finish)) return std::move(*now);
  return run_bounded<void>(io_, op_bound_, [&](std::shared_ptr<Bounded<void>> b) {
    return send_task(shared_, entry, std::move(data), finish, std::move(b));
  });
}

std::vector<proto::NetStreamInfo> NetHost::streams() const {
  std::lock_guard lock(shared_->streams_mu);
  std::vector<proto::NetStreamInfo> out;
  out.reserve(shared_->streams.size());
  for (const auto& [id, e] : shared_->streams) {
    out.push_back(proto::NetStreamInfo{
        .stream_id = id,
        .conn_id = e->conn_id,
        .remote_id_hex = e->remote_id_hex,
        .next_seq = e->log->next_seq(),
        .finished = e->log->finished(),
        .initiated_locally = e->initiated_locally,
        .peer_proved = e->peer_proved,
    });
  }
  return out;
}

IoResult<void> NetHost::subscribe_stream(std::uint64_t stream_id, const std::shared_ptr<proto::ConnectionWriter>& writer,
                                         std::uint64_t from_seq) {
  std::shared_ptr<StreamLog> log;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
    log = it->second->log;
  }
  log->subscribe(writer, from_seq);
  return {};
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const std::shared_ptr<proto::ConnectionWriter>& writer) {
  std::shared_ptr<StreamLog> log;
  {
    std::lock_guard lock(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return;
    log = it->second->log;
  }
  log->unsubscribe(writer);
}

void NetHost::subscribe_presence(const std::shared_ptr<proto::ConnectionWriter>& writer, std::uint64_t from_seq) {
  shared_->presence->subscribe(writer, from_seq);
}

void NetHost::unsubscribe_presence(const std::shared_ptr<proto::ConnectionWriter>& writer) {
  shared_->presence->unsubscribe(writer);
}

std::vector<proto::NetPresenceEvent> NetHost::presence_events() const { return shared_->presence->events(); }

std::uint64_t NetHost::unsubscribed_bytes() const { return shared_->unsubscribed->total(); }

std::size_t NetHost::active_deliverers() const { return shared_->registry->active(); }

std::expected<std::string, proto::PairJoinFailure> NetHost::pair_join(std::string subnet, std::string code,
                                                                      std::optional<EndpointAddr> responder) {
  using proto::PairJoinFailure;
  if (!pairing_)
    return std::unexpected(PairJoinFailure{PairJoinFailure::Other{"pairing needs a home directory: none resolves"}});
  const auto shut_down = [] {
    return std::unexpected(PairJoinFailure{PairJoinFailure::Other{"the network host shut down during the join"}});
  };
  std::unique_lock start(join_start_mu_);
  if (joins_refused_) return shut_down();
  auto done = asio::co_spawn(io_,
                             pairing::pairhost::pair_join(endpoint_, public_key_, std::move(subnet), std::move(code),
                                                          std::move(responder), *pairing_),
                             asio::use_future);
  start.unlock();
  // Nothing of this host is touched after the wait: a host dropped meanwhile abandons the join,
  // whose promise then breaks.
  try {
    return done.get();
  } catch (...) {
    return shut_down();
  }
}

}  // namespace kiv::net
