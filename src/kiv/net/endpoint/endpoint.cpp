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

#include "kiv/net/endpoint/endpoint.hpp"

#include "kiv/net/endpoint/discovery.hpp"
#include "kiv/net/endpoint/address_book.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace kiv::net {

namespace {

// A stream's unacknowledged bytes above which writes wait; big enough to keep a fast path full.
constexpr std::size_t kSendBufferLimit = 4 << 20;
constexpr std::size_t kRecvBatch = 64;
constexpr int kRecvRounds = 16;
// Handshakes peers started and have not completed. A flood of Initials (cheap to send, and
// their source addresses can be forged) must neither grow memory without bound nor lock real
// dialers out:
// - above kRetryAbove half-open handshakes, an Initial without a valid token of ours gets a
//   stateless Retry instead of state, so only clients that receive at their address get further;
// - one source address holds at most kMaxHalfOpenPerSource (its further Initials get a Retry, and
//   a proved one replaces that source's oldest handshake), so one host cannot fill the table;
// - at kMaxHalfOpen the oldest handshake goes, not the newest: a flood then ages itself out
//   instead of refusing whoever comes after it.
constexpr std::size_t kRetryAbove = 64;
constexpr std::size_t kMaxHalfOpenPerSource = 8;
constexpr std::size_t kMaxHalfOpen = 1024;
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

std::atomic<bool> g_clock_correction{true};

std::string errno_text(int err) { return std::strerror(err); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}


}  // namespace

std::string EndpointError::message() const {
  return kind_ == Kind::Bind ? fmt::format("endpoint bind failed: {}", cause_) : fmt::format("connect failed: {}", cause_);
}

TransportConfig transport_config() {
  using namespace std::chrono_literals;
  return TransportConfig{15s, 60s};
}

void set_clock_correction_enabled(bool enabled) { g_clock_correction.store(enabled, std::memory_order_relaxed); }
bool clock_correction_enabled() { return g_clock_correction.load(std::memory_order_relaxed); }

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
  std::vector<std::uint8_t> rxbuf;
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iov{};
  std::array<sockaddr_storage, kRecvBatch> src{};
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
  std::deque<Completion<StreamResult>> open_waiters;
  std::vector<Completion<CloseInfo>> closed_waiters;
  std::unordered_map<std::int64_t, StreamCore> streams;
  std::vector<std::string> cids;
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
                             std::size_t segment, std::size_t& done) {
    int fd = s.sock.native_handle();
    while (done < len) {
      std::size_t chunk = len - done;
      bool gso = s.gso && chunk > segment;
      if (!gso) chunk = std::min(chunk, segment);
      iovec iov{const_cast<std::uint8_t*>(data + done), chunk};
      msghdr mh{};
      mh.msg_name = const_cast<sockaddr*>(to.data());
      mh.msg_namelen = to.size();
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      if (gso) {
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
      ssize_t n;
      do {
        n = ::sendmsg(fd, &mh, 0);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) {
        done += chunk;
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Sent::WouldBlock;
      if (gso && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
        s.gso = false;  // the path cannot segment: send one datagram per call from now on
        continue;
      }
      return Sent::Dropped;  // unreachable and the like: the transport sees it as loss
    }
    return Sent::All;
  }

  static void keep_in_backlog(UdpSocket& s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                              std::size_t segment) {
    if (s.backlog.size() >= kMaxBacklog) return;
    s.backlog.push_back(UdpSocket::Pending{quic::Bytes(data, data + len), to, segment});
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

  static void wait_writable(Endpoint& ep, UdpSocket& s) {
    if (s.write_waiting) return;
    s.write_waiting = true;
    s.sock.async_wait(
        asio::socket_base::wait_write,
        asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this(), sp = &s](std::error_code ec) {
                              auto self = w.lock();
                              if (!self || ec == asio::error::operation_aborted) return;
                              sp->write_waiting = false;
                              on_writable(*self, *sp);
                            })));
  }

  static void on_writable(Endpoint& ep, UdpSocket& s) {
    while (!s.backlog.empty()) {
      auto& p = s.backlog.front();
      std::size_t done = 0;
      if (send_datagrams(s, p.remote, p.data.data(), p.data.size(), p.segment, done) == Sent::WouldBlock) {
        p.data.erase(p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(done));
        wait_writable(ep, s);
        return;
      }
      s.backlog.pop_front();
    }
    auto blocked = std::move(s.blocked);
    s.blocked.clear();
    for (auto& w : blocked) {
      if (auto core = w.lock()) after_io(ep, core);
    }
  }

  // ----- receiving ---------------------------------------------------------------------------

  static void start_read(Endpoint& ep, std::size_t i) {
    ep.sockets_[i]->sock.async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this(), i](std::error_code ec) {
                              auto self = w.lock();
                              if (!self || ec == asio::error::operation_aborted) return;
                              on_readable(*self, i);
                              start_read(*self, i);
                            })));
  }

  static void on_readable(Endpoint& ep, std::size_t i) {
    UdpSocket& s = *ep.sockets_[i];
    // Weak: a handshake abandoned later in the same batch (a flood can start and abandon
    // hundreds in one) must go at once, not hold its whole state until the batch ends.
    std::vector<std::weak_ptr<ConnCore>> touched;
    static std::atomic<std::uint64_t> gen_counter{0};
    const std::uint64_t gen = gen_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    for (int round = 0; round < kRecvRounds; ++round) {
      for (std::size_t k = 0; k < kRecvBatch; ++k) {
        s.iov[k] = iovec{s.rxbuf.data() + k * quic::kMaxRxDatagram, quic::kMaxRxDatagram};
        auto& h = s.msgs[k].msg_hdr;
        h = msghdr{};
        h.msg_name = &s.src[k];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &s.iov[k];
        h.msg_iovlen = 1;
        s.msgs[k].msg_len = 0;
      }
      int n = ::recvmmsg(s.sock.native_handle(), s.msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      quic::Timestamp now = quic::now_ns();
      for (int k = 0; k < n; ++k) {
        auto& h = s.msgs[static_cast<std::size_t>(k)].msg_hdr;
        if ((h.msg_flags & MSG_TRUNC) != 0) continue;
        SocketAddr from(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
        if (from.empty()) continue;
        std::span<const std::uint8_t> pkt(s.rxbuf.data() + static_cast<std::size_t>(k) * quic::kMaxRxDatagram,
                                          s.msgs[static_cast<std::size_t>(k)].msg_len);
        if (auto core = route(ep, i, from, pkt, now); core && core->touched_gen != gen) {
          core->touched_gen = gen;
          touched.push_back(core);
        }
      }
      if (static_cast<std::size_t>(n) < kRecvBatch) break;
    }
    // Completions of reads go out first; the flush that follows then carries the ACKs together
    // with whatever those completions wrote.
    for (auto& w : touched) {
      auto core = w.lock();
      if (!core || core->dead) continue;
      handle_events(ep, core);
      schedule_flush(ep, core);
    }
  }

  static CorePtr route(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                       quic::Timestamp now) {
    UdpSocket& s = *ep.sockets_[i];
    auto info = quic::decode_packet(pkt);
    if (!info) return nullptr;
    if (info->needs_version_negotiation) {
      if (info->long_header && pkt.size() >= 1200) {
        std::array<std::uint8_t, 256> buf{};
        if (auto n = quic::write_version_negotiation(buf, *info); n > 0) {
          std::size_t done = 0;
          send_datagrams(s, from, buf.data(), n, n, done);
        }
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
      core->q->recv(ep.sockets_[core->sock]->local, from, pkt, now);
      return core;
    }
    if (auto it = ep.closing_by_cid_.find(info->dcid); it != ep.closing_by_cid_.end()) {
      answer_closed(ep, *it->second);
      return nullptr;
    }
    if (ep.closed_) return nullptr;
    if (!info->long_header) {
      // A stateless reset carries no id of ours: its end tells which connection it is for.
      for (const auto& core : ep.conns_) {
        if (!core->dead && core->q->remote_addr() == from && core->q->take_stateless_reset(pkt, now)) return core;
      }
      answer_unknown_short(ep, s, from, pkt, now);
      return nullptr;
    }
    if (!quic::is_initial(pkt)) return nullptr;
    return admit(ep, i, from, pkt, now);
  }

  // A client Initial for no connection of ours: a new handshake, a Retry, or nothing.
  static CorePtr admit(Endpoint& ep, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> pkt,
                       quic::Timestamp now) {
    UdpSocket& s = *ep.sockets_[i];
    auto token = quic::check_retry_token(ep.retry_secret_, pkt, from, now);
    if (token.kind == quic::RetryToken::Kind::Invalid) return nullptr;  // forged, stale or replayed elsewhere
    if (ep.established_.size() >= ep.max_unaccepted_) {
      // The accepted wait for their accept: a handshake now would be finished only to be closed.
      // Unless a waiting one may give up its place, it is refused before any work on it;
      // otherwise the client's address is proved first.
      std::array<std::uint8_t, 256> buf{};
      std::size_t n = 0;
      if (!ep.standing_ || ep.waiting_known_ >= ep.established_.size()) {
        n = quic::write_refusal(buf, pkt, kTooManyWaiting);
      } else if (token.kind != quic::RetryToken::Kind::Valid) {
        n = quic::write_retry(buf, ep.retry_secret_, pkt, from, now);
      }
      if (n > 0) {
        std::size_t done = 0;
        send_datagrams(s, from, buf.data(), n, n, done);
        return nullptr;
      }
    }
    std::string source = from.host_key();
    auto held = ep.half_open_by_source_.find(source);
    const std::size_t from_source = held == ep.half_open_by_source_.end() ? 0 : held->second;
    if (token.kind != quic::RetryToken::Kind::Valid &&
        (ep.half_open_.size() >= kRetryAbove || from_source >= kMaxHalfOpenPerSource)) {
      std::array<std::uint8_t, 256> buf{};
      if (auto n = quic::write_retry(buf, ep.retry_secret_, pkt, from, now); n > 0) {
        std::size_t done = 0;
        send_datagrams(s, from, buf.data(), n, n, done);
      }
      return nullptr;
    }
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
    core->half_open_pos = ep.half_open_.insert(ep.half_open_.end(), core);
    ++ep.half_open_by_source_[core->source];
    core->q->recv(s.local, from, pkt, now);
    return core;
  }

  static void leave_half_open(Endpoint& ep, ConnCore& core) {
    if (!core.half_open) return;
    core.half_open = false;
    auto it = ep.half_open_by_source_.find(core.source);
    if (it != ep.half_open_by_source_.end() && --it->second == 0) ep.half_open_by_source_.erase(it);
    ep.half_open_.erase(core.half_open_pos);  // callers hold their own reference to `core`
  }

  // Drops the oldest half-open handshake (of `source`, when given) without a word to its peer.
  static void abandon_oldest_half_open(Endpoint& ep, const std::string* source) {
    for (auto& c : ep.half_open_) {
      if (source != nullptr && c->source != *source) continue;
      CorePtr core = c;
      leave_half_open(ep, *core);
      if (!core->close_reported) report_close(ep, core);
      destroy(ep, core);
      return;
    }
  }

  // A short-header packet for no connection of ours: most likely a peer that still talks to a
  // connection of our previous run. A stateless reset tells it at once that the connection is gone
  // (our reset secret comes from the node key, so the peer recognises the token).
  static void answer_unknown_short(Endpoint& ep, UdpSocket& s, const SocketAddr& from,
                                   std::span<const std::uint8_t> pkt, quic::Timestamp now) {
    const double elapsed = static_cast<double>(now - std::min(now, ep.reset_budget_at_)) / 1e9;
    ep.reset_budget_ = std::min(kResetBurst, ep.reset_budget_ + elapsed * kResetsPerSecond);
    ep.reset_budget_at_ = now;
    if (ep.reset_budget_ < 1) return;
    std::array<std::uint8_t, 128> buf{};
    if (auto n = quic::write_stateless_reset(buf, *ep.identity_, pkt); n > 0) {
      ep.reset_budget_ -= 1;
      std::size_t done = 0;
      send_datagrams(s, from, buf.data(), n, n, done);
    }
  }

  // A late packet for a connection in its closing period: answered with its close, at the
  // 1st, 2nd, 4th, ... packet, so a peer that keeps sending gets ever fewer answers.
  static void answer_closed(Endpoint& ep, detail::Closed& c) {
    ++c.seen;
    if (c.datagram.empty() || !std::has_single_bit(c.seen)) return;
    std::size_t done = 0;
    send_datagrams(*ep.sockets_[c.sock], c.remote, c.datagram.data(), c.datagram.size(), c.datagram.size(), done);
  }

  // ----- connection bookkeeping --------------------------------------------------------------

  static void add_conn(Endpoint& ep, const CorePtr& core) {
    for (auto& cid : core->q->local_cids()) {
      ep.by_cid_[cid] = core;
      core->cids.push_back(std::move(cid));
    }
    ep.conns_.push_back(core);
    ep.conn_count_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(core->mu);
    core->remote_addr = core->q->remote_addr();
  }

  static void destroy(Endpoint& ep, const CorePtr& core) {
    if (core->dead) return;
    core->dead = true;
    leave_half_open(ep, *core);
    leave_waiting(ep, *core);
    for (auto& cid : core->cids) {
      auto it = ep.by_cid_.find(cid);
      if (it != ep.by_cid_.end() && it->second == core) ep.by_cid_.erase(it);
    }
    core->cids.clear();
    core->timer.cancel();
    std::erase(ep.conns_, core);
    ep.conn_count_.fetch_sub(1, std::memory_order_relaxed);
    if (!core->handed && ep.on_unfinished_gone_ && !ep.unfinished_gone_posted_.exchange(true)) {
      asio::post(ep.io_, [w = ep.weak_from_this()] {
        auto self = w.lock();
        if (!self) return;
        self->unfinished_gone_posted_ = false;
        self->on_unfinished_gone_();
      });
    }
  }

  static std::shared_ptr<Connection> make_handle(Endpoint& ep, const CorePtr& core) {
    std::shared_ptr<Connection> h(new Connection(ep.shared_from_this(), core));
    core->handle = h;
    core->handed = true;
    return h;
  }

  // A conn that has started closing leaves the live tables at once: from here its close answers
  // for it, in the closing table, until its closing period ends.
  static void retire(Endpoint& ep, const CorePtr& core) {
    const quic::Timestamp now = quic::now_ns();
    std::vector<std::string> cids = core->cids;
    if (core->q->state() == quic::Conn::State::Closing) {
      // Its first sending, unless it has left already (the socket was full, say).
      Sink sink(ep, *ep.sockets_[core->sock], nullptr);
      core->q->write(now, sink, ep.tx_scratch_);
    }
    destroy(ep, core);
    const quic::Timestamp deadline = core->q->close_deadline();
    if (core->q->state() == quic::Conn::State::Closed || deadline <= now || cids.empty()) return;
    if (ep.closing_.size() >= kMaxClosing) forget_closed(ep, ep.closing_.begin());
    auto dg = core->q->close_datagram();
    auto it = ep.closing_.insert(ep.closing_.end(), detail::Closed{quic::Bytes(dg.begin(), dg.end()),
                                                                  core->q->close_remote(), core->sock,
                                                                  std::move(cids), deadline, 0});
    for (const auto& cid : it->cids) ep.closing_by_cid_[cid] = it;
    ep.closing_count_.store(ep.closing_.size(), std::memory_order_relaxed);
    arm_closing(ep);
  }

  static void forget_closed(Endpoint& ep, std::list<detail::Closed>::iterator it) {
    for (const auto& cid : it->cids) {
      auto m = ep.closing_by_cid_.find(cid);
      if (m != ep.closing_by_cid_.end() && m->second == it) ep.closing_by_cid_.erase(m);
    }
    ep.closing_.erase(it);
    ep.closing_count_.store(ep.closing_.size(), std::memory_order_relaxed);
  }

  // One timer for the whole table, due when its oldest entry's period ends. Periods are about
  // equally long, so the oldest is nearly always the first to end; one that ends later than a
  // newer one holds that newer one a little longer, never without bound.
  static void arm_closing(Endpoint& ep) {
    if (ep.closing_.empty() || ep.closing_armed_ != quic::kNever) return;
    if (!ep.closing_timer_) ep.closing_timer_ = std::make_unique<asio::steady_timer>(ep.io_);
    const quic::Timestamp due = ep.closing_.front().deadline;
    const quic::Timestamp now = quic::now_ns();
    ep.closing_armed_ = due;
    ep.closing_timer_->expires_after(std::chrono::nanoseconds(due > now ? due - now : 0));
    ep.closing_timer_->async_wait(
        asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this()](std::error_code ec) {
                              auto self = w.lock();
                              if (!self || ec == asio::error::operation_aborted) return;
                              self->closing_armed_ = quic::kNever;
                              const quic::Timestamp now = quic::now_ns();
                              while (!self->closing_.empty() && self->closing_.front().deadline <= now) {
                                forget_closed(*self, self->closing_.begin());
                              }
                              arm_closing(*self);
                            })));
  }

  static void leave_waiting(Endpoint& ep, ConnCore& core) {
    if (!core.waiting) return;
    core.waiting = false;
    if (core.standing == PeerStanding::Known) --ep.waiting_known_;
    // Mostly the oldest, as an accept takes it: no walk through the queue for that.
    if (!ep.established_.empty() && ep.established_.front().lock().get() == &core) {
      ep.established_.pop_front();
      return;
    }
    std::erase_if(ep.established_, [&](const auto& w) {
      auto c = w.lock();
      return !c || c.get() == &core;
    });
  }

  // Frees a place among the waiting for a peer of `standing`: the oldest waiting one that is
  // not known gives up its own. False when none may.
  static bool make_room(Endpoint& ep, PeerStanding standing) {
    if (standing == PeerStanding::Stranger || standing == PeerStanding::Refused) return false;
    CorePtr oldest;
    for (const auto& w : ep.established_) {
      auto c = w.lock();
      if (c && c->standing != PeerStanding::Known) {
        oldest = std::move(c);
        break;
      }
    }
    if (!oldest) return false;
    leave_waiting(ep, *oldest);
    close_conn(ep, oldest, 0, kTooManyWaiting);
    return true;
  }

  static std::shared_ptr<Stream> make_stream(const CorePtr& core, std::int64_t sid) {
    auto conn = core->handle.lock();
    if (!conn) return nullptr;
    auto it = core->streams.find(sid);
    if (it == core->streams.end()) return nullptr;
    return std::shared_ptr<Stream>(new Stream(std::move(conn), sid, it->second.gate));
  }

  static std::string close_text(const CorePtr& core) {
    std::lock_guard lock(core->mu);
    return core->close ? core->close->text() : std::string("connection closed");
  }

  // After any call into the conn: react to its events, write, and see whether it ended.
  static void after_io(Endpoint& ep, const CorePtr& core) {
    if (core->dead) return;
    core->flush_posted = false;
    handle_events(ep, core);
    write(ep, core);
    handle_events(ep, core);
    if (core->pending_close && (!core->q->has_unsent() || quic::now_ns() >= core->pending_close->until)) {
      const auto pc = *std::exchange(core->pending_close, std::nullopt);
      core->q->close(pc.code, pc.reason, quic::now_ns());
    }
    auto st = core->q->state();
    if (st >= quic::Conn::State::Closing) {
      // Out of the tables before anyone hears of the close.
      const bool report = !core->close_reported;
      retire(ep, core);
      if (report) report_close(ep, core);
      return;
    }
    {
      auto now_remote = core->q->remote_addr();
      std::lock_guard lock(core->mu);
      if (!(now_remote == core->remote_addr) && !now_remote.empty()) core->remote_addr = now_remote;
    }
    arm(ep, core);
  }

  static void write(Endpoint& ep, const CorePtr& core) {
    UdpSocket& s = *ep.sockets_[core->sock];
    if (!s.backlog.empty()) {
      s.blocked.push_back(core);
      return;
    }
    Sink sink(ep, s, core);
    core->q->write(quic::now_ns(), sink, ep.tx_scratch_);
  }

  static void schedule_flush(Endpoint& ep, const CorePtr& core) {
    if (core->flush_posted || core->dead) return;
    core->flush_posted = true;
    // Through the io_context's queue, deferred as completions are: those made before this run
    // first, so what they write leaves in the same flush, and on the same worker.
    asio::defer(ep.io_, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)] {
      auto self = w.lock();
      if (!self) return;
      asio::dispatch(self->strand_, locked(*self, [w, wc] {
        auto self = w.lock();
        auto c = wc.lock();
        if (self && c) after_io(*self, c);
      }));
    });
  }

  static void arm(Endpoint& ep, const CorePtr& core) {
    quic::Timestamp exp = core->q->expiry();
    if (core->pending_close) exp = std::min(exp, core->pending_close->until);
    quic::Timestamp now = quic::now_ns();
    if (exp > now && exp - now <= kShortWaitNs && core->inline_expiries < kInlineExpiryRounds &&
        !ep.strand_.running_in_this_thread()) {
      // Nearly due, mostly the pacing time of what this thread just sent: waiting it out here
      // costs less than arming the timer, whose re-arm wakes a worker to cancel the old wait
      // and whose firing wakes one again, mostly to send nothing.
      while ((now = quic::now_ns()) < exp) cpu_relax();
    }
    if (exp <= now) {
      // Already due (mostly the pacing time of what was just sent): a post costs no timer syscalls.
      if (core->expiry_posted) return;
      // A writer's thread holds the lock outside the strand, and its post would wake a worker,
      // nearly always for nothing: it takes the expiry itself, a few rounds deep at most.
      if (core->inline_expiries < kInlineExpiryRounds && !ep.strand_.running_in_this_thread()) {
        ++core->inline_expiries;
        core->q->on_expiry(now);
        after_io(ep, core);
        --core->inline_expiries;
        return;
      }
      core->expiry_posted = true;
      asio::post(ep.strand_, locked(ep, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)] {
        auto self = w.lock();
        auto c = wc.lock();
        if (!self || !c || c->dead) return;
        c->expiry_posted = false;
        c->q->on_expiry(quic::now_ns());
        after_io(*self, c);
      }));
      return;
    }
    if (exp == quic::kNever || exp >= core->armed) return;
    core->armed = exp;
    core->timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
    core->timer.async_wait(asio::bind_executor(
        ep.strand_, locked(ep, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)](std::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          auto self = w.lock();
          auto c = wc.lock();
          if (!self || !c || c->dead) return;
          c->armed = quic::kNever;
          c->q->on_expiry(quic::now_ns());
          after_io(*self, c);
        })));
  }

  static void handle_events(Endpoint& ep, const CorePtr& core) {
    std::vector<quic::Event> events;
    while (!core->q->events().empty()) {
      events.clear();
      std::swap(events, core->q->events());
      for (auto& e : events) {
        switch (e.kind) {
          case quic::EventKind::Established:
            on_established(ep, core);
            break;
          case quic::EventKind::StreamOpened:
            core->streams.try_emplace(e.stream);
            core->incoming.push_back(e.stream);
            serve_accept_bi(core);
            break;
          case quic::EventKind::StreamReadable:
            try_read(ep, core, e.stream);
            report_stream_closed(core, e.stream);
            break;
          case quic::EventKind::StreamWritable:
            try_writes(ep, core, e.stream);
            report_stream_closed(core, e.stream);
            break;
          case quic::EventKind::StreamsAvailable:
            try_opens(core);
            break;
          case quic::EventKind::CidAdded:
            ep.by_cid_[e.cid] = core;
            core->cids.push_back(e.cid);
            break;
          case quic::EventKind::CidRemoved:
            if (auto it = ep.by_cid_.find(e.cid); it != ep.by_cid_.end() && it->second == core) ep.by_cid_.erase(it);
            std::erase(core->cids, e.cid);
            break;
        }
      }
    }
  }

  static void on_established(Endpoint& ep, const CorePtr& core) {
    // One that closed as it completed (a host that refused us as it confirmed our handshake)
    // has not been established: a dial fails with the close's own text.
    if (core->established || core->q->state() >= quic::Conn::State::Closing) return;
    core->established = true;
    leave_half_open(ep, *core);
    core->alpn = core->q->alpn();
    core->remote = core->q->remote_key();
    if (!core->q->is_server()) {
      if (core->connect_done) std::exchange(core->connect_done, nullptr)(make_handle(ep, core));
      return;
    }
    // Decided before anything is written, so a refused peer never learns its handshake was
    // confirmed.
    core->standing = ep.standing_ ? ep.standing_(core->remote, core->alpn) : PeerStanding::Stranger;
    if (core->standing == PeerStanding::Refused) {
      core->q->close(ep.refuse_code_, ep.refuse_reason_, quic::now_ns());
      return;
    }
    if (ep.established_.size() >= ep.max_unaccepted_ && !make_room(ep, core->standing)) {
      core->q->close(0, kTooManyWaiting, quic::now_ns());
      return;
    }
    core->waiting = true;
    if (core->standing == PeerStanding::Known) ++ep.waiting_known_;
    ep.established_.push_back(core);
    serve_accepts(ep);
  }

  // The oldest waiting connection, taken; null when none waits.
  static std::shared_ptr<Connection> take_waiting(Endpoint& ep) {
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

  static void serve_accepts(Endpoint& ep) {
    while (!ep.accept_waiters_.empty()) {
      auto conn = take_waiting(ep);
      if (!conn) break;
      auto done = std::move(ep.accept_waiters_.front());
      ep.accept_waiters_.pop_front();
      done(std::move(conn));
    }
    if (ep.closed_) {
      while (!ep.accept_waiters_.empty()) {
        auto done = std::move(ep.accept_waiters_.front());
        ep.accept_waiters_.pop_front();
        done(nullptr);
      }
    }
  }

  static void report_close(Endpoint& ep, const CorePtr& core) {
    core->close_reported = true;
    CloseInfo info = core->q->close_info().value_or(CloseInfo{CloseInfo::Kind::Transport, false, 0, "connection closed"});
    {
      std::lock_guard lock(core->mu);
      core->close = info;
    }
    const std::string text = info.text();
    leave_half_open(ep, *core);
    if (!core->established) {
      if (core->connect_done) std::exchange(core->connect_done, nullptr)(std::unexpected(EndpointError::connect(text)));
    }
    for (auto& d : std::exchange(core->accept_waiters, {})) d(std::unexpected(QuicError{text}));
    for (auto& d : std::exchange(core->open_waiters, {})) d(std::unexpected(QuicError{text}));
    for (auto& [sid, sc] : core->streams) {
      try_read(ep, core, sid);
      try_writes(ep, core, sid);
      report_stream_closed(core, sid);
    }
    for (auto& d : std::exchange(core->closed_waiters, {})) d(info);
  }

  static void close_conn(Endpoint& ep, const CorePtr& core, std::uint64_t code, std::string_view reason) {
    if (core->dead || core->q->state() >= quic::Conn::State::Closing || core->pending_close) return;
    // What was written before the close leaves before it: the flush of a write just queued may
    // still be on its way here, and pacing may hold it a moment. Before its handshake a conn
    // carries nothing of ours, and a dial's losers are closed at once.
    if (core->established) {
      write(ep, core);
      if (core->q->has_unsent()) {
        core->pending_close = ConnCore::PendingClose{code, std::string(reason), quic::now_ns() + kCloseFlushNs};
        arm(ep, core);
        return;
      }
    }
    core->q->close(code, reason, quic::now_ns());
    after_io(ep, core);
  }

  // ----- streams -----------------------------------------------------------------------------

  static void report_stream_closed(const CorePtr& core, std::int64_t sid) {
    auto it = core->streams.find(sid);
    if (it == core->streams.end() || !it->second.closed || !core->q->stream_closed(sid)) return;
    std::exchange(it->second.closed, nullptr)(true);
  }

  static void serve_accept_bi(const CorePtr& core) {
    while (!core->accept_waiters.empty() && !core->incoming.empty()) {
      std::int64_t sid = core->incoming.front();
      core->incoming.pop_front();
      auto done = std::move(core->accept_waiters.front());
      core->accept_waiters.pop_front();
      if (auto st = make_stream(core, sid)) {
        done(std::move(st));
      } else {
        done(std::unexpected(QuicError{"connection closed"}));
      }
    }
  }

  static void try_opens(const CorePtr& core) {
    while (!core->open_waiters.empty()) {
      auto r = core->q->open_bidi();
      if (!r && r.error() == quic::Conn::OpenError::Blocked) return;
      auto done = std::move(core->open_waiters.front());
      core->open_waiters.pop_front();
      if (!r) {
        done(std::unexpected(QuicError{close_text(core)}));
        continue;
      }
      core->streams.try_emplace(*r);
      if (auto st = make_stream(core, *r)) {
        done(std::move(st));
      } else {
        done(std::unexpected(QuicError{"connection closed"}));
      }
    }
  }

  static void try_read(Endpoint& ep, const CorePtr& core, std::int64_t sid) {
    auto it = core->streams.find(sid);
    if (it == core->streams.end() || !it->second.read) return;
    auto& op = *it->second.read;
    bool consumed = false;
    std::optional<ReadResult> result;
    while (!result) {
      std::size_t want = op.exact ? op.n - op.acc.size() : op.n;
      if (want == 0) {
        result = std::move(op.acc);
        break;
      }
      auto r = core->q->stream_read(sid, want);
      if (!r) {
        result = std::unexpected(QuicError{r.error()});
      } else if (r->fin) {
        if (op.exact) {
          result = std::unexpected(QuicError{fmt::format("stream ended after {} of {} bytes", op.acc.size(), op.n)});
        } else {
          result = quic::Bytes{};
        }
      } else if (r->data.empty()) {
        break;
      } else {
        consumed = true;
        if (!op.exact) {
          result = std::move(r->data);
        } else if (op.acc.empty()) {
          op.acc = std::move(r->data);
        } else {
          op.acc.insert(op.acc.end(), r->data.begin(), r->data.end());
        }
      }
    }
    if (result) {
      auto done = std::move(op.done);
      it->second.read.reset();
      done(std::move(*result));
    }
    if (consumed) schedule_flush(ep, core);  // the window update goes out
  }

  // Hands what other threads queued to the transport, in order and ahead of any async write
  // (none is under way while they queue). True when there was anything.
  static bool take_gate(const CorePtr& core, std::int64_t sid, detail::SendGate& g) {
    std::deque<quic::Bytes> queued;
    {
      std::lock_guard lock(g.mu);
      queued.swap(g.queued);
      g.queued_bytes = 0;
      g.drain_posted = false;
    }
    // Taken whatever the stream's state now: they were accepted while it could send.
    for (auto& b : queued) core->q->stream_write(sid, std::move(b));
    return !queued.empty();
  }

  // Tells the gate how the send side stands after `completed` async writes were completed.
  static void update_gate(const CorePtr& core, std::int64_t sid, detail::SendGate& g, std::size_t completed) {
    auto err = core->q->stream_write_error(sid);
    const std::size_t buffered = core->q->stream_buffered(sid);
    std::lock_guard lock(g.mu);
    g.buffered = buffered;
    if (err && !g.error) g.error = std::move(err);
    g.async_writes -= completed;
  }

  static void drain_gate(Endpoint& ep, const CorePtr& core, std::int64_t sid) {
    auto it = core->streams.find(sid);
    if (it == core->streams.end()) return;
    if (!take_gate(core, sid, *it->second.gate)) return;
    update_gate(core, sid, *it->second.gate, 0);
    after_io(ep, core);  // one flush for the whole batch
  }

  static void try_writes(Endpoint& ep, const CorePtr& core, std::int64_t sid) {
    auto it = core->streams.find(sid);
    if (it == core->streams.end()) return;
    auto& writes = it->second.writes;
    bool queued = take_gate(core, sid, *it->second.gate);
    std::size_t completed = 0;
    while (!writes.empty()) {
      auto& op = writes.front();
      if (op.data.empty() && !op.fin) {
        auto done = std::move(op.done);
        writes.pop_front();
        done(WriteResult{});
        ++completed;
        continue;
      }
      if (auto err = core->q->stream_write_error(sid)) {
        completed += writes.size();
        for (auto& w : std::exchange(writes, {})) w.done(std::unexpected(QuicError{*err}));
        break;
      }
      if (op.fin) {
        core->q->stream_finish(sid);
      } else {
        if (core->q->stream_buffered(sid) >= kSendBufferLimit) break;
        core->q->stream_write(sid, std::move(op.data));
      }
      queued = true;
      auto done = std::move(op.done);
      writes.pop_front();
      done(WriteResult{});
      ++completed;
    }
    update_gate(core, sid, *it->second.gate, completed);
    if (queued) schedule_flush(ep, core);
  }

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
                                                                    const std::vector<SocketAddr>& addrs) {
    std::vector<std::pair<std::size_t, SocketAddr>> v4, v6;
    int first_family = 0;
    for (const auto& a : addrs) {
      auto& list = a.family() == AF_INET ? v4 : v6;
      if (std::any_of(list.begin(), list.end(), [&](const auto& t) { return t.second == a; })) continue;
      for (std::size_t i = 0; i < ep.sockets_.size(); ++i) {
        const auto& s = *ep.sockets_[i];
        if (s.local.family() == a.family() && (s.wildcard || a.is_loopback())) {
          list.emplace_back(i, a);
          if (first_family == 0) first_family = a.family();
          break;
        }
      }
    }
    auto& first = first_family == AF_INET6 ? v6 : v4;
    auto& second = first_family == AF_INET6 ? v4 : v6;
    std::vector<std::pair<std::size_t, SocketAddr>> out;
    for (std::size_t k = 0; k < std::max(first.size(), second.size()); ++k) {
      if (k < first.size()) out.push_back(first[k]);
      if (k < second.size()) out.push_back(second[k]);
    }
    return out;
  }

  static void connect(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
    auto fail = [&](std::string text) { done(std::unexpected(EndpointError::connect(std::move(text)))); };
    if (ep.closed_) return fail("endpoint is closed");
    if (to.id == ep.node_id()) return fail("Connecting to ourself is not supported");
    if (to.addrs.empty()) to.addrs = address_book::find(to.id);
    if (to.addrs.empty()) return look_up(ep, std::move(to), std::move(alpn), std::move(done));
    dial(ep, std::move(to), std::move(alpn), std::move(done));
  }

  // A connect to an id that the book does not hold waits for discovery to find it.
  static void look_up(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
    std::string unknown = fmt::format("no address known for endpoint {}", to_hex(to.id));
    if (!ep.discovery_) return done(std::unexpected(EndpointError::connect(std::move(unknown))));
    if (ep.lookups_.size() >= kMaxLookups) {
      return done(std::unexpected(EndpointError::connect("too many lookups in progress")));
    }
    const std::uint64_t n = ep.next_lookup_++;
    const NodeId id = to.id;
    auto found = [w = ep.weak_from_this(), n, to = std::move(to), alpn = std::move(alpn), done = std::move(done),
                  unknown = std::move(unknown)](std::expected<std::vector<SocketAddr>, std::string> r) mutable {
      auto self = w.lock();
      if (!self) return done(std::unexpected(EndpointError::connect("endpoint is closed")));
      asio::dispatch(self->strand_,
                     locked(*self, [self, n, to = std::move(to), alpn = std::move(alpn), done = std::move(done),
                                    unknown = std::move(unknown), r = std::move(r)]() mutable {
                       self->lookups_.erase(n);
                       if (!r) return done(std::unexpected(EndpointError::connect(std::move(r.error()))));
                       if (r->empty()) return done(std::unexpected(EndpointError::connect(std::move(unknown))));
                       to.addrs = std::move(*r);
                       dial(*self, std::move(to), std::move(alpn), std::move(done));
                     }));
    };
    ep.lookups_.emplace(n, discovery::Query::start(ep.io_, id, ep.loopback_only_, discovery::kLookupLimit,
                                                   std::move(found)));
  }

  static void dial(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
    if (ep.closed_) return done(std::unexpected(EndpointError::connect("endpoint is closed")));
    auto targets = dial_order(ep, to.addrs);
    if (targets.empty()) {
      return done(std::unexpected(
          EndpointError::connect(fmt::format("no local socket can reach {}", to.addrs.front().to_string()))));
    }
    auto race = std::make_shared<Race>(ep.io_);
    race->peer = to.id;
    race->alpn = std::move(alpn);
    race->targets = std::move(targets);
    race->done = std::move(done);
    start_next(ep, race);
  }

  // Starts the next handshake (skipping addresses whose conn cannot even be created), arms the
  // stagger for the one after, and fails the race once nothing runs and nothing is left.
  static void start_next(Endpoint& ep, const RacePtr& race) {
    if (!race->done) return;
    while (!ep.closed_ && race->next < race->targets.size()) {
      const auto [sock, remote] = race->targets[race->next++];
      auto q = quic::Conn::connect(ep.identity_, ep.settings_, ep.sockets_[sock]->local, remote, race->peer,
                                   race->alpn, quic::now_ns());
      if (!q) {
        race->failures.emplace_back(remote, q.error());
        continue;
      }
      auto core = std::make_shared<ConnCore>(ep.io_);
      core->q = std::move(*q);
      core->sock = sock;
      // Called by this endpoint's own code on the strand, so `ep` is alive then.
      core->connect_done = [&ep, race, remote](ConnectResult r) { on_attempt(ep, race, remote, std::move(r)); };
      ++race->running;
      race->attempts.push_back(core);
      add_conn(ep, core);
      after_io(ep, core);
      break;
    }
    if (!race->done) return;  // decided while the attempt started
    if (race->running == 0 && (ep.closed_ || race->next >= race->targets.size())) return fail_race(race);
    if (race->next >= race->targets.size() || ep.closed_) return;
    race->timer.expires_after(kStagger);
    race->timer.async_wait(
        asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this(), race](std::error_code ec) {
                              if (ec == asio::error::operation_aborted) return;
                              resume(w, race);
                            })));
  }

  static void on_attempt(Endpoint& ep, const RacePtr& race, const SocketAddr& remote, ConnectResult r) {
    if (!race->done) return;  // a second winner: its handle, dropped here, closes it
    if (r) {
      race->timer.cancel();
      std::exchange(race->done, nullptr)(std::move(r));
      for (auto& w : race->attempts) {
        auto core = w.lock();
        if (!core || core->dead || core->established) continue;
        core->connect_done = nullptr;  // a closed loser reports nothing
        close_conn(ep, core, 0, {});
      }
      race->attempts.clear();
      return;
    }
    --race->running;
    race->failures.emplace_back(remote, r.error().cause());
    if (race->running > 0) return;
    if (ep.closed_) return fail_race(race);
    // Every started handshake failed: the next address need not wait for its stagger. Posted,
    // as this runs inside the failed conn's own close.
    asio::post(ep.strand_, locked(ep, [w = ep.weak_from_this(), race] { resume(w, race); }));
  }

  // A race whose endpoint went while it waited fails instead of never completing.
  static void resume(const std::weak_ptr<Endpoint>& w, const RacePtr& race) {
    if (auto self = w.lock()) return start_next(*self, race);
    fail_race(race);
  }

  static void fail_race(const RacePtr& race) {
    if (!race->done) return;
    race->timer.cancel();
    race->attempts.clear();
    std::string text;
    if (race->failures.empty()) {
      text = "endpoint is closed";
    } else if (race->targets.size() == 1) {
      text = race->failures.front().second;  // one address keeps the transport's own text
    } else {
      for (const auto& [addr, why] : race->failures) {
        if (!text.empty()) text += "; ";
        text += fmt::format("{}: {}", addr.to_string(), why);
      }
    }
    std::exchange(race->done, nullptr)(std::unexpected(EndpointError::connect(std::move(text))));
  }

  // ----- the runtime's end ------------------------------------------------------------------

  // The io_context is going and runs no handler again: every completion still parked here is
  // dropped unrun. Its frame or captures often hold this endpoint (or a connection or stream of
  // it), which holds the completion, so nothing else would ever free the two.
  static void drop_parked(Endpoint& ep) {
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

  // ----- sockets -----------------------------------------------------------------------------

  static std::expected<std::unique_ptr<UdpSocket>, std::string> open_socket(asio::io_context& io, const SocketAddr& at,
                                                                            bool optional_v6, bool& skipped) {
    skipped = false;
    auto s = std::make_unique<UdpSocket>(io);
    int fd = ::socket(at.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      if (optional_v6 && err == EAFNOSUPPORT) {
        skipped = true;
        return nullptr;
      }
      return std::unexpected(fmt::format("socket for {}: {}", at.to_string(), errno_text(err)));
    }
    if (at.family() == AF_INET6) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    int size = kSocketBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (::bind(fd, at.data(), at.size()) != 0) {
      int err = errno;
      ::close(fd);
      if (optional_v6 && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) {
        skipped = true;
        return nullptr;
      }
      return std::unexpected(fmt::format("bind {}: {}", at.to_string(), errno_text(err)));
    }
    SocketAddr bound;
    socklen_t len = SocketAddr::capacity();
    ::getsockname(fd, bound.data(), &len);
    bound.set_size(len);
    s->local = bound;
    s->wildcard = bound.is_unspecified();
    std::error_code ec;
    s->sock.assign(at.family() == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(fmt::format("socket for {}: {}", at.to_string(), ec.message()));
    }
    s->rxbuf.resize(kRecvBatch * quic::kMaxRxDatagram);
    return s;
  }
};

namespace {

// The endpoints bound on one io_context. Its shutdown (when it is destroyed, after its threads
// have ended) drops what they still park, as asio drops its own pending operations then.
class EndpointRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit EndpointRegistry(asio::execution_context& ctx) : service(ctx) {}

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

std::expected<std::shared_ptr<Endpoint>, EndpointError> Endpoint::bind(asio::io_context& io, const EndpointConfig& cfg,
                                                                       std::shared_ptr<quic::Identity> identity) {
  quic::Settings settings;
  settings.keep_alive_ns = static_cast<std::uint64_t>(cfg.transport.keep_alive.count());
  settings.idle_timeout_ns = static_cast<std::uint64_t>(cfg.transport.idle_timeout.count());
  settings.restrain_accepted = cfg.restrain_accepted;
  std::shared_ptr<Endpoint> ep(new Endpoint(io, std::move(identity), settings));
  ep->max_unaccepted_ = cfg.max_unaccepted;
  ep->standing_ = cfg.standing;
  ep->refuse_code_ = cfg.refuse_code;
  ep->refuse_reason_ = cfg.refuse_reason;
  ep->on_unfinished_gone_ = cfg.on_unfinished_gone;

  // Relays and hole punching are not offered: cfg.relay changes nothing, and no port mapping is
  // ever requested. cfg.discovery_off governs the broadcast lookup (discovery.hpp).
  std::vector<SocketAddr> binds;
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
    if (!skipped) ep->sockets_.push_back(std::move(*s));
  }
  if (ep->sockets_.empty()) return std::unexpected(EndpointError::bind("no socket could be bound"));
  for (std::size_t i = 0; i < ep->sockets_.size(); ++i) Internal::start_read(*ep, i);
  asio::use_service<EndpointRegistry>(io).add(ep);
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
  for (auto& [n, q] : std::exchange(lookups_, {})) q->cancel("endpoint is closed");
  closed_ = true;
  auto conns = conns_;
  for (auto& core : conns) {
    if (core->q->state() < quic::Conn::State::Closing) {
      core->q->close(0, {}, quic::now_ns());
      Internal::Sink sink(*this, *sockets_[core->sock], nullptr);
      core->q->write(quic::now_ns(), sink, tx_scratch_);
    }
    if (!core->close_reported) Internal::report_close(*this, core);
    core->dead = true;
    core->timer.cancel();
  }
  for (auto& d : std::exchange(accept_waiters_, {})) d(nullptr);
}

EndpointAddr Endpoint::addr() const { return EndpointAddr{node_id(), address_book::advertised(local_addrs())}; }

std::vector<SocketAddr> Endpoint::local_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& s : sockets_) out.push_back(s->local);
  return out;
}

void Endpoint::connect_impl(EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
  asio::dispatch(strand_, Endpoint::Internal::locked(*this, [self = shared_from_this(), to = std::move(to),
                                                             alpn = std::move(alpn), done = std::move(done)]() mutable {
                   Internal::connect(*self, std::move(to), std::move(alpn), std::move(done));
                 }));
}

void Endpoint::accept_impl(detail::Completion<std::shared_ptr<Connection>> done) {
  asio::dispatch(strand_,
                 Endpoint::Internal::locked(*this, [self = shared_from_this(), done = std::move(done)]() mutable {
                   self->accept_waiters_.push_back(std::move(done));
                   Internal::serve_accepts(*self);
                 }));
}

std::shared_ptr<Connection> Endpoint::try_accept() {
  std::lock_guard lock(*state_mu_);
  if (closed_) return nullptr;
  return Internal::take_waiting(*this);
}

void Endpoint::inject_datagram(std::vector<std::uint8_t> pkt, SocketAddr from) {
  asio::dispatch(strand_, Endpoint::Internal::locked(
                              *this, [self = shared_from_this(), pkt = std::move(pkt), from = std::move(from)] {
                                if (self->sockets_.empty() || from.empty()) return;
                                auto core = Internal::route(*self, 0, from, pkt, quic::now_ns());
                                if (core) {
                                  Internal::handle_events(*self, core);
                                  Internal::schedule_flush(*self, core);
                                }
                              }));
}

void Endpoint::close() {
  address_book::leave(this);
  if (responder_) responder_->stop();
  asio::dispatch(strand_, Endpoint::Internal::locked(*this, [self = shared_from_this()] {
    self->closed_ = true;
    for (auto& [n, q] : std::exchange(self->lookups_, {})) q->cancel("endpoint is closed");
    auto conns = self->conns_;
    for (auto& core : conns) Internal::close_conn(*self, core, 0, {});
    for (const auto& w : std::exchange(self->established_, {})) {
      if (auto c = w.lock()) c->waiting = false;
    }
    self->waiting_known_ = 0;
    Internal::serve_accepts(*self);
  }));
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Endpoint> ep, std::shared_ptr<detail::ConnCore> core)
    : ep_(std::move(ep)), core_(std::move(core)) {}

Connection::~Connection() {
  asio::post(ep_->strand_, Endpoint::Internal::locked(
                               *ep_, [ep = ep_, core = core_] { Endpoint::Internal::close_conn(*ep, core, 0, {}); }));
}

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

void Connection::widen() {
  asio::dispatch(ep_->strand_, Endpoint::Internal::locked(*ep_, [ep = ep_, core = core_] {
                   if (core->dead) return;
                   core->q->widen();
                   Endpoint::Internal::schedule_flush(*ep, core);
                 }));
}

void Connection::open_impl(detail::Completion<StreamResult> done) {
  asio::dispatch(ep_->strand_,
                 Endpoint::Internal::locked(*ep_, [self = shared_from_this(), done = std::move(done)]() mutable {
                   auto& core = self->core_;
                   if (core->close_reported) {
                     done(std::unexpected(QuicError{Endpoint::Internal::close_text(core)}));
                     return;
                   }
                   core->open_waiters.push_back(std::move(done));
                   Endpoint::Internal::try_opens(core);
                 }));
}

void Connection::accept_bi_impl(detail::Completion<StreamResult> done) {
  asio::dispatch(ep_->strand_,
                 Endpoint::Internal::locked(*ep_, [self = shared_from_this(), done = std::move(done)]() mutable {
                   auto& core = self->core_;
                   core->accept_waiters.push_back(std::move(done));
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
  asio::post(ep->strand_,
             Endpoint::Internal::locked(*ep, [ep, core = conn_->core_, conn = conn_, id = id_, gate = gate_] {
               {
                 // Another handle of the same stream can write no more either.
                 std::lock_guard lock(gate->mu);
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
                                    if (it == core->streams.end()) {
                                      done(std::unexpected(QuicError{"stream is gone"}));
                                      return;
                                    }
                                    if (it->second.read) {
                                      done(std::unexpected(QuicError{"a read is already pending on this stream"}));
                                      return;
                                    }
                                    if (!exact && n == 0) {
                                      done(std::unexpected(QuicError{"a read needs room for at least one byte"}));
                                      return;
                                    }
                                    it->second.read = detail::ReadOp{n, exact, {}, std::move(done)};
                                    Endpoint::Internal::try_read(*self->conn_->ep_, core, self->id_);
                                  }));
}

std::optional<WriteResult> Stream::try_write(quic::Bytes& data) {
  bool post = false;
  {
    std::lock_guard lock(gate_->mu);
    if (gate_->async_writes > 0) return std::nullopt;
    if (data.empty()) return WriteResult{};
    if (gate_->error) return std::unexpected(QuicError{*gate_->error});
    if (gate_->buffered + gate_->queued_bytes >= kSendBufferLimit) return std::nullopt;
    gate_->queued_bytes += data.size();
    gate_->queued.push_back(std::move(data));
    post = !std::exchange(gate_->drain_posted, true);
  }
  if (post) {
    auto& ep = conn_->ep_;
    // No handler running: this thread hands the batch over and sends it itself.
    if (std::unique_lock lock(*ep->state_mu_, std::try_to_lock); lock.owns_lock()) {
      Endpoint::Internal::drain_gate(*ep, conn_->core_, id_);
    } else {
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
    ++gate_->async_writes;
  }
  asio::dispatch(ep->strand_, Endpoint::Internal::locked(*ep, [self = shared_from_this(), data = std::move(data), fin,
                                                               done = std::move(done)]() mutable {
                   auto& core = self->conn_->core_;
                   auto it = core->streams.find(self->id_);
                   if (it == core->streams.end()) {
                     {
                       std::lock_guard lock(self->gate_->mu);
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
                   if (it == core->streams.end() || core->q->stream_closed(self->id_)) return done(true);
                   it->second.closed = std::move(done);
                 }));
}

void Stream::reset(std::uint64_t code) {
  auto& ep = conn_->ep_;
  asio::dispatch(ep->strand_, Endpoint::Internal::locked(*ep, [self = shared_from_this(), code] {
    auto& core = self->conn_->core_;
    core->q->stream_reset(self->id_, code);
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
