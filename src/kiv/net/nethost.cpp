#include "kiv/net/nethost.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <set>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/net/asyncsync.hpp"
#include "kiv/net/eventlog.hpp"
#include "kiv/net/pipe.hpp"
#include "kiv/net/seedproofx.hpp"

namespace kiv::net {

namespace {

constexpr std::string_view kWorkerName = "kiv-broker-net";
constexpr std::size_t kWorkers = 2;

IoError other(std::string text) { return IoError{platform::IoErrorKind::Other, std::move(text)}; }
IoError not_found(std::string text) { return IoError{platform::IoErrorKind::NotFound, std::move(text)}; }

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

struct ConnEntry {
  std::string remote_id_hex;
  std::shared_ptr<Connection> connection;  // null for the loopback pseudo connection
  SubnetSet proven_subnets;
  // Passed the seed proof (a member, even with no current subnet), or is the loopback
  // connection. Without a seed source a peer is only who its handshake key says.
  bool proved = false;
};

// The send half of a stream: a QUIC stream or the write side of a pipe end, behind an async
// mutex so that concurrent sends never interleave their bytes.
struct SendHalf {
  std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> target;
  AsyncMutex mu;
};

struct StreamEntry {
  std::string remote_id_hex;
  std::shared_ptr<StreamLog> log;
  std::uint64_t conn_id = 0;
  SendHalf send;
  bool initiated_locally = false;
  bool peer_proved = false;  // its connection's `proved`
  // Loopback only: the pipe its read pump takes from (the other end's send half). Kept here so
  // that shutdown can reach it after the other end has been released.
  std::shared_ptr<PipeBuffer> recv_pipe;
};

using RecvHalf = std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>>;

struct NetShared {
  asio::any_io_executor ex;
  std::shared_ptr<DeliveryRegistry> registry = std::make_shared<DeliveryRegistry>();
  std::shared_ptr<PresenceLog> presence;

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  // Guarded by streams_mu: finished streams still in the table, oldest first.
  std::deque<std::uint64_t> finished_order;
  // Guarded by streams_mu: every entry ever made, so shutdown can free waits on released ones.
  std::vector<std::weak_ptr<StreamEntry>> all_entries;
  std::uint64_t stream_log_capacity = kLogCapacity;

  std::atomic<bool> closing{false};
};

namespace {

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
// or the bound passes.
template <class T, class Make>
IoResult<T> run_bounded(asio::io_context& io, std::chrono::milliseconds bound, Make make) {
  auto b = std::make_shared<Bounded<T>>();
  auto fut = b->future();
  // The timer lives on a strand: its wait and its cancel come from different workers.
  auto strand = asio::make_strand(io);
  auto timer = std::make_shared<asio::steady_timer>(strand, bound);
  timer->async_wait([b, bound](const std::error_code& ec) {
    if (!ec) b->expire(bound);
  });
  asio::co_spawn(io, make(b), [b, timer, strand](std::exception_ptr e, IoResult<T> r) {
    if (e) r = std::unexpected(other("network task failed"));
    b->complete(std::move(r));
    asio::post(strand, [timer] { timer->cancel(); });
  });
  return fut.get();
}

// ---- tasks ------------------------------------------------------------------------------------------

// Who a stream's connection is: its proven remote id and whether it proved its peer.
struct Peer {
  std::string remote_id_hex;
  bool proved = false;
};

std::uint64_t register_stream(const std::shared_ptr<NetShared>& sh, std::uint64_t conn_id, Peer peer,
                              std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> send, RecvHalf recv,
                              bool initiated_locally);

asio::awaitable<void> read_pump(RecvHalf recv, std::shared_ptr<StreamLog> log, asio::any_io_executor ex) {
  for (;;) {
    // Back-pressure: while the subscriber is a whole log behind, read nothing more, so the log
    // never forgets what its subscriber has not had; the peer waits on flow control.
    while (!log->has_room()) {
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

asio::awaitable<void> close_watch(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                  std::uint64_t conn_id, std::string remote_id_hex) {
  (void)co_await conn->async_closed(asio::use_awaitable);
  {
    std::lock_guard lock(sh->conns_mu);
    sh->conns.erase(conn_id);
  }
  sh->presence->push(proto::kPresenceDisconnected, conn_id, remote_id_hex);
}

// `proven` is none for a connection that skipped the seed proof (no seed source).
DialResult register_connection(const std::shared_ptr<NetShared>& sh, std::shared_ptr<Connection> conn,
                               std::optional<SubnetSet> proven) {
  std::string hex = conn->remote_id_hex();
  const bool proved = proven.has_value();
  const std::uint64_t id = sh->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(sh->conns_mu);
    sh->conns.emplace(id, ConnEntry{hex, conn, std::move(proven).value_or(SubnetSet{}), proved});
  }
  sh->presence->push(proto::kPresenceConnected, id, hex);
  asio::co_spawn(sh->ex, close_watch(sh, conn, id, hex), kIgnoreResult);
  asio::co_spawn(sh->ex, stream_accept_loop(sh, conn, id, Peer{hex, proved}), kIgnoreResult);
  return {id, std::move(hex)};
}

// Takes a finished stream out of the table. Its sending side ends with it, as a released QUIC
// stream is finished: the other end of a loopback pair would otherwise wait for bytes that
// nobody can send any more, and never see its stream end. Expects streams_mu held.
void erase_stream_locked(NetShared& sh, std::uint64_t stream_id) {
  auto it = sh.streams.find(stream_id);
  if (it == sh.streams.end()) return;
  if (auto* p = std::get_if<std::shared_ptr<PipeBuffer>>(&it->second->send.target)) (*p)->shutdown_write();
  sh.streams.erase(it);
}

// Releases finished streams beyond the retention bound, oldest first. Expects streams_mu held.
void trim_finished_locked(NetShared& sh) {
  while (sh.finished_order.size() > kMaxRetainedFinishedStreams) {
    erase_stream_locked(sh, sh.finished_order.front());
    sh.finished_order.pop_front();
  }
}

void release_stream(const std::weak_ptr<NetShared>& weak, std::uint64_t stream_id) {
  auto sh = weak.lock();
  if (!sh) return;
  std::lock_guard lock(sh->streams_mu);
  erase_stream_locked(*sh, stream_id);
  std::erase(sh->finished_order, stream_id);
}

asio::awaitable<void> pump_then_retire(RecvHalf recv, std::shared_ptr<StreamLog> log, std::weak_ptr<NetShared> weak) {
  auto ex = co_await asio::this_coro::executor;
  co_await read_pump(std::move(recv), log, ex);
  if (!log->finished()) co_return;  // shutdown
  auto sh = weak.lock();
  if (!sh) co_return;
  std::lock_guard lock(sh->streams_mu);
  if (!sh->streams.contains(log->stream_id())) co_return;  // its end was read already
  sh->finished_order.push_back(log->stream_id());
  trim_finished_locked(*sh);
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& sh, std::uint64_t conn_id, Peer peer,
                              std::variant<std::shared_ptr<Stream>, std::shared_ptr<PipeBuffer>> send, RecvHalf recv,
                              bool initiated_locally) {
  const std::uint64_t id = sh->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto log = std::make_shared<StreamLog>(id, sh->stream_log_capacity, sh->registry);
  // A finished stream whose end its subscriber has read is released: nobody needs its data
  // again, and a peer opening streams without end must not grow the table without bound.
  log->on_end_read = [weak = std::weak_ptr<NetShared>(sh)](std::uint64_t sid) {
    release_stream(weak, sid);
  };
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = std::move(peer.remote_id_hex);
  entry->peer_proved = peer.proved;
  entry->log = log;
  entry->conn_id = conn_id;
  entry->send.target = std::move(send);
  entry->initiated_locally = initiated_locally;
  if (auto* p = std::get_if<std::shared_ptr<PipeBuffer>>(&recv)) entry->recv_pipe = *p;
  {
    std::lock_guard lock(sh->streams_mu);
    sh->streams.emplace(id, entry);
    std::erase_if(sh->all_entries, [](const auto& w) { return w.expired(); });
    sh->all_entries.push_back(entry);
  }
  asio::co_spawn(sh->ex, pump_then_retire(std::move(recv), log, sh), kIgnoreResult);
  return id;
}

std::optional<SeedProofHooks> copy_hooks(std::mutex& mu, const std::optional<SeedProofHooks>& hooks) {
  std::lock_guard lock(mu);
  return hooks;
}

asio::awaitable<void> handle_incoming(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                      std::shared_ptr<SeedSource> seeds, std::optional<SeedProofHooks> hooks,
                                      store::NodePublicKey own_key, json::Value own_addr) {
  if (conn->alpn() == kPairAlpn) {
    // The pairing responder serves these; until it exists the connection is simply let go.
    co_return;
  }
  std::optional<SubnetSet> proven;
  if (seeds) {
    auto seed_list = seeds->current_seeds();
    auto outcome = co_await seedproofx::run(conn, own_key, seedproof::SeedProofRole::Acceptor, std::move(seed_list),
                                            std::move(hooks), std::move(own_addr));
    if (!outcome.member) co_return;  // dropped silently
    proven = std::move(outcome.current);
  }
  if (sh->closing.load()) co_return;
  register_connection(sh, std::move(conn), std::move(proven));
}

struct AcceptContext {
  std::shared_ptr<NetShared> sh;
  std::shared_ptr<SeedSource> seeds;
  std::mutex* hooks_mu;
  const std::optional<SeedProofHooks>* hooks;
  store::NodePublicKey own_key;
};

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> ep, AcceptContext ctx) {
  std::weak_ptr<Endpoint> weak = ep;
  ep.reset();  // a parked accept holds the endpoint itself; the loop keeps no extra handle
  for (;;) {
    auto e = weak.lock();
    if (!e) co_return;
    auto conn = co_await e->async_accept(asio::use_awaitable);
    if (!conn) co_return;
    json::Value own_addr = e->addr().to_json();
    e.reset();
    // hooks_mu and hooks live in the NetHost, which joins this task's workers before it goes.
    asio::co_spawn(ctx.sh->ex,
                   handle_incoming(ctx.sh, std::move(conn), ctx.seeds, copy_hooks(*ctx.hooks_mu, *ctx.hooks),
                                   ctx.own_key, std::move(own_addr)),
                   kIgnoreResult);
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
    auto seed_list = seeds->current_seeds();
    auto outcome = co_await seedproofx::run(conn, own_key, seedproof::SeedProofRole::Dialer, std::move(seed_list),
                                            std::move(hooks), std::move(own_addr));
    if (!outcome.member) co_return std::unexpected(other(std::string(kNotMemberText)));
    proven = std::move(outcome.current);
  }
  if (!b->commit()) co_return std::unexpected(other("abandoned"));
  co_return register_connection(sh, std::move(conn), std::move(proven));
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

asio::awaitable<IoResult<void>> send_task(std::shared_ptr<StreamEntry> entry, quic::Bytes data, bool finish,
                                          std::shared_ptr<Bounded<void>> b) {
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
  if (auto* s = std::get_if<std::shared_ptr<Stream>>(&entry->send.target)) {
    if (!data.empty()) {
      auto w = co_await (*s)->async_write(std::move(data), asio::use_awaitable);
      if (!w) result = std::unexpected(other(w.error().text));
    }
    if (result && finish && !b->expired()) {
      auto f = co_await (*s)->async_finish(asio::use_awaitable);
      if (!f) result = std::unexpected(other(f.error().text));
    }
  } else {
    auto& pipe = std::get<std::shared_ptr<PipeBuffer>>(entry->send.target);
    if (!data.empty()) {
      auto w = co_await pipe->async_write(ex, std::move(data), asio::use_awaitable);
      if (!w) result = std::unexpected(IoError{platform::IoErrorKind::BrokenPipe, w.error().text});
    }
    if (result && finish && !b->expired()) pipe->shutdown_write();
  }
  lock->release();
  co_return result;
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
  auto ep = Endpoint::bind(host->io_, ec);
  if (!ep) return std::unexpected(other(ep.error().message()));  // the destructor stops the runtime
  host->endpoint_ = *ep;

  auto sh = std::make_shared<NetShared>();
  sh->ex = host->io_.get_executor();
  sh->presence = std::make_shared<PresenceLog>(kLogCapacity, sh->registry);
  host->shared_ = sh;

  asio::co_spawn(host->io_,
                 accept_loop(host->endpoint_, AcceptContext{sh, host->seed_source_, &host->hooks_mu_,
                                                            &host->seed_proof_hooks_, host->public_key_}),
                 kIgnoreResult);
  return host;
}

NetHost::~NetHost() {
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
    shared_->conns.emplace(id, ConnEntry{node_id_hex(), nullptr, {}, true});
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
    peer = Peer{it->second.remote_id_hex, it->second.proved};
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
  return run_bounded<void>(io_, op_bound_, [&](std::shared_ptr<Bounded<void>> b) {
    return send_task(entry, std::move(data), finish, std::move(b));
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

}  // namespace kiv::net
