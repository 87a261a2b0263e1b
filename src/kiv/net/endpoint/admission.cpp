// Admission of peers' handshakes: routing a datagram to its connection, a first Initial to a
// new handshake, a Retry or a refusal, the half-open table and its caps, and the queue of
// established connections waiting for an accept.

#include "kiv/net/endpoint/endpoint_internal.hpp"

namespace kiv::net {

// The free places in the accept queue, held between the two limits, so even a full queue leaves a
// turn its minimum. The comparison before the subtraction keeps the unsigned difference from
// wrapping when the queue is at or over its limit.
std::size_t Endpoint::Internal::handshakes_per_turn(const Endpoint& ep) {
  const std::size_t room = ep.max_unaccepted_ > ep.established_.size() ? ep.max_unaccepted_ - ep.established_.size() : 0;
  return std::clamp(room, kMinHandshakesPerTurn, kMaxHandshakesPerTurn);
}

// Three limits must all hold: the handshakes left to this turn, the time this turn has spent, and
// the endpoint's own share of time, which runs across turns.
bool Endpoint::Internal::may_handshake(Endpoint& ep, const Turn& turn) {
  return turn.handshakes > 0 && turn.spent < kHandshakeTurnNs && ep.handshake_time_.left(quic::now_ns());
}

// The packet is copied, since the span belongs to the caller and the work happens in a later turn.
// Initials are queued under their sender's host key. Packets of handshakes under way share one
// queue, which drops its oldest when full; QUIC treats that as ordinary packet loss.
void Endpoint::Internal::defer(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                               bool initial) {
  Endpoint::Deferred d{i, from, quic::Bytes(pkt.begin(), pkt.end())};
  if (initial) {
    ep.deferred_initials_.push(from.host_key(), std::move(d));
  } else {
    if (ep.deferred_.size() >= kMaxDeferred) ep.deferred_.pop_front();
    ep.deferred_.push_back(std::move(d));
  }
  post_drain(ep);
}

// At most one drain is pending: the exchange sets the flag here and drain_deferred clears it. With
// time left the drain is posted at once, otherwise it waits on the timer.
void Endpoint::Internal::post_drain(Endpoint& ep) {
  if (std::exchange(ep.drain_posted_, true)) return;
  // The default argument lets one handler serve both asio::post, which passes nothing, and the
  // timer, which passes an error code.
  auto run = locked(ep, [w = ep.weak_from_this()](std::error_code ec = {}) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = w.lock()) drain_deferred(*self);
  });
  const quic::Timestamp now = quic::now_ns();
  if (ep.handshake_time_.left(now)) {
    asio::post(ep.strand_, std::move(run));
    return;
  }
  // The share is spent: the next turn once it is back.
  if (!ep.drain_timer_) ep.drain_timer_ = std::make_unique<asio::steady_timer>(ep.io_);
  // Waits at least 1 ms (1'000'000 ns), so a share that is nearly back does not cause a string of
  // tiny sleeps.
  const auto wait = std::max<quic::Timestamp>(ep.handshake_time_.ns_until_one(), 1'000'000);
  ep.drain_timer_->expires_after(std::chrono::nanoseconds(wait));
  ep.drain_timer_->async_wait(asio::bind_executor(ep.strand_, std::move(run)));
}

void Endpoint::Internal::drain_deferred(Endpoint& ep) {
  // Cleared before any work, so that a packet deferred again by route() below can post the next
  // drain.
  ep.drain_posted_ = false;
  if (ep.closed_) {
    ep.deferred_.clear();
    ep.deferred_initials_.clear();
    return;
  }
  Turn turn{handshakes_per_turn(ep)};
  // Events and flushes wait until the turn's packets are all in. A later Initial may push an
  // earlier handshake out of the half-open table meanwhile, hence the check for dead ones below.
  std::vector<CorePtr> touched;
  const quic::Timestamp now = quic::now_ns();
  const auto take = [&](const Endpoint::Deferred& d) {
    if (auto core = route(ep, d.sock, d.from, d.pkt, now, &turn)) touched.push_back(std::move(core));
  };
  // Handshakes under way before new ones: what they have cost us is spent already.
  while (!ep.deferred_.empty() && may_handshake(ep, turn)) {
    auto d = std::move(ep.deferred_.front());
    ep.deferred_.pop_front();
    take(d);
  }
  while (!ep.deferred_initials_.empty() && may_handshake(ep, turn)) take(*ep.deferred_initials_.pop());
  for (auto& core : touched) {
    if (core->dead) continue;
    handle_events(ep, core);
    schedule_flush(ep, core);
  }
  // The rest gets a turn of its own, so other work on the strand can run in between. If route()
  // has already posted one, this does nothing.
  if (!ep.deferred_.empty() || !ep.deferred_initials_.empty()) post_drain(ep);
}

// Returns the connection that took the packet, whose events and flush are then the caller's to
// handle, or null when the packet was answered, deferred or dropped. Live ids are tried first,
// then closed ones, then resets for short headers and new handshakes for Initials. A null `turn`
// means that no per-turn limit applies and nothing is deferred.
Endpoint::Internal::CorePtr Endpoint::Internal::route(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                                                      quic::Timestamp now, Turn* turn) {
  UdpSocket& s = *ep.sockets_[i];
  auto info = quic::decode_packet(pkt);
  if (!info) return nullptr;
  if (info->needs_version_negotiation) {
    // 1200 bytes is the least a QUIC client's first datagram may have. As the answer fits in 256
    // bytes, it is always smaller than the packet that caused it.
    if (info->long_header && pkt.size() >= 1200) {
      std::array<std::uint8_t, 256> buf{};
      send_answer(s, from, buf, quic::write_version_negotiation(buf, *info));
    }
    return nullptr;
  }
  if (auto it = ep.by_cid_.find(info->dcid); it != ep.by_cid_.end()) {
    CorePtr core = it->second;
    if (core->q->state() == quic::Conn::State::Closing) {
      Sink sink(ep, *ep.sockets_[core->sock], nullptr);
      core->q->answer_in_closing(sink);
      return nullptr;
    }
    // Only half-open connections are charged to the turn; packets of established ones go straight
    // to recv below, however much handshake work is waiting.
    if (core->half_open && turn != nullptr) {
      if (!may_handshake(ep, *turn)) {
        defer(ep, i, from, pkt, false);
        return nullptr;
      }
      handshake_work(ep, *turn, [&] { core->q->recv(ep.sockets_[core->sock]->local, from, pkt, now); });
      return core;
    }
    core->q->recv(ep.sockets_[core->sock]->local, from, pkt, now);
    return core;
  }
  if (auto it = ep.closing_by_cid_.find(info->dcid); it != ep.closing_by_cid_.end()) {
    answer_closed(ep, *it->second);
    return nullptr;
  }
  // A closed endpoint still serves the ids it knows, above, but takes no new handshake and answers
  // no unknown packet.
  if (ep.closed_) return nullptr;
  if (!info->long_header) {
    // A stateless reset carries no id of ours: its end tells which connection it is for.
    for (auto [it, end] = ep.by_remote_.equal_range(from); it != end; ++it) {
      if (!it->second->dead && it->second->q->take_stateless_reset(pkt, now)) return it->second;
    }
    answer_unknown_short(ep, s, from, pkt, now);
    return nullptr;
  }
  if (!quic::is_initial(pkt)) return nullptr;
  if (turn != nullptr) {
    // The packet is not kept here: the flag only tells the caller that an Initial was seen.
    if (turn->defer_initials) {
      turn->initial = true;
      return nullptr;
    }
    // What costs no handshake is answered at once, in any turn; only a new handshake waits.
    quic::RetryToken token;
    std::size_t from_source = 0;
    if (answer_statelessly(ep, i, from, pkt, now, token, from_source)) return nullptr;
    if (!may_handshake(ep, *turn)) {
      // The token and the source count are not stored with the packet. Its later turn calls
      // answer_statelessly again, so both are judged by the state of that time.
      defer(ep, i, from, pkt, true);
      return nullptr;
    }
    CorePtr started;
    handshake_work(ep, *turn, [&] { started = start_handshake(ep, i, from, pkt, now, token, from_source); });
    return started;
  }
  return admit(ep, i, from, pkt, now);
}

// Settles what needs no connection state: a bad token, a full accept queue, or an address still to
// be proved by a Retry. A false at the end sends the caller on to start_handshake, with `token`
// and `from_source` filled in for it.
bool Endpoint::Internal::answer_statelessly(Endpoint& ep, std::size_t i, const SocketAddr& from,
                                            std::span<const std::uint8_t> pkt, quic::Timestamp now,
                                            quic::RetryToken& token, std::size_t& from_source) {
  UdpSocket& s = *ep.sockets_[i];
  token = quic::check_retry_token(ep.retry_secret_, pkt, from, now);
  if (token.kind == quic::RetryToken::Kind::Invalid) return true;  // forged, stale or replayed elsewhere
  std::array<std::uint8_t, 256> buf{};
  if (ep.established_.size() >= ep.max_unaccepted_) {
    // The accepted wait for their accept: a handshake now would be finished only to be closed.
    // Unless a waiting one may give up its place, it is refused before any work on it;
    // otherwise the client's address is proved first.
    if (!ep.standing_ || !room_giver(ep, PeerStanding::Known, now)) {
      return send_answer(s, from, buf, quic::write_refusal(buf, pkt, kTooManyWaiting));
    }
    if (token.kind != quic::RetryToken::Kind::Valid) {
      return send_answer(s, from, buf, quic::write_retry(buf, ep.retry_secret_, pkt, from, now));
    }
  }
  // Looked up with find, as operator[] would leave an entry for every source that merely sent a
  // packet.
  auto held = ep.half_open_by_source_.find(from.host_key());
  from_source = held == ep.half_open_by_source_.end() ? 0 : held->second;
  // A client with a valid token passes even above these limits; start_handshake then makes room by
  // dropping an older handshake.
  if (token.kind != quic::RetryToken::Kind::Valid &&
      (ep.half_open_.size() >= kRetryAbove || from_source >= kMaxHalfOpenPerSource)) {
    return send_answer(s, from, buf, quic::write_retry(buf, ep.retry_secret_, pkt, from, now));
  }
  return false;
}

// The way in for a packet routed without a turn: the same checks, but the handshake starts at
// once.
Endpoint::Internal::CorePtr Endpoint::Internal::admit(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                                                      quic::Timestamp now) {
  quic::RetryToken token;
  std::size_t from_source = 0;
  if (answer_statelessly(ep, i, from, pkt, now, token, from_source)) return nullptr;
  return start_handshake(ep, i, from, pkt, now, token, from_source);
}

Endpoint::Internal::CorePtr Endpoint::Internal::start_handshake(Endpoint& ep, std::size_t i, const SocketAddr& from,
                                                                std::span<const std::uint8_t> pkt, quic::Timestamp now,
                                                                const quic::RetryToken& token, std::size_t from_source) {
  UdpSocket& s = *ep.sockets_[i];
  // Every handshake's state and work is a stranger's until its peer is known.
  if (!ep.handshake_budget_.take(now)) {
    std::array<std::uint8_t, 256> buf{};
    send_answer(s, from, buf, quic::write_refusal(buf, pkt, kTooManyHandshakes));
    return nullptr;
  }
  std::string source = from.host_key();
  // A source at its cap loses its own oldest handshake, not someone else's. This runs before the
  // check of the whole table: if it freed a place there, the next line need not drop a second one.
  if (from_source >= kMaxHalfOpenPerSource) abandon_oldest_half_open(ep, &source);
  if (ep.half_open_.size() >= kMaxHalfOpen) abandon_oldest_half_open(ep, nullptr);
  auto q = quic::Conn::accept(ep.identity_, ep.settings_, s.local, from, pkt, token, now);
  if (!q) return nullptr;
  auto core = std::make_shared<ConnCore>(ep.io_);
  core->q = std::move(*q);
  core->sock = i;
  add_conn(ep, core);
  core->source = std::move(source);
  core->half_open = true;
  // Appending keeps the table in order of age, which abandon_oldest_half_open relies on. The
  // stored position lets leave_half_open erase without a search, so the container's iterators must
  // survive other insertions and erasures.
  core->half_open_pos = ep.half_open_.insert(ep.half_open_.end(), core);
  ++ep.half_open_by_source_[core->source];
  core->q->recv(s.local, from, pkt, now);
  return core;
}

// May be called repeatedly: half_open_pos is valid only while the flag is set, and the first call
// clears it. A source's entry goes when its count reaches zero, so the map holds only sources with
// a handshake under way.
void Endpoint::Internal::leave_half_open(Endpoint& ep, ConnCore& core) {
  if (!core.half_open) return;
  core.half_open = false;
  auto it = ep.half_open_by_source_.find(core.source);
  if (it != ep.half_open_by_source_.end() && --it->second == 0) ep.half_open_by_source_.erase(it);
  ep.half_open_.erase(core.half_open_pos);  // callers hold their own reference to `core`
}

// The table is in order of age, so the first match is the oldest; a null `source` matches any.
void Endpoint::Internal::abandon_oldest_half_open(Endpoint& ep, const std::string* source) {
  for (auto& c : ep.half_open_) {
    if (source != nullptr && c->source != *source) continue;
    // `c` refers to the table's own element, which leave_half_open erases, so a reference is kept
    // here. The return after it is needed too, as the loop's iterator is no longer valid.
    CorePtr core = c;
    leave_half_open(ep, *core);
    if (!core->close_reported) report_close(ep, core);
    destroy(ep, core);
    return;
  }
}

void Endpoint::Internal::answer_unknown_short(Endpoint& ep, UdpSocket& s, const SocketAddr& from,
                                              std::span<const std::uint8_t> pkt, quic::Timestamp now) {
  ep.reset_budget_.refill(now);
  if (ep.reset_budget_.tokens < 1) return;
  std::array<std::uint8_t, 128> buf{};
  // A token is spent only when a reset was written; a packet that yields none costs nothing from
  // the budget.
  if (auto n = quic::write_stateless_reset(buf, *ep.identity_, pkt); n > 0) {
    ep.reset_budget_.tokens -= 1;
    send_answer(s, from, buf, n);
  }
}

void Endpoint::Internal::leave_waiting(Endpoint& ep, ConnCore& core) {
  if (!core.waiting) return;
  core.waiting = false;
  // Mostly the oldest, as an accept takes it: no walk through the queue for that.
  if (!ep.established_.empty() && ep.established_.front().lock().get() == &core) {
    ep.established_.pop_front();
    return;
  }
  // The slow path, for one leaving from the middle. It also sweeps out entries whose connection no
  // longer exists, which would otherwise count towards max_unaccepted_.
  std::erase_if(ep.established_, [&](const auto& w) {
    auto c = w.lock();
    return !c || c.get() == &core;
  });
}

// With a silent_floor_ of 2 s, a connection established at 10 s can be displaced from 12 s on,
// provided it is not Known and its heard() is still false.
bool Endpoint::Internal::displaceable(const Endpoint& ep, const ConnCore& core, quic::Timestamp now) {
  return core.standing != PeerStanding::Known && !core.q->heard() && core.established_at + ep.silent_floor_ <= now;
}

// Picks who gives up a place, oldest first and never a Known one. Say the queue holds a Known, a
// recent stranger and a displaceable one: the displaceable one is chosen. Without it, a Known
// newcomer displaces the recent stranger, while a newcomer of lesser standing gets nobody.
Endpoint::Internal::CorePtr Endpoint::Internal::room_giver(Endpoint& ep, PeerStanding standing, quic::Timestamp now) {
  if (standing == PeerStanding::Stranger || standing == PeerStanding::Refused) return nullptr;
  CorePtr oldest;
  for (const auto& w : ep.established_) {
    auto c = w.lock();
    if (!c || c->standing == PeerStanding::Known) continue;
    if (displaceable(ep, *c, now)) return c;
    if (!oldest) oldest = std::move(c);
  }
  return standing == PeerStanding::Known ? oldest : nullptr;
}

bool Endpoint::Internal::make_room(Endpoint& ep, PeerStanding standing) {
  CorePtr giver = room_giver(ep, standing, quic::now_ns());
  if (!giver) return false;
  // Taken off the queue before the close, because close_conn may hold the close back while unsent
  // data leaves; the place must be free for the newcomer now.
  leave_waiting(ep, *giver);
  close_conn(ep, giver, 0, kTooManyWaiting);
  return true;
}

// Ends the half-open stage. A dialed connection goes to its connect_done; an incoming one is
// judged by standing_, then refused, turned away for lack of room, or queued for an accept.
void Endpoint::Internal::on_established(Endpoint& ep, const CorePtr& core) {
  // One that closed as it completed (a host that refused us as it confirmed our handshake)
  // has not been established: a dial fails with the close's own text.
  if (core->established || core->q->state() >= quic::Conn::State::Closing) return;
  core->established = true;
  leave_half_open(ep, *core);
  core->alpn = core->q->alpn();
  core->remote = core->q->remote_key();
  if (!core->q->is_server()) {
    // Taken out before the call, so it runs once, whatever the handler sets off.
    if (core->connect_done) std::exchange(core->connect_done, nullptr)(make_handle(ep, core));
    return;
  }
  core->established_at = quic::now_ns();
  core->handshake_rtt = core->q->smoothed_rtt();
  core->heard = std::make_shared<std::atomic<bool>>(false);
  // Decided before anything is written, so a refused peer never learns its handshake was
  // confirmed.
  Arrival arrival{core->remote, core->alpn, core->heard};
  arrival.rtt = std::chrono::nanoseconds(core->handshake_rtt);
  arrival.source = core->source;
  // Without a callback everyone is a Stranger, so a full queue turns newcomers away instead of
  // displacing anyone.
  core->standing = ep.standing_ ? ep.standing_(arrival) : PeerStanding::Stranger;
  {
    // report_close swaps `place` out under the same lock.
    std::lock_guard lock(core->mu);
    core->place = std::move(arrival.place);
  }
  if (core->standing == PeerStanding::Refused) {
    core->q->close(ep.refuse_code_, ep.refuse_reason_, quic::now_ns());
    return;
  }
  // With a limit of 8 and 8 waiting, make_room takes one off and the push below brings the queue
  // back to 8.
  if (ep.established_.size() >= ep.max_unaccepted_ && !make_room(ep, core->standing)) {
    core->q->close(0, kTooManyWaiting, quic::now_ns());
    return;
  }
  if (core->standing != PeerStanding::Known) core->q->budget_stream_credit();
  // The flag and the queue entry go together: take_waiting discards an entry whose flag is off.
  core->waiting = true;
  ep.established_.push_back(core);
  serve_accepts(ep);
}

// The flag keeps a connection in the queue at most once, so asking repeatedly earns it no extra
// turns.
void Endpoint::Internal::owe_credit(Endpoint& ep, const CorePtr& core) {
  if (core->owing) return;
  core->owing = true;
  ep.owing_.push_back(core);
  pay_credit(ep);
}

// Pays round by round. With 3 tokens and A and B owed 2 streams each, A, B and A are paid; A is
// then done, and B keeps its place until the timer.
void Endpoint::Internal::pay_credit(Endpoint& ep) {
  const quic::Timestamp now = quic::now_ns();
  ep.stream_budget_.refill(now);
  // One stream's credit each in turn, so that every stranger waits about as long.
  while (!ep.owing_.empty() && ep.stream_budget_.tokens >= 1) {
    auto core = ep.owing_.front().lock();
    ep.owing_.pop_front();
    if (!core || core->dead) continue;
    // Nothing could be granted: it leaves the rotation and no token is spent.
    if (core->q->grant_stream_credit(1) == 0) {
      core->owing = false;
      continue;
    }
    ep.stream_budget_.tokens -= 1;
    if (core->q->owed_stream_credit() > 0) {
      ep.owing_.push_back(core);
    } else {
      core->owing = false;
    }
    schedule_flush(ep, core);
  }
  if (ep.owing_.empty() || ep.credit_armed_) return;
  if (!ep.credit_timer_) ep.credit_timer_ = std::make_unique<asio::steady_timer>(ep.io_);
  ep.credit_armed_ = true;
  // Waiting at least one batch interval lets tokens gather, so one wake-up can pay several
  // streams.
  const auto wait = std::max(kCreditBatchNs, ep.stream_budget_.ns_until_one());
  ep.credit_timer_->expires_after(std::chrono::nanoseconds(wait));
  ep.credit_timer_->async_wait(asio::bind_executor(
      ep.strand_, locked(ep, [w = ep.weak_from_this()](std::error_code ec) {
        auto self = w.lock();
        if (!self || ec == asio::error::operation_aborted) return;
        // Cleared first, as pay_credit arms no timer while this is set.
        self->credit_armed_ = false;
        pay_credit(*self);
      })));
}

// Gives out the oldest connection still alive, or null. Each round takes an entry off the front,
// so the loop ends even when all of them have died.
std::shared_ptr<Connection> Endpoint::Internal::take_waiting(Endpoint& ep) {
  while (!ep.established_.empty()) {
    auto core = ep.established_.front().lock();
    if (!core || !core->waiting) {
      ep.established_.pop_front();
      continue;
    }
    leave_waiting(ep, *core);  // takes it off the queue
    if (!core->dead && !core->close_reported) return make_handle(ep, core);
  }
  return nullptr;
}

void Endpoint::Internal::serve_accepts(Endpoint& ep) {
  while (!ep.accept_waiters_.empty()) {
    auto conn = take_waiting(ep);
    if (!conn) break;
    auto done = std::move(ep.accept_waiters_.front());
    // Removed before it is called, so a handler that changes the waiters finds the queue in order.
    ep.accept_waiters_.pop_front();
    done(std::move(conn));
  }
  // After closing, whoever still waits gets null, but only once the connections already queued
  // have been handed out.
  if (ep.closed_) {
    while (!ep.accept_waiters_.empty()) {
      auto done = std::move(ep.accept_waiters_.front());
      ep.accept_waiters_.pop_front();
      done(nullptr);
    }
  }
}

}  // namespace kiv::net
