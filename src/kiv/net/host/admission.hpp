#pragma once
// Admission of incoming connections under the host's caps, and the bound on a seed proof.
//
// A stranger is a peer not yet known: neither in the roster nor proved by its seed proof. Every
// bound a stranger meets, from its first packet on, and where each is enforced:
// - half-open handshakes: above kRetryAbove a Retry instead of state, kMaxHalfOpenPerSource per
//   source address and kMaxHalfOpen in all, the oldest going first (endpoint_internal.hpp;
//   Endpoint::Internal::admit in endpoint/admission.cpp);
// - the waiting queue: EndpointConfig::max_unaccepted established connections nobody has
//   accepted; a full queue refuses a Stranger, lets a StrangerMayDisplace or a Known peer take
//   the oldest waiting stranger's place, and none takes a Known one's (PeerStanding, endpoint.hpp;
//   Endpoint::Internal::make_room and on_established in endpoint/admission.cpp);
// - connections: NetHostLimits::conns in all, conns_per_peer per remote id and, of those,
//   stranger_conns for strangers; a rostered peer, or with a seed source any peer, takes the
//   oldest stranger's place when full (Admission below). The verdict is asked as the handshake
//   completes (the endpoint's `standing`, nethost.cpp), so a refused dialer learns it from its
//   dial, and taken when the host handles the connection (handle_incoming, incoming.cpp);
// - the seed proof: done within NetHostConfig::op_bound, or the connection is closed
//   (ProofDeadline below, armed in incoming.cpp);
// - streams and windows per connection: an accepted connection is restrained until the host
//   knows its peer: kRestrainedBidiStreams streams and windows that do not grow (fill_settings,
//   quic/callbacks.cpp; EndpointConfig::restrain_accepted), widened in incoming.cpp once the peer
//   is known;
// - streams host-wide: NetHostLimits::stranger_streams in the stream table; more are let go as
//   they arrive (register_stream, streams.cpp);
// - the byte share: what strangers' streams nobody subscribes to may hold,
//   NetHostLimits::stranger_unsubscribed_bytes within unsubscribed_bytes; past it their read
//   pumps wait and QUIC flow control holds the peers back (HeldBytes, eventlog.hpp; the share
//   chosen in register_stream, streams.cpp);
// - pairing greetings: a pairing connection is never in the connection table; kMaxGreetings
//   wait for their Hello at once, kMaxGreetingsPerSource per source, each for kHelloLimit
//   (PairingGate, pairing/pairhost.hpp and pairhost.cpp).

#include "kiv/net/host/host_internal.hpp"

namespace kiv::net {

// One admitted incoming connection's place under the caps, given back when it goes.
class Admission {
 public:
  // None when refused. A genuine peer (in the roster) finding the host full takes the place of
  // the oldest stranger's connection, which is closed; a stranger is refused at the cap of
  // strangers' connections, or, with `may_displace` (a host with a seed source cannot tell a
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
          out->stranger_ = true;
          out->pos_ = sh->strangers.insert(sh->strangers.end(), out.get());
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
  Admission(const std::shared_ptr<NetShared>& sh, std::string remote, const std::shared_ptr<Connection>& conn)
      : sh_(sh), remote_(std::move(remote)), conn_(conn) {}

  void give_back_locked(NetShared& sh) {
    gone_ = true;
    --sh.admitted;
    auto it = sh.admitted_by_peer.find(remote_);
    if (it != sh.admitted_by_peer.end() && --it->second == 0) sh.admitted_by_peer.erase(it);
    if (stranger_) sh.strangers.erase(pos_);
  }
  // Frees the oldest stranger's connection's place at once; its close follows.
  enum class Verdict { Refused, Admitted, Displacing };
  // What the caps say to `remote` now, under admit_mu: one place for take() and refuses(), which
  // must agree. Displacing frees the place of the oldest stranger's connection for it.
  static Verdict judge_locked(const NetShared& sh, const std::string& remote, bool genuine, bool may_displace) {
    const auto& l = sh.limits;
    if (auto held = sh.admitted_by_peer.find(remote);
        held != sh.admitted_by_peer.end() && held->second >= l.conns_per_peer)
      return Verdict::Refused;
    const bool full = sh.admitted >= l.conns || (!genuine && sh.strangers.size() >= l.stranger_conns);
    if (!full) return Verdict::Admitted;
    return (genuine || may_displace) && !sh.strangers.empty() ? Verdict::Displacing : Verdict::Refused;
  }

  static std::shared_ptr<Connection> displace_oldest_locked(NetShared& sh) {
    Admission* oldest = sh.strangers.front();
    oldest->give_back_locked(sh);
    return oldest->conn_.lock();
  }

  std::weak_ptr<NetShared> sh_;
  std::string remote_;
  std::weak_ptr<Connection> conn_;
  // Guarded by the host's admit_mu.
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
