// The network host's face (see nethost.hpp): its start and stop, and the calls the broker makes.
// The tables and tasks behind it are in host_internal.hpp, admission.hpp, streams.cpp,
// incoming.cpp and tasks.cpp.

#include "kiv/net/host/nethost.hpp"

#include "kiv/net/host/admission.hpp"
#include "kiv/net/seedproof/exchange.hpp"

namespace kiv::net {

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


// ---- NetHost ------------------------------------------------------------------------------------

// How often a pair-join waiting on its ceremony looks whether the host has stopped.
constexpr std::chrono::milliseconds kJoinStopPoll{100};

NetHost::NetHost(NetHostConfig& config)
    : public_key_(config.node_key.public_key()),
      seed_source_(std::move(config.seed_source)),
      op_bound_(config.op_bound),
      loopback_only_(config.bind_mode == BindMode::LoopbackOnly) {}

IoResult<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  // Before anything that can fail. A node whose peers all run on this machine asks no time server.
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
  // Widened once a peer is proved or in the roster; strangers stay small.
  ec.restrain_accepted = true;
  ec.silent_floor = config.limits.silent_floor;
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
  ec.standing = [trim_target, may_displace = host->seed_source_ != nullptr](Arrival& arrival) {
    auto sh = trim_target->get();
    if (!sh || arrival.alpn != kMeshAlpn) return PeerStanding::Stranger;
    const std::string hex = to_hex(arrival.peer);
    const bool rostered = sh->roster.contains(hex);
    // The one decision: the place taken here is the one the connection keeps, handed to
    // handle_incoming with it.
    auto place = Admission::take(sh, hex, rostered, may_displace, arrival.heard, std::string(arrival.source),
                                 arrival.rtt);
    if (!place) return PeerStanding::Refused;
    arrival.place = std::move(place);
    // With a seed source, a member shows only in its proof after this: any peer may then take
    // the place of a stranger whose proof stops moving.
    if (rostered) return PeerStanding::Known;
    return may_displace ? PeerStanding::StrangerMayDisplace : PeerStanding::Stranger;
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
        config.pairing_limits, host->files_.get_executor()};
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
  stop();
  endpoint_.reset();
  shared_.reset();
}

void NetHost::stop() { std::call_once(stop_once_, [this] { stop_once(); }); }

void NetHost::stop_once() {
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
  // Its reads (a clock measurement among them) end within their own bounds.
  files_.join();
  // The trim timer lives on the runtime, which goes with this host, while the state it is in
  // may outlive it (a pair-join still holds it): it goes now, and no trim is armed again.
  if (shared_) {
    std::lock_guard lock(shared_->trim_mu);
    shared_->trim_armed = true;
    shared_->trim_timer.reset();
  }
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
}

std::string NetHost::node_id_hex() const { return public_key_.to_hex(); }

json::Value NetHost::addr_value() const { return endpoint_->addr().to_json(); }

std::size_t NetHost::conn_count() const {
  std::lock_guard lock(shared_->conns_mu);
  return shared_->conns.size();
}

namespace {

// A dial to a peer this node already holds conns_per_peer dialed connections to: room is made
// by closing the oldest of them that carries no open stream, one no client holds first; when
// each carries one, the dial fails as the peer would refuse it.
IoResult<void> make_dial_room(NetShared& sh, const std::string& remote) {
  const ConnEntry* drop = nullptr;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(sh.conns_mu);
    std::size_t mine = 0;
    for (const auto& [id, e] : sh.conns) {  // by id: oldest first
      if (!e.life || !e.life->dialed || e.remote_id_hex != remote || e.life->let_go.load()) continue;
      ++mine;
      if (e.life->open.load(std::memory_order_relaxed) != 0) continue;
      if (!drop || (drop->life->holds.load() != 0 && e.life->holds.load() == 0)) drop = &e;
    }
    if (mine < sh.limits.conns_per_peer) return {};
    if (!drop) {
      return std::unexpected(other(fmt::format(
          "connect failed: connection limit reached: each of the {} connections to this peer carries a stream", mine)));
    }
    drop->life->let_go = true;
    conn = drop->connection;
  }
  conn->close(kCloseConnLimit, "connection limit reached");
  return {};
}

}  // namespace

IoResult<DialResult> NetHost::dial(const EndpointAddr& addr) {
  if (auto room = make_dial_room(*shared_, to_hex(addr.id)); !room) return std::unexpected(std::move(room.error()));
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

bool NetHost::hold_conn(std::uint64_t conn_id) {
  std::shared_ptr<ConnLife> life;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return false;
    life = it->second.life;
  }
  if (!life) return true;  // the loopback connection, never closed
  std::lock_guard lock(shared_->streams_mu);
  if (life->closed) return false;
  if (!life->dialed) return true;
  ++life->holds;
  mark_in_use_locked(*life);
  return true;
}

void NetHost::release_conn(std::uint64_t conn_id) {
  std::shared_ptr<ConnLife> life;
  {
    std::lock_guard lock(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end() || !it->second.life) return;
    life = it->second.life;
  }
  std::lock_guard lock(shared_->streams_mu);
  if (life->holds == 0) return;
  --life->holds;
  check_unused_locked(shared_, life);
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
  // Released since the lookup: it has gone as if it had never been found.
  auto replay = log->subscribe(writer, from_seq);
  if (!replay) return std::unexpected(not_found(fmt::format("no such stream {}", stream_id)));
  log->await_replay(*replay);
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
  if (auto replay = shared_->presence->subscribe(writer, from_seq)) shared_->presence->await_replay(*replay);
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
  // Nothing of this host is touched after the wait but its shared state: a host dropped
  // meanwhile abandons the join, whose promise then breaks, and a stopped one runs it no more.
  const auto sh = shared_;
  while (done.wait_for(kJoinStopPoll) == std::future_status::timeout) {
    if (sh->closing.load()) return shut_down();
  }
  try {
    return done.get();
  } catch (...) {
    return shut_down();
  }
}

}  // namespace kiv::net
