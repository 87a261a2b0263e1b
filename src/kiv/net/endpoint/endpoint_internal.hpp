#pragma once
// The I/O shell around quic::Conn: sockets, timers, the connection-id map and the handles.
//
// Everything below runs on the endpoint's strand under its state lock, or on a writer's thread
// that found no handler running and took the lock (Stream::try_write). Internal handlers hold
// the endpoint weakly, so the endpoint dies with its last public handle; a handler that finds
// it gone does nothing.
// Datagrams are read in batches (recvmmsg); the connections they touched then report their
// events and write, so one batch of input yields one round of output. Output leaves in GSO
// batches (one sendmsg for up to 64 equal-sized datagrams). When a socket is full, the batch
// that did not fit is kept and the socket is waited on before anyone writes to it again.
//
// The shell is split by concern: sockets.cpp (sockets and datagram batches), admission.cpp
// (Initials, half-open handshakes and the waiting queue), closing.cpp (closes and the closing
// table), timers.cpp (timers, flushes and events), streams.cpp, dial.cpp, and endpoint.cpp
// (the handles). This header is what they share; nothing outside endpoint/ includes it.

#include "kiv/net/endpoint/endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace kiv::net {

// A stream's unacknowledged bytes above which writes wait; big enough to keep a fast path full.
constexpr std::size_t kSendBufferLimit = 4 << 20;
constexpr std::size_t kRecvBatch = 64;
constexpr int kRecvRounds = 16;
// With UDP_GRO the kernel hands over a peer's run of equal-sized datagrams (a GSO send, on
// loopback) as one read, up to a whole UDP payload: each read slot holds that much. The slots'
// pages are touched only as far as reads fill them.
constexpr std::size_t kRecvSlot = 65536;
// Handshakes peers started and have not completed. A flood of Initials (cheap to send, and
// their source addresses can be forged) must neither grow memory without bound nor lock real
// dialers out:
// - above kRetryAbove half-open handshakes, an Initial without a valid token of ours gets a
//   stateless Retry instead of state, so only clients that receive at their address get further;
// - one source address holds at most kMaxHalfOpenPerSource (its further Initials get a Retry, and
//   a proved one replaces that source's oldest handshake), so one host cannot fill the table;
// - at kMaxHalfOpen the oldest handshake goes, not the newest: a flood then ages itself out
//   instead of refusing whoever comes after it. Each holds about 100 KB of transport and TLS
//   state, so this cap, with those of the waiting and the unproven, keeps what strangers cost
//   to a few tens of MiB.
constexpr std::size_t kRetryAbove = 64;
constexpr std::size_t kMaxHalfOpenPerSource = 8;
constexpr std::size_t kMaxHalfOpen = 256;
// Stateless resets answer packets for connections we do not know (a peer still talking to our
// previous run). Each is shorter than what it answers, and this rate (a burst, then one per
// interval) keeps a stream of junk from making us a reflector; a restarted peer needs one per
// connection it held.
constexpr double kResetBurst = 32;
constexpr double kResetsPerSecond = 100;
// Connections in their closing or draining period, each reduced to its close (a few hundred
// bytes); beyond this many the oldest goes, and its peer's late packets go unanswered.
constexpr std::size_t kMaxClosing = 4096;
constexpr std::string_view kTooManyWaiting = "too many connections waiting";
constexpr std::string_view kTooManyHandshakes = "too many handshakes at once";
// Datagrams that may start or advance handshakes in one turn (one wake-up of the socket, or
// one round of those kept back): no more than the queue of those waiting for an accept has room
// for, within these bounds. A handshake costs far more than a datagram of a connection we have,
// so a turn never holds an established peer's answer long, and the accept loop runs between.
constexpr std::size_t kMinHandshakesPerTurn = 2;
constexpr std::size_t kMaxHandshakesPerTurn = 4;
// And no more once they have taken this long (the first always runs): one costs a few hundred
// microseconds of public-key work, more on a slow machine.
constexpr quic::Timestamp kHandshakeTurnNs = 500'000;
// Handshake datagrams kept back for later turns: of handshakes under way, and Initials that would
// start new ones. Beyond kMaxDeferred the oldest of the first is dropped (its peer sends again),
// so that a flood ages out of the queue instead of shutting out whoever comes after it. The
// Initials wait by source (detail::kMaxDeferredInitials, kDeferredInitialsPerSource): a full
// queue drops from the source that holds the most, and turns go round the sources, so a crowd
// of hosts neither pushes out a newcomer's one Initial nor makes it wait behind all of theirs;
// what it waits is a round of the sources, so the queue is short.
constexpr std::size_t kMaxDeferred = 512;
// What handshake datagrams may take of the strand at once before their share of time
// (StrangerWork::handshake_share) holds them back: a burst of dials after a restart goes through
// in one go.
constexpr double kHandshakeTimeBurstNs = 50'000'000;
// A wait for the strangers' stream budget to refill lasts at least this long, so that credit
// goes out in batches, not one wake-up per stream.
constexpr quic::Timestamp kCreditBatchNs = 10'000'000;
// How long a close waits for what was written before it to leave (pacing holds it a moment):
// past it the close goes anyway, and what a peer's full window kept back with it.
constexpr quic::Timestamp kCloseFlushNs = 1'000'000'000;
// Batches waiting for a full socket; more are dropped and count as loss.
constexpr std::size_t kMaxBacklog = 256;
constexpr int kSocketBuffer = 8 << 20;
// A dial's handshakes over a peer's addresses start this far apart: a working address answers
// on a LAN well within it, and a dead one costs no more than this.
constexpr auto kStagger = std::chrono::milliseconds(250);
// Connects waiting on a discovery lookup at once; each holds a socket until its answer or limit.
constexpr std::size_t kMaxLookups = 64;
// Due expiries a writer's thread handles in a row before it leaves the rest to the strand.
constexpr int kInlineExpiryRounds = 2;
// A writer's thread waits out an expiry this close instead of arming the timer for it.
constexpr quic::Timestamp kShortWaitNs = 20'000;

namespace detail {

struct UdpSocket {
  explicit UdpSocket(asio::io_context& io) : sock(io) {}
  asio::ip::udp::socket sock;
  SocketAddr local;
  bool wildcard = false;
  bool gso = true;
  struct Pending {
    quic::Bytes data;
    SocketAddr remote;
    std::size_t segment;
  };
  std::deque<Pending> backlog;
  bool write_waiting = false;
  std::vector<std::weak_ptr<ConnCore>> blocked;
  bool gro = false;
  std::unique_ptr<std::uint8_t[]> rxbuf;  // kRecvBatch slots of kRecvSlot
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<sockaddr_storage, kRecvBatch> src{};
  struct alignas(cmsghdr) Control {
    char buf[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvBatch> ctrl{};
  // The datagrams of a round that would start handshakes, where they lie in the read slots.
  struct Deferred {
    std::uint16_t slot;
    std::uint32_t offset;
    std::uint32_t len;
  };
  std::vector<Deferred> initials;
};

struct ReadOp {
  std::size_t n;
  bool exact;
  quic::Bytes acc;
  Completion<ReadResult> done;
};

struct WriteOp {
  quic::Bytes data;
  bool fin;
  Completion<WriteResult> done;
};

// What writers on other threads see of a stream's send side, and the writes they queued
// (Stream::try_write) for the strand to take. The strand brings `buffered`, `error` and
// `async_writes` up to date each time it has looked at the stream's writes, before any
// completion it made there can run.
struct SendGate {
  std::mutex mu;
  std::deque<quic::Bytes> queued;  // guarded by mu, as is everything below
  std::size_t queued_bytes = 0;
  std::size_t buffered = 0;  // the stream's unacknowledged bytes when the strand last looked
  std::optional<std::string> error;
  std::size_t async_writes = 0;  // async writes and finishes started and not yet completed
  bool drain_posted = false;
};

struct StreamCore {
  std::optional<ReadOp> read;
  std::deque<WriteOp> writes;
  Completion<bool> closed;  // Stream::async_wait_closed
  std::shared_ptr<SendGate> gate = std::make_shared<SendGate>();
};

struct ConnCore {
  explicit ConnCore(asio::io_context& io) : timer(io) {}
  std::unique_ptr<quic::Conn> q;
  std::size_t sock = 0;
  asio::steady_timer timer;
  quic::Timestamp armed = quic::kNever;
  bool flush_posted = false;
  bool expiry_posted = false;
  int inline_expiries = 0;  // arm()'s own rounds on a writer's thread
  bool established = false;
  bool close_reported = false;
  bool dead = false;
  // A close asked for while what was written before it had not all left: made once it has,
  // or at `until`.
  struct PendingClose {
    std::uint64_t code = 0;
    std::string reason;
    quic::Timestamp until = 0;
  };
  std::optional<PendingClose> pending_close;
  bool handed = false;   // a handle was ever made
  bool waiting = false;  // in Endpoint::established_
  PeerStanding standing = PeerStanding::Stranger;
  // Server side, until the handshake completes: its place in Endpoint::half_open_.
  bool half_open = false;
  std::list<std::shared_ptr<ConnCore>>::iterator half_open_pos;
  std::string source;
  std::uint64_t touched_gen = 0;
  Completion<ConnectResult> connect_done;
  std::weak_ptr<Connection> handle;
  std::deque<std::int64_t> incoming;
  std::deque<Completion<StreamResult>> accept_waiters;
  // Opens waiting for the peer's stream credit, each failing at its deadline.
  struct OpenWaiter {
    Completion<StreamResult> done;
    quic::Timestamp deadline = quic::kNever;
  };
  std::deque<OpenWaiter> open_waiters;
  std::unique_ptr<asio::steady_timer> open_timer;
  quic::Timestamp open_armed = quic::kNever;
  // Server side, from its handshake on: when it completed, whether the peer has spoken since
  // (Arrival::heard), and the application's place for it (Arrival::place; guarded by mu).
  quic::Timestamp established_at = 0;
  quic::Timestamp handshake_rtt = 0;  // fixed before the first handle exists
  std::shared_ptr<std::atomic<bool>> heard;
  std::shared_ptr<void> place;
  bool owing = false;  // in Endpoint::owing_
  std::vector<Completion<CloseInfo>> closed_waiters;
  std::unordered_map<std::int64_t, StreamCore> streams;
  std::vector<detail::CidKey> cids;
  // Fixed before the first handle exists; read from any thread.
  std::string alpn;
  NodeId remote{};
  // Changes on the strand, read from any thread.
  mutable std::mutex mu;
  SocketAddr remote_addr;
  std::optional<CloseInfo> close;
};

}  // namespace detail

using detail::ConnCore;
using detail::UdpSocket;

struct Endpoint::Internal {
  using CorePtr = std::shared_ptr<ConnCore>;

  // `f` run under the state lock: every handler on the strand is wrapped in it.
  template <class F>
  static auto locked(const Endpoint& ep, F f) {
    return [mu = ep.state_mu_, f = std::move(f)](auto&&... args) mutable {
      std::lock_guard lock(*mu);
      f(std::forward<decltype(args)>(args)...);
    };
  }

  // ----- sending -----------------------------------------------------------------------------

  enum class Sent { All, WouldBlock, Dropped };

  // Sends datagrams [data, data+len) of `segment` bytes each; `done` counts bytes that left.
  static Sent send_datagrams(UdpSocket& s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                             std::size_t segment, std::size_t& done);

  static void keep_in_backlog(UdpSocket& s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                              std::size_t segment);

  // A stateless answer of `n` bytes of `buf` (none when n is 0): true, for the answered.
  static bool send_answer(UdpSocket& s, const SocketAddr& to, std::span<const std::uint8_t> buf, std::size_t n) {
    std::size_t done = 0;
    if (n > 0) send_datagrams(s, to, buf.data(), n, n, done);
    return true;
  }

  struct Sink final : quic::TxSink {
    Sink(Endpoint& e, UdpSocket& s, CorePtr c) : ep(e), sock(s), core(std::move(c)) {}
    bool send(const quic::TxBatch& b) override {
      if (!sock.backlog.empty()) {
        keep_in_backlog(sock, b.remote, b.data, b.len, b.segment);
        block();
        return false;
      }
      std::size_t done = 0;
      if (send_datagrams(sock, b.remote, b.data, b.len, b.segment, done) == Sent::WouldBlock) {
        keep_in_backlog(sock, b.remote, b.data + done, b.len - done, b.segment);
        block();
        return false;
      }
      return true;
    }
    void block() {
      if (core) sock.blocked.push_back(core);
      wait_writable(ep, sock);
    }
    Endpoint& ep;
    UdpSocket& sock;
    CorePtr core;
  };

  static void wait_writable(Endpoint& ep, UdpSocket& s);

  static void on_writable(Endpoint& ep, UdpSocket& s);

  // ----- receiving ---------------------------------------------------------------------------

  static void start_read(Endpoint& ep, std::size_t i);

  static void on_readable(Endpoint& ep, std::size_t i);

  // One turn's budget of handshake work. With `defer_initials`, an Initial that would start a
  // new handshake only sets `initial`: a turn takes those after the datagrams of connections it
  // already has.
  struct Turn {
    std::size_t handshakes = 0;
    quic::Timestamp spent = 0;  // on handshake datagrams
    bool defer_initials = false;
    bool initial = false;
  };
  static std::size_t handshakes_per_turn(const Endpoint& ep);
  // Whether the turn may do more handshake work: its count, and the handshakes' share of the
  // strand's time.
  static bool may_handshake(Endpoint& ep, const Turn& turn);
  // Runs `work`, a handshake datagram's, on the turn's count and the share's time.
  template <class F>
  static void handshake_work(Endpoint& ep, Turn& turn, F work) {
    --turn.handshakes;
    const quic::Timestamp t0 = quic::now_ns();
    work();
    const quic::Timestamp took = quic::now_ns() - t0;
    turn.spent += took;
    ep.handshake_time_.tokens -= static_cast<double>(took);
  }

  // A datagram to its connection, or a new one; with a turn, handshake work past its budget is
  // kept back (defer) for a later turn.
  static CorePtr route(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                       quic::Timestamp now, Turn* turn = nullptr);

  static void defer(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                    bool initial);
  // Posts a turn of the datagrams kept back, unless one is posted already.
  static void post_drain(Endpoint& ep);
  // One turn of the datagrams kept back; posts the next while any are left.
  static void drain_deferred(Endpoint& ep);

  // The answers to a client Initial that cost no handshake: nothing to a bad token, a stateless
  // refusal, a Retry. True when it has had its answer; otherwise it may start a handshake, and
  // `token` and `from_source` (the half-open handshakes of its source) say what admit needs.
  static bool answer_statelessly(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                                 quic::Timestamp now, quic::RetryToken& token, std::size_t& from_source);
  // A client Initial for no connection of ours: a new handshake, a Retry, or nothing.
  static CorePtr admit(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                       quic::Timestamp now);
  // The handshake of an Initial that had no stateless answer, unless the strangers' budget of
  // handshakes refuses it.
  static CorePtr start_handshake(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                                 quic::Timestamp now, const quic::RetryToken& token, std::size_t from_source);

  static void leave_half_open(Endpoint& ep, ConnCore& core);

  // Drops the oldest half-open handshake (of `source`, when given) without a word to its peer.
  static void abandon_oldest_half_open(Endpoint& ep, const std::string* source);

  // A short-header packet for no connection of ours: most likely a peer that still talks to a
  // connection of our previous run. A stateless reset tells it at once that the connection is gone
  // (our reset secret comes from the node key, so the peer recognises the token).
  static void answer_unknown_short(Endpoint& ep, UdpSocket& s, const SocketAddr& from,
                                   std::span<const std::uint8_t> pkt, quic::Timestamp now);

  // A late packet for a connection in its closing period: answered with its close, at the
  // 1st, 2nd, 4th, ... packet, so a peer that keeps sending gets ever fewer answers.
  static void answer_closed(Endpoint& ep, detail::Closed& c);

  // ----- connection bookkeeping --------------------------------------------------------------

  static void add_conn(Endpoint& ep, const CorePtr& core);
  // The peer's address, in core->remote_addr and Endpoint::by_remote_.
  static void set_remote(Endpoint& ep, const CorePtr& core, const SocketAddr& to);
  static void unindex_remote(Endpoint& ep, ConnCore& core);

  static void destroy(Endpoint& ep, const CorePtr& core);

  // Posts EndpointConfig::on_unfinished_gone, unless a run is already on its way.
  static void report_unfinished_gone(Endpoint& ep);

  static std::shared_ptr<Connection> make_handle(Endpoint& ep, const CorePtr& core);

  // A conn that has started closing leaves the live tables at once: from here its close answers
  // for it, in the closing table, until its closing period ends.
  static void retire(Endpoint& ep, const CorePtr& core);

  // Drops the closing table's oldest entry; once the table is empty, its memory goes too.
  static void forget_oldest_closed(Endpoint& ep);

  // One timer for the whole table, due when its oldest entry's period ends. Periods are about
  // equally long, so the oldest is nearly always the first to end; one that ends later than a
  // newer one holds that newer one a little longer, never without bound.
  static void arm_closing(Endpoint& ep);

  static void leave_waiting(Endpoint& ep, ConnCore& core);

  // Whether a newcomer may take `core`'s place: it is not known, has sent nothing, and is older
  // than the endpoint's silent floor.
  static bool displaceable(const Endpoint& ep, const ConnCore& core, quic::Timestamp now);

  // The waiting connection that gives up its place for a peer of `standing`, or null: for a
  // StrangerMayDisplace the oldest displaceable one, for a Known peer that or else the oldest
  // that is not known.
  static CorePtr room_giver(Endpoint& ep, PeerStanding standing, quic::Timestamp now);

  // Frees a place among the waiting for a peer of `standing`. False when none may.
  static bool make_room(Endpoint& ep, PeerStanding standing);

  // The strangers' stream budget: `core`'s ended streams wait for their credit, and the
  // budget pays them as it refills.
  static void owe_credit(Endpoint& ep, const CorePtr& core);
  static void pay_credit(Endpoint& ep);

  // Fails the opens that waited past their deadline, and arms the conn's open timer for the next.
  static void expire_opens(Endpoint& ep, const CorePtr& core);

  static std::shared_ptr<Stream> make_stream(const CorePtr& core, std::int64_t sid);

  static std::string close_text(const CorePtr& core);

  // After any call into the conn: react to its events, write, and see whether it ended.
  static void after_io(Endpoint& ep, const CorePtr& core);

  static void write(Endpoint& ep, const CorePtr& core);

  static void schedule_flush(Endpoint& ep, const CorePtr& core);

  static void arm(Endpoint& ep, const CorePtr& core);

  static void handle_events(Endpoint& ep, const CorePtr& core);

  static void on_established(Endpoint& ep, const CorePtr& core);

  // The oldest waiting connection, taken; null when none waits.
  static std::shared_ptr<Connection> take_waiting(Endpoint& ep);

  static void serve_accepts(Endpoint& ep);

  static void report_close(Endpoint& ep, const CorePtr& core);

  static void close_conn(Endpoint& ep, const CorePtr& core, std::uint64_t code, std::string_view reason);

  // ----- streams -----------------------------------------------------------------------------

  static void report_stream_closed(const CorePtr& core, std::int64_t sid);

  static void serve_accept_bi(const CorePtr& core);

  static void try_opens(const CorePtr& core);

  static void try_read(Endpoint& ep, const CorePtr& core, std::int64_t sid);

  // Hands what other threads queued to the transport, in order and ahead of any async write
  // (none is under way while they queue). True when there was anything.
  static bool take_gate(const CorePtr& core, std::int64_t sid, detail::SendGate& g);

  // Tells the gate how the send side stands after `completed` async writes were completed.
  static void update_gate(const CorePtr& core, std::int64_t sid, detail::SendGate& g, std::size_t completed);

  static void drain_gate(Endpoint& ep, const CorePtr& core, std::int64_t sid);

  static void try_writes(Endpoint& ep, const CorePtr& core, std::int64_t sid);

  // ----- connecting --------------------------------------------------------------------------

  // One connect over every address of the peer: handshakes start in dial order, the next one
  // kStagger after the last or at once when every started one has failed; the first confirmed
  // handshake wins and the others are closed. Strand-only, like the conns it starts.
  struct Race {
    explicit Race(asio::io_context& io) : timer(io) {}
    NodeId peer{};
    std::string alpn;
    std::vector<std::pair<std::size_t, SocketAddr>> targets;  // (socket, remote) in dial order
    std::size_t next = 0;
    std::size_t running = 0;
    std::vector<std::weak_ptr<ConnCore>> attempts;
    std::vector<std::pair<SocketAddr, std::string>> failures;
    asio::steady_timer timer;
    detail::Completion<ConnectResult> done;  // empty once the race is decided
  };
  using RacePtr = std::shared_ptr<Race>;

  // The addresses some local socket can reach, once each, in list order with the families
  // interleaved (starting with the first one's), so one broken family costs one stagger step.
  static std::vector<std::pair<std::size_t, SocketAddr>> dial_order(const Endpoint& ep,
                                                                    const std::vector<SocketAddr>& addrs);

  static void connect(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done);

  // A connect to an id that the book does not hold waits for discovery to find it.
  static void look_up(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done);

  static void dial(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done);

  // Starts the next handshake (skipping addresses whose conn cannot even be created), arms the
  // stagger for the one after, and fails the race once nothing runs and nothing is left.
  static void start_next(Endpoint& ep, const RacePtr& race);

  static void on_attempt(Endpoint& ep, const RacePtr& race, const SocketAddr& remote, ConnectResult r);

  // A race whose endpoint went while it waited fails instead of never completing.
  static void resume(const std::weak_ptr<Endpoint>& w, const RacePtr& race);

  static void fail_race(const RacePtr& race);

  // ----- the runtime's end ------------------------------------------------------------------

  // The io_context is going and runs no handler again: every completion still parked here is
  // dropped unrun. Its frame or captures often hold this endpoint (or a connection or stream of
  // it), which holds the completion, so nothing else would ever free the two.
  static void drop_parked(Endpoint& ep);

  // ----- sockets -----------------------------------------------------------------------------

  static std::expected<std::unique_ptr<UdpSocket>, std::string> open_socket(asio::io_context& io, const SocketAddr& at,
                                                                            bool optional_v6, bool& skipped);
};

}  // namespace kiv::net
