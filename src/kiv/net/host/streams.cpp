// The host's stream table: registering connections and streams, the pumps that read them into
// their logs, settling an entry once both of its directions have ended, and the trim that gives
// the allocator's memory back after strangers have gone.

#include "kiv/net/host/admission.hpp"

namespace kiv::net {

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

// Takes a retained stream out of its peer's share. Expects streams_mu held.
void unshare_locked(NetShared& sh, StreamEntry& e) {
  if (!e.shared) return;
  auto it = sh.retained.find(e.remote_id_hex);
  it->second.bytes -= e.shared_bytes;
  std::erase(it->second.order, e.id);
  if (it->second.order.empty()) sh.retained.erase(it);
  sh.retained_bytes -= e.shared_bytes;
  --sh.retained_count;
  e.shared = false;
  e.shared_bytes = 0;
}

// Puts a retained stream that nobody subscribes to last in its peer's share, or brings the
// bytes it counts there up to date. Expects streams_mu held.
void share_locked(NetShared& sh, StreamEntry& e) {
  auto& share = sh.retained[e.remote_id_hex];
  if (!e.shared) {
    share.order.push_back(e.id);
    ++sh.retained_count;
    e.shared = true;
  }
  // What its pump still reads after the transport has closed it is counted as it settles again.
  const std::uint64_t now = e.log->kept_bytes();
  share.bytes = share.bytes - e.shared_bytes + now;
  sh.retained_bytes = sh.retained_bytes - e.shared_bytes + now;
  e.shared_bytes = now;
}

// A stream on `life`'s connection no longer ended both ways, or its client's hold: it is in
// use again, and a wait already under way finds nothing to close. Expects streams_mu held.
void mark_in_use_locked(ConnLife& life) { life.unused_armed = false; }

namespace {

// Waits for `life`'s due time, and closes the connection then if it is still unused. Expects
// streams_mu held and no wait under way.
void wait_unused_locked(const std::shared_ptr<NetShared>& sh, const std::shared_ptr<ConnLife>& life) {
  if (!life->unused_timer) life->unused_timer = std::make_unique<asio::steady_timer>(sh->ex);
  life->unused_waiting = true;
  life->unused_timer->expires_at(life->unused_due);
  life->unused_timer->async_wait([weak = std::weak_ptr<NetShared>(sh),
                                  weak_life = std::weak_ptr<ConnLife>(life)](const std::error_code& ec) {
    auto sh = weak.lock();
    auto life = weak_life.lock();
    if (!sh || !life) return;
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(sh->streams_mu);
      life->unused_waiting = false;
      if (ec || !life->unused_armed || life->closed) return;
      // Used and let go again meanwhile: the grace runs from then.
      if (std::chrono::steady_clock::now() < life->unused_due) return wait_unused_locked(sh, life);
      life->unused_armed = false;
      conn = life->conn.lock();
    }
    if (conn) conn->close(kCloseUnused, "unused");
  });
}

}  // namespace

void check_unused_locked(const std::shared_ptr<NetShared>& sh, const std::shared_ptr<ConnLife>& life) {
  if (!life->dialed || life->closed || life->holds > 0 || life->unused_armed ||
      life->open.load(std::memory_order_relaxed) > 0)
    return;
  life->unused_armed = true;
  life->unused_due = std::chrono::steady_clock::now() + sh->limits.unused_grace;
  // Nothing waits for a connection in use: an idle host wakes for none of this.
  if (!life->unused_waiting) wait_unused_locked(sh, life);
}

// The stream is ended both ways: its connection carries one open stream fewer. Expects
// streams_mu held.
void stream_done_locked(NetShared& sh, StreamEntry& e) {
  if (!e.open) return;
  e.open = false;
  if (e.life->open.fetch_sub(1, std::memory_order_relaxed) == 1) check_unused_locked(sh.shared_from_this(), e.life);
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
  stream_done_locked(sh, *it->second);
  unshare_locked(sh, *it->second);
  if (it->second->life) it->second->life->streams.erase(stream_id);
  if (it->second->stranger) --sh.stranger_streams;
  sh.streams.erase(it);
}

// Lets go of the oldest stream of a peer's share. One that a subscriber took meanwhile stays,
// out of the share. Expects streams_mu held.
void trim_oldest_locked(NetShared& sh, RetainedShare& share) {
  auto e = sh.streams.at(share.order.front());  // erasing may end the share
  if (e->log->release_unless_subscribed()) {
    erase_stream_locked(sh, e->id);
  } else {
    unshare_locked(sh, *e);
  }
}

// Brings `peer`'s share within its bound, then the host's within its own, taking from the peer
// that holds the most of what is over. Expects streams_mu held.
void trim_retained_locked(NetShared& sh, const std::string& peer) {
  const auto& l = sh.limits;
  for (auto it = sh.retained.find(peer); it != sh.retained.end(); it = sh.retained.find(peer)) {
    if (it->second.order.size() <= l.retained_per_peer && it->second.bytes <= l.retained_bytes_per_peer) break;
    trim_oldest_locked(sh, it->second);
  }
  for (;;) {
    const bool by_count = sh.retained_count > l.retained_streams;
    if (!by_count && sh.retained_bytes <= l.retained_bytes) return;
    auto most = std::max_element(sh.retained.begin(), sh.retained.end(), [&](const auto& x, const auto& y) {
      return by_count ? x.second.order.size() < y.second.order.size() : x.second.bytes < y.second.bytes;
    });
    trim_oldest_locked(sh, most->second);
  }
}

// Releases or retains a stream once both of its directions have ended, and keeps a retained
// one in its peer's share while nobody subscribes to it. Expects streams_mu held.
void settle_locked(NetShared& sh, StreamEntry& e) {
  if (!e.send_done) return;
  if (e.end_read) {
    erase_stream_locked(sh, e.id);
    return;
  }
  if (!e.pump_ended && !e.transport_closed) return;
  if (!e.retained) {
    e.retained = true;
    stream_done_locked(sh, e);
    // Kept for a replay, it holds no credit of its peer: a peer with few streams would otherwise
    // wait on streams that only a late subscriber or the trim lets go.
    if (!e.initiated_locally) {
      if (auto* s = std::get_if<std::shared_ptr<Stream>>(&e.send.target)) (*s)->retire();
    }
  }
  if (e.log->subscribed()) {
    unshare_locked(sh, e);
    return;
  }
  share_locked(sh, e);
  trim_retained_locked(sh, e.remote_id_hex);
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
      if (e->stranger && e->log->release_unless_subscribed()) {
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
                               std::shared_ptr<Admission> admission, bool dialed) {
  std::string hex = conn->remote_id_hex();
  const bool proved = proven.has_value();
  const std::uint64_t id = sh->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  auto life = std::make_shared<ConnLife>();
  life->stranger = stranger;
  life->dialed = dialed;
  life->holds = dialed ? 1 : 0;
  life->conn = conn;
  if (admission) admission->registered(life);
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
    if (peer.stranger && !initiated_locally && sh->stranger_streams >= sh->limits.stranger_streams) {
      if (auto* s = std::get_if<std::shared_ptr<Stream>>(&recv)) (*s)->refuse();
      return 0;
    }
    if (peer.stranger) ++sh->stranger_streams;
    id = sh->next_stream_id.fetch_add(1, std::memory_order_relaxed);
    entry->id = id;
    entry->send_done = conn_closed;
    entry->log = std::make_shared<StreamLog>(id, sh->stream_log_capacity, sh->registry, sh->limits.log_bytes,
                                             peer.stranger ? sh->stranger_unsubscribed : sh->unsubscribed);
    // A stream whose end its subscriber has read is released once its own side has ended too:
    // nobody needs its data again, and a peer opening streams without end must not grow the
    // table without bound.
    entry->log->on_end_read = [weak = std::weak_ptr<NetShared>(sh)](std::uint64_t sid) {
      stream_ended(weak, sid, [](StreamEntry& e) { e.end_read = true; });
    };
    entry->log->on_subscriber_changed = [weak = std::weak_ptr<NetShared>(sh)](std::uint64_t sid) {
      stream_ended(weak, sid, [](StreamEntry&) {});
    };
    if (conn_closed) entry->log->connection_closed();
    sh->streams.emplace(id, entry);
    if (entry->life) {
      entry->life->streams.insert(id);
      if (!conn_closed) {
        entry->open = true;
        entry->life->open.fetch_add(1, std::memory_order_relaxed);
        mark_in_use_locked(*entry->life);
      }
    }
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

}  // namespace kiv::net
