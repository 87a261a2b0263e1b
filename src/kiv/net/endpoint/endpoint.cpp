// The endpoint's handles: Endpoint (bind, accept, close), Connection and Stream, each a thin
// face over the state endpoint_internal.hpp describes; and the bookkeeping of connections.

#include "kiv/net/endpoint/endpoint_internal.hpp"

#include "kiv/net/endpoint/address_book.hpp"
#include "kiv/net/endpoint/discovery.hpp"

namespace kiv::net {

std::string EndpointError::message() const {
  return kind_ == Kind::Bind ? fmt::format("endpoint bind failed: {}", cause_) : fmt::format("connect failed: {}", cause_);
}

// The two fields are filled by position, keep_alive first and idle_timeout second, and both are
// nanoseconds, so swapping them would still compile. With 15 s against 60 s a quiet connection has
// about three chances to send a keep-alive before the idle limit, so one lost packet does not end
// it.
TransportConfig transport_config() {
  using namespace std::chrono_literals;
  return TransportConfig{15s, 60s};
}

namespace {
std::atomic<bool> g_clock_correction{true};
}  // namespace

// Relaxed: the switch orders nothing else.
void set_clock_correction_enabled(bool enabled) { g_clock_correction.store(enabled, std::memory_order_relaxed); }
bool clock_correction_enabled() { return g_clock_correction.load(std::memory_order_relaxed); }

// Runs with the state lock held, like everything that touches these tables. What it enters here
// (ids, list, count, address) destroy() takes out again, so a table added to one needs its
// counterpart in the other.
void Endpoint::Internal::add_conn(Endpoint& ep, const CorePtr& core) {
  for (const auto& cid : core->q->local_cids()) {
    // The core keeps its own copy of each id, because destroy() needs the very keys it was indexed
    // under.
    core->cids.emplace_back(cid);
    ep.by_cid_.insert_or_assign(core->cids.back(), core);
  }
  ep.conns_.push_back(core);
  ep.conn_count_.fetch_add(1, std::memory_order_relaxed);
  set_remote(ep, core, core->q->remote_addr());
}

// The old index entry has to go before remote_addr changes, since unindex_remote finds it under
// the stored address; the other way round it would stay behind under the old one. An empty address
// is stored but not indexed. The core's lock covers only the store, for Connection::remote_addrs()
// on other threads.
void Endpoint::Internal::set_remote(Endpoint& ep, const CorePtr& core, const SocketAddr& to) {
  unindex_remote(ep, *core);
  if (!to.empty()) ep.by_remote_.emplace(to, core);
  std::lock_guard lock(core->mu);
  core->remote_addr = to;
}

void Endpoint::Internal::unindex_remote(Endpoint& ep, ConnCore& core) {
  // Only the strand writes remote_addr, so it may read it without the lock.
  auto [it, end] = ep.by_remote_.equal_range(core.remote_addr);
  // Several connections can share one peer address, so the entry is picked by the core it points
  // to and not by the key alone. A core that was never indexed matches nothing and leaves the
  // table as it was.
  for (; it != end; ++it) {
    if (it->second.get() == &core) {
      ep.by_remote_.erase(it);
      return;
    }
  }
}

// Takes the connection out of every table once; `dead` turns a second call into a no-op, which
// also keeps conn_count_ from being lowered twice. `core` must be the caller's own pointer and not
// a reference into conns_ or an index, because those entries are erased while it is still in use.
// Callers that loop over conns_ therefore loop over a copy.
void Endpoint::Internal::destroy(Endpoint& ep, const CorePtr& core) {
  if (core->dead) return;
  core->dead = true;
  leave_half_open(ep, *core);
  leave_waiting(ep, *core);
  for (auto& cid : core->cids) {
    auto it = ep.by_cid_.find(cid);
    // insert_or_assign in add_conn lets a later connection take over an id, so an entry is erased
    // only while it still points to this core.
    if (it != ep.by_cid_.end() && it->second == core) ep.by_cid_.erase(it);
  }
  core->cids.clear();
  core->timer.cancel();
  unindex_remote(ep, *core);
  std::erase(ep.conns_, core);
  ep.conn_count_.fetch_sub(1, std::memory_order_relaxed);
  // `handed` is set by make_handle and stays set after the handle is gone, so only a connection
  // that never got a handle is reported here.
  if (!core->handed) report_unfinished_gone(ep);
}

// Many connections ending together cost one callback: the first sets the flag and posts, the rest
// see it set and return. If three end before the post runs, the callback runs once.
void Endpoint::Internal::report_unfinished_gone(Endpoint& ep) {
  if (!ep.on_unfinished_gone_ || ep.unfinished_gone_posted_.exchange(true)) return;
  // Posted to the io_context, not the strand, so the callback runs without the state lock. The
  // weak pointer keeps a waiting post from prolonging the endpoint's life.
  asio::post(ep.io_, [w = ep.weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    // Cleared before the callback, not after: a connection that ends while the callback is running
    // then posts another run, instead of being missed.
    self->unfinished_gone_posted_ = false;
    self->on_unfinished_gone_();
  });
}

// The handle owns the core while the core refers back only weakly; a strong reference would be a
// cycle, and ~Connection, which closes the connection, would never run. Plain new is used because
// the constructor is private and out of make_shared's reach.
std::shared_ptr<Connection> Endpoint::Internal::make_handle(Endpoint& ep, const CorePtr& core) {
  std::shared_ptr<Connection> h(new Connection(ep.shared_from_this(), core));
  core->handle = h;
  core->handed = true;
  return h;
}

// Null when the last Connection handle has gone or the stream has no entry. The handle shares the
// entry's gate, which is how try_write can work from any thread without looking into
// core->streams.
std::shared_ptr<Stream> Endpoint::Internal::make_stream(const CorePtr& core, std::int64_t sid) {
  auto conn = core->handle.lock();
  if (!conn) return nullptr;
  auto it = core->streams.find(sid);
  if (it == core->streams.end()) return nullptr;
  return std::shared_ptr<Stream>(new Stream(std::move(conn), sid, it->second.gate));
}

std::string Endpoint::Internal::close_text(const CorePtr& core) {
  std::lock_guard lock(core->mu);
  return core->close ? core->close->text() : std::string("connection closed");
}

// Destroys the parked completions without running them. A handler may own, say through a
// coroutine's frame, the very handle that keeps this endpoint alive; dropping it breaks that
// cycle.
void Endpoint::Internal::drop_parked(Endpoint& ep) {
  ep.accept_waiters_.clear();
  ep.lookups_.clear();
  for (const auto& core : ep.conns_) {
    core->connect_done = nullptr;
    core->accept_waiters.clear();
    core->open_waiters.clear();
    core->closed_waiters.clear();
    for (auto& [sid, sc] : core->streams) {
      sc.read.reset();
      sc.writes.clear();
      sc.closed = nullptr;
    }
  }
}

namespace {

// The endpoints bound on one io_context. Its shutdown (when it is destroyed, after its threads
// have ended) drops what they still park, as asio drops its own pending operations then.
class EndpointRegistry final : public asio::execution_context::service {
 public:
  // The key asio finds a service by: use_service creates one registry per io_context on first use
  // and returns the same one afterwards.
  static inline asio::execution_context::id id;
  explicit EndpointRegistry(asio::execution_context& ctx) : service(ctx) {}

  // The registry holds endpoints weakly, so it never keeps one alive. Expired entries are swept
  // out at each add, which keeps the list from growing as endpoints come and go.
  void add(const std::shared_ptr<Endpoint>& ep) {
    std::lock_guard lock(mu_);
    std::erase_if(eps_, [](const auto& w) { return w.expired(); });
    eps_.push_back(ep);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Endpoint>> eps;
    {
      std::lock_guard lock(mu_);
      // The list is taken out under the lock and worked through after it is released, so
      // destructors of dropped handlers do not run with mu_ held.
      eps.swap(eps_);
    }
    for (const auto& w : eps) {
      // Held while it is cleared: a dropped completion may hold its last other reference.
      if (auto ep = w.lock()) Endpoint::Internal::drop_parked(*ep);
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Endpoint>> eps_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(asio::io_context& io, std::shared_ptr<quic::Identity> identity, quic::Settings settings)
    : io_(io), strand_(asio::make_strand(io)), identity_(std::move(identity)), settings_(settings) {}

std::expected<std::shared_ptr<Endpoint>, EndpointError> Endpoint::bind(asio::io_context& io,
                                                                       const EndpointConfig& cfg) {
  auto identity = quic::Identity::create(cfg.secret_key, cfg.alpns);
  if (!identity) return std::unexpected(EndpointError::bind(identity.error()));
  return bind(io, cfg, std::move(*identity));
}

// Fills in the limits, opens the sockets, starts reading and only then enters the endpoint in the
// address book, so a local dialer cannot find it before it can receive. An error return drops
// `ep`, and with it the sockets opened so far.
std::expected<std::shared_ptr<Endpoint>, EndpointError> Endpoint::bind(asio::io_context& io, const EndpointConfig& cfg,
                                                                       std::shared_ptr<quic::Identity> identity) {
  quic::Settings settings;
  // TransportConfig holds nanoseconds, so count() needs no scaling: 15 s becomes 15,000,000,000.
  // The durations must not be negative, as the cast to unsigned would turn one into a huge
  // time-out.
  settings.keep_alive_ns = static_cast<std::uint64_t>(cfg.transport.keep_alive.count());
  settings.idle_timeout_ns = static_cast<std::uint64_t>(cfg.transport.idle_timeout.count());
  settings.restrain_accepted = cfg.restrain_accepted;
  std::shared_ptr<Endpoint> ep(new Endpoint(io, std::move(identity), settings));
  ep->max_unaccepted_ = cfg.max_unaccepted;
  // The configuration is in milliseconds, so the conversion matters: the default 200 ms becomes
  // 200,000,000 ns, where a bare count() would give 200.
  ep->silent_floor_ = static_cast<quic::Timestamp>(std::chrono::nanoseconds(cfg.silent_floor).count());
  ep->standing_ = cfg.standing;
  const auto& work = cfg.stranger_work;
  // The fields are rate, burst and tokens; passing the burst twice starts the bucket full. With
  // the defaults 512 handshakes may start at once, and after that one token returns every 0.5 ms.
  ep->handshake_budget_ = detail::Bucket{work.handshakes_per_second, work.handshake_burst, work.handshake_burst};
  // The lower bound keeps the bucket refilling even if the share is configured as zero, and the
  // upper one keeps it from granting more than a second of work per second. Tokens are nanoseconds
  // here: the default 0.4 refills 400,000,000 of them each second.
  const double share = std::clamp(work.handshake_share, 0.01, 1.0);
  ep->handshake_time_ = detail::Bucket{share * 1e9, share * kHandshakeTimeBurstNs, share * kHandshakeTimeBurstNs};
  ep->stream_budget_ = detail::Bucket{work.streams_per_second, work.stream_burst, work.stream_burst};
  ep->reset_budget_ = detail::Bucket{kResetsPerSecond, kResetBurst, kResetBurst};
  ep->refuse_code_ = cfg.refuse_code;
  ep->refuse_reason_ = cfg.refuse_reason;
  ep->on_unfinished_gone_ = cfg.on_unfinished_gone;

  // Relays and hole punching are not offered: cfg.relay changes nothing, and no port mapping is
  // ever requested. cfg.discovery_off governs the broadcast lookup (discovery.hpp).
  std::vector<SocketAddr> binds;
  // Port 0 lets the system choose, separately for each socket, so the IPv4 and IPv6 ports can
  // differ. cfg.port is read for FixedPort only, and an unknown mode value is treated as AnyPort.
  switch (cfg.bind_mode) {
    case BindMode::LoopbackOnly:
      binds = {SocketAddr::v4_loopback(0), SocketAddr::v6_loopback(0)};
      break;
    case BindMode::FixedPort:
      binds = {SocketAddr::v4_any(cfg.port), SocketAddr::v6_any(cfg.port)};
      break;
    case BindMode::AnyPort:
    default:
      binds = {SocketAddr::v4_any(0), SocketAddr::v6_any(0)};
      break;
  }
  for (const auto& at : binds) {
    bool skipped = false;
    // A host without IPv6 still gets its IPv4 socket; a taken IPv6 port still fails the bind.
    auto s = Internal::open_socket(io, at, at.family() == AF_INET6, skipped);
    if (!s) return std::unexpected(EndpointError::bind(s.error()));
    // A connection refers to its socket by its index in this vector (core->sock), so entries must
    // not be moved or removed while connections exist.
    if (!skipped) ep->sockets_.push_back(std::move(*s));
  }
  if (ep->sockets_.empty()) return std::unexpected(EndpointError::bind("no socket could be bound"));
  for (std::size_t i = 0; i < ep->sockets_.size(); ++i) Internal::start_read(*ep, i);
  asio::use_service<EndpointRegistry>(io).add(ep);
  // Has to follow the binding of the sockets, since local_addrs() reports what they were bound to.
  // The endpoint is entered under the same pointer that close() and the destructor pass to
  // leave().
  address_book::enter(ep.get(), ep->node_id(), address_book::local_reach(ep->local_addrs()));
  ep->loopback_only_ = cfg.bind_mode == BindMode::LoopbackOnly;
  ep->discovery_ = !cfg.discovery_off;
  if (ep->discovery_) {
    ep->responder_ = discovery::Responder::open(io, ep->node_id(), ep->loopback_only_, ep->local_addrs());
  }
  return ep;
}

Endpoint::~Endpoint() {
  // Runs where the last handle went, and no strand handler of ours is running then (each holds a
  // strong reference while it runs), so the state can be torn down from here.
  address_book::leave(this);
  if (responder_) responder_->stop();
  // The table is emptied before the first cancel, so nothing a cancelled lookup sets off can
  // disturb this loop; the loops over accept_waiters_ and established_ do the same.
  for (auto& [n, q] : std::exchange(lookups_, {})) q->cancel("endpoint is closed");
  closed_ = true;
  auto conns = conns_;
  for (auto& core : conns) {
    // Depends on the order of the State values: those before Closing have not sent a close yet.
    // The close packet is written right here, because no later handler will run for this endpoint
    // to flush it.
    if (core->q->state() < quic::Conn::State::Closing) {
      core->q->close(0, {}, quic::now_ns());
      Internal::Sink sink(*this, *sockets_[core->sock], nullptr);
      core->q->write(quic::now_ns(), sink, tx_scratch_);
    }
    // close_reported keeps operations that were already failed from being failed again.
    if (!core->close_reported) Internal::report_close(*this, core);
    core->dead = true;
    core->timer.cancel();
  }
  for (auto& d : std::exchange(accept_waiters_, {})) d(nullptr);
}

EndpointAddr Endpoint::addr() const { return EndpointAddr{node_id(), address_book::advertised(local_addrs())}; }

// close() shuts the sockets but leaves their entries, so the bound addresses are still listed
// afterwards.
std::vector<SocketAddr> Endpoint::local_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& s : sockets_) out.push_back(s->local);
  return out;
}

// The pattern of the public operations below: `self` keeps the object alive until the handler
// runs, locked() adds the state lock, and dispatch may run the handler at once when the caller is
// already on the strand. The arguments are moved in because the caller's are gone by then.
void Endpoint::connect_impl(EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
  asio::dispatch(strand_, Endpoint::Internal::locked(*this, [self = shared_from_this(), to = std::move(to),
                                                             alpn = std::move(alpn), done = std::move(done)]() mutable {
                   Internal::connect(*self, std::move(to), std::move(alpn), std::move(done));
                 }));
}

void Endpoint::accept_impl(detail::Completion<std::shared_ptr<Connection>> done) {
  asio::dispatch(strand_,
                 Endpoint::Internal::locked(*this, [self = shared_from_this(), done = std::move(done)]() mutable {
                   // Always queued first, even if a connection is already waiting, so accepts are
                   // served in the order they came.
                   self->accept_waiters_.push_back(std::move(done));
                   Internal::serve_accepts(*self);
                 }));
}

// Skips the strand and takes the state lock on the calling thread, so it waits while a handler
// runs. The lock is recursive, so a call from inside a handler does not deadlock.
std::shared_ptr<Connection> Endpoint::try_accept() {
  std::lock_guard lock(*state_mu_);
  if (closed_) return nullptr;
  return Internal::take_waiting(*this);
}

void Endpoint::inject_datagram(std::vector<std::uint8_t> pkt, SocketAddr from) {
  asio::dispatch(strand_, Endpoint::Internal::locked(
                              *this, [self = shared_from_this(), pkt = std::move(pkt), from = std::move(from)] {
                                // The packet is attributed to socket 0, so there has to be one,
                                // and an empty source gives no address to answer.
                                if (self->sockets_.empty() || from.empty()) return;
                                auto core = Internal::route(*self, 0, from, pkt, quic::now_ns());
                                if (core) {
                                  Internal::handle_events(*self, core);
                                  Internal::schedule_flush(*self, core);
                                }
                              }));
}

// Leaving the address book and stopping the responder happen on the calling thread, so others stop
// finding the endpoint before the strand gets to the rest.
void Endpoint::close() {
  address_book::leave(this);
  if (responder_) responder_->stop();
  asio::dispatch(strand_, Endpoint::Internal::locked(*this, [self = shared_from_this()] {
    // Set before anything is failed, so that whatever runs as a consequence already sees the
    // endpoint as closed.
    self->closed_ = true;
    for (auto& [n, q] : std::exchange(self->lookups_, {})) q->cancel("endpoint is closed");
    // A copy, because closing a connection can take it out of conns_ in the middle of the loop.
    auto conns = self->conns_;
    for (auto& core : conns) Internal::close_conn(*self, core, 0, {});
    for (const auto& w : std::exchange(self->established_, {})) {
      if (auto c = w.lock()) c->waiting = false;
    }
    // Comes after established_ has been emptied: with closed_ set and no connection waiting, the
    // parked accepts complete with null.
    Internal::serve_accepts(*self);
    // The connections' close packets are sent and every operation has been failed: nothing
    // needs the sockets any more, and their addresses are free once the owner's stop returns,
    // however long its handles are held.
    for (auto& s : self->sockets_) {
      std::error_code ec;
      // The overload with an error code does not throw, so one socket failing to close cannot keep
      // the others open.
      s->sock.close(ec);
      s->backlog.clear();
      s->blocked.clear();
    }
  }));
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Endpoint> ep, std::shared_ptr<detail::ConnCore> core)
    : ep_(std::move(ep)), core_(std::move(core)) {}

// Captures the endpoint and the core, never `this`, which is gone when the handler runs. It is
// posted, not dispatched, so dropping a handle inside a handler or under a caller's lock does not
// close the connection in the middle of that code.
Connection::~Connection() {
  asio::post(ep_->strand_, Endpoint::Internal::locked(
                               *ep_, [ep = ep_, core = core_] { Endpoint::Internal::close_conn(*ep, core, 0, {}); }));
}

// This and remote_id() return references into the core without locking, so both values must be
// settled before a handle exists and stay unchanged after.
const std::string& Connection::alpn() const { return core_->alpn; }
const NodeId& Connection::remote_id() const { return core_->remote; }

std::vector<SocketAddr> Connection::remote_addrs() const {
  std::lock_guard lock(core_->mu);
  if (core_->remote_addr.empty()) return {};
  return {core_->remote_addr};
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(core_->mu);
  return core_->close;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::dispatch(ep_->strand_,
                 Endpoint::Internal::locked(*ep_, [ep = ep_, core = core_, code, reason = std::string(reason)] {
                   Endpoint::Internal::close_conn(*ep, core, code, reason);
                 }));
}

void Connection::widen() { widen_impl(false); }
void Connection::widen_stranger() { widen_impl(true); }

void Connection::widen_impl(bool keep_budget) {
  asio::dispatch(ep_->strand_, Endpoint::Internal::locked(*ep_, [ep = ep_, core = core_, keep_budget] {
                   if (core->dead) return;
                   core->q->widen(keep_budget);
                   // The peer can use the new limits only once it has been told of them, hence the
                   // flush.
                   Endpoint::Internal::schedule_flush(*ep, core);
                 }));
}

// Swapping in null under the lock means that of two callers only one gets the place, and it then
// owns it.
std::shared_ptr<void> Connection::take_place() {
  std::lock_guard lock(core_->mu);
  return std::exchange(core_->place, nullptr);
}

// Set as the handshake completed, before any handle existed.
bool Connection::heard() const { return core_->heard && core_->heard->load(std::memory_order_relaxed); }

std::chrono::nanoseconds Connection::handshake_rtt() const { return std::chrono::nanoseconds(core_->handshake_rtt); }

void Connection::open_impl(std::chrono::milliseconds credit_wait, detail::Completion<StreamResult> done) {
  asio::dispatch(ep_->strand_, Endpoint::Internal::locked(*ep_, [self = shared_from_this(), credit_wait,
                                                                 done = std::move(done)]() mutable {
                   auto& core = self->core_;
                   // An open queued after the close was reported would have nobody left to fail
                   // it, so it is answered here.
                   if (core->close_reported) {
                     done(std::unexpected(QuicError{Endpoint::Internal::close_text(core)}));
                     return;
                   }
                   // Within a day, or not at all: a wait no caller means stays unbounded.
                   quic::Timestamp deadline = quic::kNever;
                   // The default wait is milliseconds::max(), which would overflow as nanoseconds;
                   // it skips the conversion and keeps kNever. A wait of 500 ms gives now +
                   // 500,000,000 ns, and a negative one counts as zero.
                   if (credit_wait < std::chrono::hours(24)) {
                     const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(credit_wait).count();
                     deadline = quic::now_ns() + static_cast<quic::Timestamp>(std::max<std::int64_t>(ns, 0));
                   }
                   core->open_waiters.push_back({std::move(done), deadline});
                   // Tried before deadlines are looked at, so an open with a zero wait still
                   // succeeds when credit is there. Only what is left in the queue goes on to
                   // expire_opens.
                   Endpoint::Internal::try_opens(core);
                   if (!core->open_waiters.empty()) Endpoint::Internal::expire_opens(*self->ep_, core);
                 }));
}

void Connection::accept_bi_impl(detail::Completion<StreamResult> done) {
  asio::dispatch(ep_->strand_,
                 Endpoint::Internal::locked(*ep_, [self = shared_from_this(), done = std::move(done)]() mutable {
                   auto& core = self->core_;
                   core->accept_waiters.push_back(std::move(done));
                   // Serving comes before the check for a close, so streams that had already
                   // arrived are still handed out; only the accepts left over fail.
                   Endpoint::Internal::serve_accept_bi(core);
                   if (core->close_reported) {
                     auto text = Endpoint::Internal::close_text(core);
                     for (auto& d : std::exchange(core->accept_waiters, {})) d(std::unexpected(QuicError{text}));
                   }
                 }));
}

void Connection::closed_impl(detail::Completion<CloseInfo> done) {
  asio::dispatch(ep_->strand_,
                 Endpoint::Internal::locked(*ep_, [self = shared_from_this(), done = std::move(done)]() mutable {
                   auto& core = self->core_;
                   // The waiters are completed when the close is reported, so one arriving later
                   // is answered from the stored close. That is copied under the core's lock and
                   // passed on after it is released.
                   if (core->close_reported) {
                     std::optional<CloseInfo> info;
                     {
                       std::lock_guard lock(core->mu);
                       info = core->close;
                     }
                     done(info.value_or(CloseInfo{}));
                     return;
                   }
                   core->closed_waiters.push_back(std::move(done));
                 }));
}

// ---------------------------------------------------------------------------------------------
// Stream

Stream::~Stream() {
  auto& ep = conn_->ep_;
  // Holding `conn` keeps the Connection alive until the stream has been released. If this was its
  // last user, ~Connection then posts the close behind this handler.
  asio::post(ep->strand_,
             Endpoint::Internal::locked(*ep, [ep, core = conn_->core_, conn = conn_, id = id_, gate = gate_] {
               {
                 // Another handle of the same stream can write no more either.
                 std::lock_guard lock(gate->mu);
                 // try_write checks only the gate, not core->streams, so this text is what makes
                 // later writes fail.
                 gate->error = "stream is gone";
               }
               core->q->stream_release(id);
               core->streams.erase(id);
               Endpoint::Internal::schedule_flush(*ep, core);
             }));
}

void Stream::read_impl(std::size_t n, bool exact, detail::Completion<ReadResult> done) {
  auto& ep = conn_->ep_;
  asio::dispatch(ep->strand_, Endpoint::Internal::locked(
                                  *ep, [self = shared_from_this(), n, exact, done = std::move(done)]() mutable {
                                    auto& core = self->conn_->core_;
                                    auto it = core->streams.find(self->id_);
                                    // Looked up when the handler runs, because another handle's
                                    // destructor may have erased the entry since the call.
                                    if (it == core->streams.end()) {
                                      done(std::unexpected(QuicError{"stream is gone"}));
                                      return;
                                    }
                                    // The second read is the one that fails; the pending one keeps
                                    // its slot and its bytes.
                                    if (it->second.read) {
                                      done(std::unexpected(QuicError{"a read is already pending on this stream"}));
                                      return;
                                    }
                                    // An empty result means end of stream, so a plain read of zero
                                    // bytes could not be told apart from it. An exact read of zero
                                    // bytes is let through.
                                    if (!exact && n == 0) {
                                      done(std::unexpected(QuicError{"a read needs room for at least one byte"}));
                                      return;
                                    }
                                    it->second.read = detail::ReadOp{n, exact, {}, std::move(done)};
                                    Endpoint::Internal::try_read(*self->conn_->ep_, core, self->id_);
                                  }));
}

// Returning nothing means not taken: `data` is untouched and the caller goes on to async_write.
// Success means queued on the gate, not sent.
std::optional<WriteResult> Stream::try_write(quic::Bytes& data) {
  bool post = false;
  {
    std::lock_guard lock(gate_->mu);
    if (gate_->async_writes > 0) return std::nullopt;
    if (data.empty()) return WriteResult{};
    if (gate_->error) return std::unexpected(QuicError{*gate_->error});
    // Tests what is already there, not the size of the new data, so a write that starts just below
    // the limit is taken whole and may pass it by its own length. A single large write therefore
    // never gets stuck.
    if (gate_->buffered + gate_->queued_bytes >= kSendBufferLimit) return std::nullopt;
    // Counted before the move, which leaves `data` without its size.
    gate_->queued_bytes += data.size();
    gate_->queued.push_back(std::move(data));
    // Only the writer that finds the flag clear arranges a drain; later writers add to the queue
    // and leave with that batch.
    post = !std::exchange(gate_->drain_posted, true);
  }
  // The gate's lock has been released by now. Handlers take it while holding the state lock, so
  // this thread keeps the same order: state first, gate second.
  if (post) {
    auto& ep = conn_->ep_;
    // No handler running: this thread hands the batch over and sends it itself.
    if (std::unique_lock lock(*ep->state_mu_, std::try_to_lock); lock.owns_lock()) {
      Endpoint::Internal::drain_gate(*ep, conn_->core_, id_);
    } else {
      // Another thread holds the state lock, so the batch goes through the strand and the writer
      // does not wait.
      asio::post(ep->strand_, Endpoint::Internal::locked(*ep, [ep, core = conn_->core_, id = id_] {
                   Endpoint::Internal::drain_gate(*ep, core, id);
                 }));
    }
  }
  return WriteResult{};
}

void Stream::write_impl(quic::Bytes data, bool fin, detail::Completion<WriteResult> done) {
  auto& ep = conn_->ep_;
  {
    // Until it completes, writes from other threads go behind it (try_write declines).
    std::lock_guard lock(gate_->mu);
    // Raised on the calling thread before the hop, so a try_write made right after this call
    // already declines and cannot overtake the data.
    ++gate_->async_writes;
  }
  asio::dispatch(ep->strand_, Endpoint::Internal::locked(*ep, [self = shared_from_this(), data = std::move(data), fin,
                                                               done = std::move(done)]() mutable {
                   auto& core = self->conn_->core_;
                   auto it = core->streams.find(self->id_);
                   if (it == core->streams.end()) {
                     {
                       std::lock_guard lock(self->gate_->mu);
                       // This write never joins the queue, so its count is undone here; left
                       // raised, it would make try_write decline for good.
                       --self->gate_->async_writes;
                     }
                     done(std::unexpected(QuicError{"stream is gone"}));
                     return;
                   }
                   it->second.writes.push_back(detail::WriteOp{std::move(data), fin, std::move(done)});
                   Endpoint::Internal::try_writes(*self->conn_->ep_, core, self->id_);
                 }));
}

void Stream::wait_closed_impl(detail::Completion<bool> done) {
  auto& ep = conn_->ep_;
  asio::dispatch(ep->strand_,
                 Endpoint::Internal::locked(*ep, [self = shared_from_this(), done = std::move(done)]() mutable {
                   auto& core = self->conn_->core_;
                   auto it = core->streams.find(self->id_);
                   // A missing entry counts as closed, since the stream has been released;
                   // otherwise the completion is parked in the stream's entry.
                   if (it == core->streams.end() || core->q->stream_closed(self->id_)) return done(true);
                   it->second.closed = std::move(done);
                 }));
}

void Stream::reset(std::uint64_t code) {
  auto& ep = conn_->ep_;
  asio::dispatch(ep->strand_, Endpoint::Internal::locked(*ep, [self = shared_from_this(), code] {
    auto& core = self->conn_->core_;
    core->q->stream_reset(self->id_, code);
    // Writes parked for buffer room are looked at again, because the reset has changed whether
    // they can go on.
    Endpoint::Internal::try_writes(*self->conn_->ep_, core, self->id_);
    Endpoint::Internal::schedule_flush(*self->conn_->ep_, core);
  }));
}

void Stream::stop_reading(std::uint64_t code) {
  auto& ep = conn_->ep_;
  asio::dispatch(ep->strand_, Endpoint::Internal::locked(*ep, [self = shared_from_this(), code] {
    auto& core = self->conn_->core_;
    core->q->stream_stop_reading(self->id_, code);
    Endpoint::Internal::schedule_flush(*self->conn_->ep_, core);
  }));
}

void Stream::refuse() { settle_credit(false); }
void Stream::retire() { settle_credit(true); }

// Both refuse() and retire() settle the stream's credit in the transport. Giving it back lets the
// peer open another stream, which it must be told, so only that case needs a flush.
void Stream::settle_credit(bool give_back) {
  // Posted, never run inline: owners call this under locks of their own.
  auto& ep = conn_->ep_;
  asio::post(ep->strand_, Endpoint::Internal::locked(*ep, [self = shared_from_this(), give_back] {
    auto& core = self->conn_->core_;
    core->q->stream_settle_credit(self->id_, give_back);
    if (give_back) Endpoint::Internal::schedule_flush(*self->conn_->ep_, core);
  }));
}

}  // namespace kiv::net
