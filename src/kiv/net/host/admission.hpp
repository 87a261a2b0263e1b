#pragma once
// Admission of incoming connections under the host's caps, and the bound on a seed proof.
//
// A stranger is a peer not yet known: neither in the roster nor proved by its seed proof. Every
// bound a stranger meets, from its first packet on, and where each is enforced:
// - half-open handshakes: above kRetryAbove a Retry instead of state, kMaxHalfOpenPerSource per
//   source address and kMaxHalfOpen in all, the oldest going first, per turn no more
//   handshake datagrams than the waiting queue has room for, and the Initials kept back for a
//   later turn a few per source, taken round the sources (endpoint_internal.hpp;
//   Endpoint::Internal::admit in endpoint/admission.cpp, on_readable in endpoint/sockets.cpp);
// - the waiting queue: EndpointConfig::max_unaccepted established connections nobody has
//   accepted; a full queue refuses a Stranger, lets a StrangerMayDisplace or a Known peer take
//   a silent waiting stranger's place, and none takes a Known one's (PeerStanding, endpoint.hpp;
//   Endpoint::Internal::make_room and on_established in endpoint/admission.cpp);
// - connections: NetHostLimits::conns in all, conns_per_peer per remote id and, of those,
//   stranger_conns for strangers; when full, a rostered peer takes the place of a stranger that
//   has stayed silent past NetHostLimits::silent_floor (failing that, the oldest stranger's), and
//   with a seed source any peer that of the oldest stranger whose proof has not ended within
//   that floor (Admission below). The place is taken once, as the
//   handshake completes (the endpoint's `standing`, nethost.cpp), so a refused dialer learns it
//   from its dial, and handed to handle_incoming (incoming.cpp) with the connection;
// - strangers' work, endpoint-wide: handshakes and stream credit per second
//   (EndpointConfig::stranger_work; Endpoint::Internal::admit and pay_credit);
// - the seed proof: done within NetHostConfig::op_bound, or the connection is closed
//   (ProofDeadline below, armed in incoming.cpp);
// - streams and windows per connection: an accepted connection is restrained until the host
//   knows its peer: kRestrainedBidiStreams streams and windows that do not grow (fill_settings,
//   quic/callbacks.cpp; EndpointConfig::restrain_accepted), widened in incoming.cpp once the peer
//   is known, or on a host without a seed source once it is registered (its stream credit then
//   still drawn from the strangers' work);
// - streams host-wide: NetHostLimits::stranger_streams in the stream table; more are let go as
//   they arrive (register_stream, streams.cpp);
// - the byte share: what strangers' streams nobody subscribes to may hold,
//   NetHostLimits::stranger_unsubscribed_bytes within unsubscribed_bytes; past it their read
//   pumps wait and QUIC flow control holds the peers back (HeldBytes, eventlog.hpp; the share
//   chosen in register_stream, streams.cpp);
// - pairing greetings: a pairing connection is never in the connection table; kMaxGreetings
//   wait for their Hello at once, kMaxGreetingsPerSource per source, each for kHelloLimit, and
//   as many again wait a bounded time for a place (PairingGate, pairing/pairhost.hpp and
//   pairhost.cpp).

#include "kiv/net/host/host_internal.hpp"

namespace kiv::net {

// One admitted incoming connection's place under the caps, given back when it goes. Taken once,
// as the handshake completes (the endpoint's `standing`, nethost.cpp), and handed to
// handle_incoming with the connection: a dialer told it is in is not refused afterwards.
class Admission {
 public:
  // None when refused. A peer finding the host full may take the place of a stranger's
  // connection, which is closed: a genuine one (in the roster) that of the oldest stranger that
  // has sent nothing for NetHostLimits::silent_floor, or else of the oldest stranger. With
  // `may_displace` (a host with a seed source cannot tell a member before its proof) any peer
  // takes that of the oldest stranger still unproved past the floor, spoken or not: a member
  // proves within a round trip or two, so that one is only holding its place, and a byte sent
  // now and then must not keep members out. `heard` is the connection's Arrival::heard; null
  // counts as heard.
  static std::shared_ptr<Admission> take(const std::shared_ptr<NetShared>& sh, const std::string& remote,
                                         bool genuine, bool may_displace,
                                         std::shared_ptr<const std::atomic<bool>> heard) {
    std::shared_ptr<Connection> displaced;
    std::shared_ptr<Admission> out;
    {
      std::lock_guard lock(sh->admit_mu);
      const auto now = std::chrono::steady_clock::now();
      Admission* giver = nullptr;
      if (!judge_locked(*sh, remote, genuine, may_displace, now, giver)) return nullptr;
      if (giver != nullptr) {
        giver->give_back_locked(*sh);
        displaced = giver->conn_.lock();
      }
      out = std::shared_ptr<Admission>(new Admission(sh, remote, genuine, std::move(heard), now));
      ++sh->admitted_by_peer[remote];
      ++sh->admitted;
      if (!genuine) {
        out->stranger_ = true;
        out->pos_ = sh->strangers.insert(sh->strangers.end(), out.get());
      }
    }
    // Not from here: this runs on the endpoint's strand, inside its handling of another peer.
    if (displaced) {
      asio::post(sh->ex, [c = std::move(displaced)] { c->close(kCloseConnLimit, "connection limit reached"); });
    }
    return out;
  }
  // The connection this place is for, once the host handles it; false when its place was given
  // up meanwhile (the connection is then to be closed).
  bool bind(const std::shared_ptr<Connection>& conn) {
    auto sh = sh_.lock();
    if (!sh) return false;
    std::lock_guard lock(sh->admit_mu);
    conn_ = conn;
    return !gone_;
  }
  bool genuine() const { return genuine_; }
  // The peer has passed the seed proof: it is no longer a stranger.
  void promote() {
    auto sh = sh_.lock();
    if (!sh) return;
    std::lock_guard lock(sh->admit_mu);
    if (gone_ || !stranger_) return;
    sh->strangers.erase(pos_);
    stranger_ = false;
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
  Admission(const std::shared_ptr<NetShared>& sh, std::string remote, bool genuine,
            std::shared_ptr<const std::atomic<bool>> heard, std::chrono::steady_clock::time_point at)
      : sh_(sh), remote_(std::move(remote)), genuine_(genuine), heard_(std::move(heard)), at_(at) {}

  void give_back_locked(NetShared& sh) {
    gone_ = true;
    --sh.admitted;
    auto it = sh.admitted_by_peer.find(remote_);
    if (it != sh.admitted_by_peer.end() && --it->second == 0) sh.admitted_by_peer.erase(it);
    if (stranger_) sh.strangers.erase(pos_);
  }

  bool silent(std::chrono::steady_clock::time_point now, std::chrono::milliseconds floor) const {
    return heard_ && !heard_->load(std::memory_order_relaxed) && now - at_ >= floor;
  }

  // What the caps say to `remote` now, under admit_mu: admitted or not, and when admitted only
  // by taking a stranger's place, whose (`giver`).
  static bool judge_locked(const NetShared& sh, const std::string& remote, bool genuine, bool may_displace,
                           std::chrono::steady_clock::time_point now, Admission*& giver) {
    const auto& l = sh.limits;
    if (auto held = sh.admitted_by_peer.find(remote);
        held != sh.admitted_by_peer.end() && held->second >= l.conns_per_peer)
      return false;
    const bool full = sh.admitted >= l.conns || (!genuine && sh.strangers.size() >= l.stranger_conns);
    if (!full) return true;
    // Oldest first: the front is the one longest unproved. Promoted ones have left the list.
    if (may_displace && !sh.strangers.empty() && now - sh.strangers.front()->at_ >= l.silent_floor) {
      giver = sh.strangers.front();
      return true;
    }
    if (!genuine) return false;
    for (Admission* a : sh.strangers) {
      if (a->silent(now, l.silent_floor)) {
        giver = a;
        return true;
      }
    }
    if (sh.strangers.empty()) return false;
    giver = sh.strangers.front();
    return true;
  }

  std::weak_ptr<NetShared> sh_;
  std::string remote_;
  const bool genuine_;
  const std::shared_ptr<const std::atomic<bool>> heard_;
  const std::chrono::steady_clock::time_point at_;
  // Guarded by the host's admit_mu.
  std::weak_ptr<Connection> conn_;
  bool gone_ = false;
  bool stranger_ = false;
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

}  // namespace kiv::net
