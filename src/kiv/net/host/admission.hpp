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
// - connections: NetHostLimits::conns in all, conns_per_peer per remote id (a member at it
//   takes the place of its own oldest connection that carries no open stream) and, of those,
//   stranger_conns for strangers; when full, a rostered peer takes the place of a stranger that
//   has stayed silent past NetHostLimits::silent_floor (failing that, the oldest stranger's), and
//   with a seed source any peer that of a stranger whose proof has stopped moving (a step waiting
//   on the peer for the floor and kProofStepRoundTrips of its round trip), of the source holding
//   the most; finding none, a stranger waits for one in a bounded queue of its own
//   (NetHostLimits::stranger_queue; Admission below). The place is taken once, as the
//   handshake completes (the endpoint's `standing`, nethost.cpp), so a refused dialer learns it
//   from its dial, and handed to handle_incoming (incoming.cpp) with the connection; a queued
//   stranger's is taken later, or its connection closed once its wait is over or it is pushed
//   out of the queue;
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

#include "kiv/net/endpoint/alarm.hpp"
#include "kiv/net/host/host_internal.hpp"

namespace kiv::net {

// A step of a proof that waits on the peer: its flight and a loss recovered.
inline constexpr int kProofStepRoundTrips = 4;

// One admitted incoming connection's place under the caps, given back when it goes. Taken once,
// as the handshake completes (the endpoint's `standing`, nethost.cpp), and handed to
// handle_incoming with the connection: a dialer given a place is not refused afterwards. A
// stranger may instead be given a place in the queue, and its place later (wait_for_place); a
// queued one is still closed when its wait runs out or it is pushed out of the queue.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  // None when refused. A peer finding the host full may take the place of a stranger's
  // connection, which is closed: a genuine one (in the roster) that of the oldest stranger that
  // has sent nothing for NetHostLimits::silent_floor, or else of the oldest stranger. With
  // `may_displace` (a host with a seed source cannot tell a member before its proof) any peer
  // first takes that of a stranger whose proof is not moving: one waiting on its peer longer
  // than the floor and kProofStepRoundTrips of its round trip, of the source holding the most
  // strangers' places, the oldest among equals. A member proves in a few round trips, and one
  // far away has as many more, so a member under way is never displaced and a byte sent now
  // and then keeps no place. A stranger finding none waits in the queue. `heard` is the
  // connection's Arrival::heard; null counts as heard. `source` is the peer's address without
  // its port.
  // A member at its per-peer cap takes the place of its own oldest connection that carries no
  // open stream (own_place_locked), which is closed likewise.
  static std::shared_ptr<Admission> take(const std::shared_ptr<NetShared>& sh, const std::string& remote,
                                         bool genuine, bool may_displace,
                                         std::shared_ptr<const std::atomic<bool>> heard, std::string source,
                                         std::chrono::nanoseconds rtt) {
    std::shared_ptr<Connection> displaced;
    std::shared_ptr<Admission> out;
    bool no_room = false;
    {
      std::lock_guard lock(sh->admit_mu);
      const auto now = Clock::now();
      Admission* giver = nullptr;
      const Verdict v = judge_locked(*sh, remote, genuine, may_displace, now, giver);
      if (v == Verdict::Refuse) return nullptr;
      out = std::shared_ptr<Admission>(new Admission(sh, remote, genuine, std::move(heard), now, std::move(source),
                                                     step_allowance(sh->limits.silent_floor, rtt,
                                                                    kProofStepRoundTrips)));
      if (v == Verdict::Queue) {
        if (out->enqueue_locked(*sh)) return out;
        out->gone_ = no_room = true;  // let go of outside the lock
      } else {
        if (giver != nullptr) {
          giver->give_back_locked(*sh);
          displaced = giver->conn_.lock();
        }
        out->count_in_locked(*sh);
      }
    }
    if (no_room) return nullptr;
    // Not from here: this runs on the endpoint's strand, inside its handling of another peer.
    if (displaced) close_later(*sh, std::move(displaced));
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
  // How its proof stands, for the caps.
  const std::shared_ptr<ProofProgress>& progress() const { return progress_; }
  // For a stranger given a place in the queue: waits, at most NetHostLimits::stranger_wait, for a
  // stranger's place to free or to lose its protection, and takes it. False when none came, or
  // when pushed out of the queue by a newcomer of a source holding fewer.
  asio::awaitable<bool> wait_for_place() {
    auto sh = sh_.lock();
    if (!sh) co_return false;
    {
      std::lock_guard lock(sh->admit_mu);
      if (!queued_) co_return !gone_;
    }
    const auto gives_up = Clock::now() + sh->limits.stranger_wait;
    for (;;) {
      const auto now = Clock::now();
      auto wake_at = std::min(gives_up, now + sh->limits.silent_floor);
      Aftermath after;
      bool in = false, out = false;
      {
        std::lock_guard lock(sh->admit_mu);
        settle_locked(*sh, now, after);
        if (!queued_) {
          in = !gone_;
          out = gone_;
        } else if (now >= gives_up) {
          leave_queue_locked(*sh);
          gone_ = true;
          out = true;
        } else if (auto lapse = next_lapse_locked(*sh, now)) {
          wake_at = std::min(wake_at, *lapse);
        }
      }
      after.run(*sh);
      if (in) co_return true;
      if (out) co_return false;
      co_await alarm_->async_sleep(wake_at, asio::use_awaitable);
    }
  }
  // The connection is in the table: from now on its streams say whether it is in use.
  void registered(std::shared_ptr<const ConnLife> life) {
    auto sh = sh_.lock();
    if (!sh) return;
    std::lock_guard lock(sh->admit_mu);
    life_ = std::move(life);
  }
  // The peer has passed the seed proof: it is no longer a stranger.
  void promote() {
    auto sh = sh_.lock();
    if (!sh) return;
    Aftermath after;
    {
      std::lock_guard lock(sh->admit_mu);
      if (gone_) return;
      proved_ = true;
      if (!stranger_) return;
      leave_strangers_locked(*sh);
      settle_locked(*sh, Clock::now(), after);
    }
    after.run(*sh);
  }
  ~Admission() {
    auto sh = sh_.lock();
    if (!sh) return;
    Aftermath after;
    {
      std::lock_guard lock(sh->admit_mu);
      if (queued_) {
        leave_queue_locked(*sh);
      } else if (!gone_) {
        give_back_locked(*sh);
        settle_locked(*sh, Clock::now(), after);
      }
    }
    after.run(*sh);
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  enum class Verdict : std::uint8_t { Refuse, Admit, Queue };
  // What a change under admit_mu leaves to do outside it.
  struct Aftermath {
    std::vector<std::shared_ptr<Connection>> close;
    std::vector<std::shared_ptr<Alarm>> wake;
    void run(NetShared& sh) {
      for (auto& c : close) close_later(sh, std::move(c));
      for (auto& a : wake) a->wake();
    }
  };

  Admission(const std::shared_ptr<NetShared>& sh, std::string remote, bool genuine,
            std::shared_ptr<const std::atomic<bool>> heard, Clock::time_point at, std::string source,
            std::chrono::nanoseconds allowance)
      : sh_(sh),
        remote_(std::move(remote)),
        genuine_(genuine),
        heard_(std::move(heard)),
        at_(at),
        source_(std::move(source)),
        allowance_(std::chrono::duration_cast<Clock::duration>(allowance)),
        progress_(std::make_shared<ProofProgress>(at)),
        alarm_(Alarm::make(sh->ex)) {}

  static void close_later(NetShared& sh, std::shared_ptr<Connection> c) {
    asio::post(sh.ex, [c = std::move(c)] { c->close(kCloseConnLimit, "connection limit reached"); });
  }
  static std::size_t count_of(const std::unordered_map<std::string, std::size_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  static void drop_count(std::unordered_map<std::string, std::size_t>& m, const std::string& k) {
    auto it = m.find(k);
    if (it != m.end() && --it->second == 0) m.erase(it);
  }

  static std::size_t peer_count(const NetShared& sh, const std::string& remote) {
    auto it = sh.admitted_by_peer.find(remote);
    return it == sh.admitted_by_peer.end() ? 0 : it->second.size();
  }
  void count_in_locked(NetShared& sh) {
    auto& mine = sh.admitted_by_peer[remote_];
    peer_pos_ = mine.insert(mine.end(), this);
    ++sh.admitted;
    if (!genuine_) {
      stranger_ = true;
      pos_ = sh.strangers.insert(sh.strangers.end(), this);
      ++sh.strangers_by_source[source_];
    }
  }
  void leave_strangers_locked(NetShared& sh) {
    sh.strangers.erase(pos_);
    drop_count(sh.strangers_by_source, source_);
    stranger_ = false;
  }
  void give_back_locked(NetShared& sh) {
    gone_ = true;
    --sh.admitted;
    auto it = sh.admitted_by_peer.find(remote_);
    it->second.erase(peer_pos_);
    if (it->second.empty()) sh.admitted_by_peer.erase(it);
    if (stranger_) leave_strangers_locked(sh);
  }

  // A member (rostered, or proved on one of its connections) at its per-peer cap: whether its
  // newcomer may take the place of its own oldest registered connection that carries no open
  // stream (`giver`). One still in its proof is busy with it; a stranger stays refused. Under
  // admit_mu; `mine` is the peer's places, oldest first.
  static bool own_place_locked(const std::list<Admission*>& mine, bool genuine, Admission*& giver) {
    if (!genuine && std::none_of(mine.begin(), mine.end(), [](const Admission* a) { return a->proved_; }))
      return false;
    for (Admission* a : mine) {
      if (a->life_ && a->life_->open.load(std::memory_order_relaxed) == 0) {
        giver = a;
        return true;
      }
    }
    return false;
  }

  // The queue is bounded per source and in all. When full, the source holding the most
  // (strangers' places and queue alike) gives up its oldest waiting one, when that is more than
  // the newcomer's holds and more than one: a source's only one is never pushed out.
  bool enqueue_locked(NetShared& sh) {
    const auto& l = sh.limits;
    const std::size_t queued_mine = count_of(sh.queued_by_source, source_);
    if (queued_mine >= l.stranger_queue_per_source) return false;
    if (sh.stranger_queue.size() >= l.stranger_queue) {
      const std::size_t mine = queued_mine + count_of(sh.strangers_by_source, source_);
      const std::string* most = nullptr;
      std::size_t most_n = 0;
      for (const auto& [src, n] : sh.queued_by_source) {
        const std::size_t total = n + count_of(sh.strangers_by_source, src);
        if (total > most_n) most = &src, most_n = total;
      }
      if (most == nullptr || most_n <= mine || most_n < 2) return false;
      const std::string giver = *most;
      for (Admission* w : sh.stranger_queue) {
        if (w->source_ != giver) continue;
        w->leave_queue_locked(sh);
        w->gone_ = true;
        w->alarm_->wake();
        break;
      }
    }
    queued_ = true;
    qpos_ = sh.stranger_queue.insert(sh.stranger_queue.end(), this);
    ++sh.queued_by_source[source_];
    return true;
  }
  void leave_queue_locked(NetShared& sh) {
    sh.stranger_queue.erase(qpos_);
    drop_count(sh.queued_by_source, source_);
    queued_ = false;
  }

  // A stranger whose proof waits on its peer past its allowance.
  bool lapsed(Clock::time_point now) const {
    const auto since = progress_->awaited_since();
    return since && now - *since >= allowance_;
  }
  static std::optional<Clock::time_point> next_lapse_locked(const NetShared& sh, Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (const Admission* a : sh.strangers) {
      const auto since = a->progress_->awaited_since();
      if (!since) continue;
      const auto at = *since + a->allowance_;
      if (at > now && (!next || at < *next)) next = at;
    }
    return next;
  }
  // The stranger whose proof is not moving, of the source holding the most strangers' places,
  // the oldest among equals; null when none.
  static Admission* lapsed_giver_locked(const NetShared& sh, Clock::time_point now) {
    Admission* giver = nullptr;
    std::size_t most = 0;
    for (Admission* a : sh.strangers) {
      if (!a->lapsed(now)) continue;
      const std::size_t n = count_of(sh.strangers_by_source, a->source_);
      if (n > most) giver = a, most = n;
    }
    return giver;
  }

  // Gives strangers' places to waiting ones while any can be had: a free one, or one whose proof
  // is not moving. The waiter whose source holds the fewest goes first, the oldest among equals.
  static void settle_locked(NetShared& sh, Clock::time_point now, Aftermath& after) {
    const auto& l = sh.limits;
    while (!sh.stranger_queue.empty()) {
      Admission* chosen = nullptr;
      std::size_t fewest = SIZE_MAX;
      for (Admission* w : sh.stranger_queue) {
        const std::size_t n = count_of(sh.strangers_by_source, w->source_);
        if (n < fewest) chosen = w, fewest = n;
      }
      const bool room = sh.admitted < l.conns && sh.strangers.size() < l.stranger_conns;
      Admission* giver = room ? nullptr : lapsed_giver_locked(sh, now);
      if (!room && giver == nullptr) return;
      chosen->leave_queue_locked(sh);
      after.wake.push_back(chosen->alarm_);
      auto conn = chosen->conn_.lock();
      if ((conn && conn->close_info()) || peer_count(sh, chosen->remote_) >= l.conns_per_peer) {
        chosen->gone_ = true;
        continue;
      }
      if (giver != nullptr) {
        giver->give_back_locked(sh);
        if (auto c = giver->conn_.lock()) after.close.push_back(std::move(c));
      }
      chosen->count_in_locked(sh);
      chosen->progress_->working();  // the host owes it its proof's start from now
    }
  }

  bool silent(Clock::time_point now, std::chrono::milliseconds floor) const {
    return heard_ && !heard_->load(std::memory_order_relaxed) && now - at_ >= floor;
  }

  // What the caps say to `remote` now, under admit_mu: admitted, queued or refused, and when
  // admitted only by taking a stranger's place, whose (`giver`).
  static Verdict judge_locked(const NetShared& sh, const std::string& remote, bool genuine, bool may_displace,
                              Clock::time_point now, Admission*& giver) {
    const auto& l = sh.limits;
    if (auto held = sh.admitted_by_peer.find(remote);
        held != sh.admitted_by_peer.end() && held->second.size() >= l.conns_per_peer)
      return own_place_locked(held->second, genuine, giver) ? Verdict::Admit : Verdict::Refuse;
    const bool full = sh.admitted >= l.conns || (!genuine && sh.strangers.size() >= l.stranger_conns);
    // Those already waiting go first.
    if (!full && (genuine || sh.stranger_queue.empty())) return Verdict::Admit;
    if (!full) return Verdict::Queue;
    if (may_displace) {
      if ((giver = lapsed_giver_locked(sh, now)) != nullptr && (genuine || sh.stranger_queue.empty()))
        return Verdict::Admit;
      giver = nullptr;
      if (!genuine) return Verdict::Queue;
    }
    if (!genuine) return Verdict::Refuse;
    for (Admission* a : sh.strangers) {
      if (a->silent(now, l.silent_floor)) {
        giver = a;
        return Verdict::Admit;
      }
    }
    if (sh.strangers.empty()) return Verdict::Refuse;
    giver = sh.strangers.front();
    return Verdict::Admit;
  }

  std::weak_ptr<NetShared> sh_;
  std::string remote_;
  const bool genuine_;
  const std::shared_ptr<const std::atomic<bool>> heard_;
  const Clock::time_point at_;
  const std::string source_;
  const Clock::duration allowance_;
  const std::shared_ptr<ProofProgress> progress_;
  const std::shared_ptr<Alarm> alarm_;
  // Guarded by the host's admit_mu.
  std::weak_ptr<Connection> conn_;
  std::shared_ptr<const ConnLife> life_;
  bool gone_ = false;
  bool stranger_ = false;
  bool queued_ = false;
  bool proved_ = false;
  std::list<Admission*>::iterator pos_;
  std::list<Admission*>::iterator qpos_;
  std::list<Admission*>::iterator peer_pos_;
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
