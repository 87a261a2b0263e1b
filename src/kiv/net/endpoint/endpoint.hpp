#pragma once
// The node's QUIC endpoint: one or two UDP sockets, the connections on them and their streams,
// driven by asio.
//
// All QUIC state of an endpoint lives on one strand of the io_context it was bound on. The public
// operations may be called from any thread: they hop onto the strand and complete through the
// usual asio completion tokens (a callback, asio::use_future for threads that block, or
// asio::use_awaitable in coroutines). Completions are posted to the handler's associated
// executor (the io_context's by default), never run inside the endpoint's own code.
//
// Whatever runs on the strand also holds the endpoint's state lock, which a thread that writes
// may take instead of hopping onto the strand (Stream::try_write).
//
// Lifetimes: Endpoint, Connection and Stream are shared handles. A Connection keeps its Endpoint
// alive and a Stream keeps its Connection alive. Dropping the last handle of a connection closes
// it with code 0; dropping the endpoint closes whatever is left. Pending operations hold their
// handle, so a coroutine parked in accept() keeps its endpoint alive: an owner that shuts down
// calls Endpoint::close() first, which completes every pending operation (accepts yield null,
// everything else fails). Release the handles before destroying the io_context. Operations
// still pending when the io_context is destroyed go with it, their handlers unrun, as asio's own
// do; so does a coroutine parked in one, with the handles its frame holds.
//
// Operations take no per-operation cancellation. Bound them from outside (a future's wait_for,
// a racing timer whose loser is abandoned) and close the connection to fail what is pending.
//
// Only direct UDP addresses are used: there are no relays and no hole punching; the relay
// setting is accepted and changes nothing. An address that holds only an id is looked up in the
// address book of this process's endpoints (address_book.hpp), then, with discovery on, by a broadcast
// query on this host and its IPv4 networks (discovery.hpp).

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kiv/net/endpoint/address.hpp"
#include "kiv/net/endpoint/completion.hpp"
#include "kiv/net/endpoint/source_queue.hpp"
#include "kiv/net/quic/quic_conn.hpp"

namespace kiv::net {

inline constexpr std::string_view kMeshAlpn = "kiv-core/net/0";
inline constexpr std::string_view kPairAlpn = "kiv-core/pair/0";
inline constexpr std::string_view kPairMeetAlpn = "kiv-core/pair-meet/0";

enum class RelaySetting : std::uint8_t { Default = 0, Custom = 1, Disabled = 2 };
enum class BindMode : std::uint16_t { AnyPort = 0, LoopbackOnly = 1, FixedPort = 2 };

class EndpointError {
 public:
  enum class Kind : std::uint8_t { Bind = 0, Connect = 1 };
  static EndpointError bind(std::string cause) { return {Kind::Bind, std::move(cause)}; }
  static EndpointError connect(std::string cause) { return {Kind::Connect, std::move(cause)}; }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // "endpoint bind failed: {}" or "connect failed: {}".
  std::string message() const;

 private:
  EndpointError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  std::string cause_;
};

// The error of a connection or stream operation: the transport's text.
struct QuicError {
  std::string text;
};

struct TransportConfig {
  std::chrono::nanoseconds keep_alive;
  std::chrono::nanoseconds idle_timeout;
};
// Keep-alive every 15 s, idle time-out 60 s; every endpoint of the system uses these.
TransportConfig transport_config();

// The process-wide clock-correction switch, on at start: while it is off the pairing clock asks
// no time server. Each network host sets it as it starts, so the one started last holds.
void set_clock_correction_enabled(bool enabled);
bool clock_correction_enabled();

// How long an accepted peer may stay silent before a newcomer may take its place: an honest
// one sends its first bytes right after its handshake.
inline constexpr std::chrono::milliseconds kSilentFloor{200};
inline constexpr std::string_view kStreamLimitText = "stream limit reached";

// How a peer whose handshake has just completed stands with the application, for its place
// among the connections waiting for an accept.
enum class PeerStanding : std::uint8_t {
  // Closed at once (EndpointConfig::refuse_code/refuse_reason), before the peer learns that its
  // handshake was confirmed: its dial fails.
  Refused,
  // A stranger (neither rostered nor proved): waits only where there is room.
  Stranger,
  // A stranger that may be genuine but can tell only later (by a proof): when there is no room
  // it takes the place of the oldest waiting stranger that has sent nothing and is older than
  // EndpointConfig::silent_floor, so a crowd of them ages itself out while a peer that speaks
  // keeps its place.
  StrangerMayDisplace,
  // Rostered or proved: takes the place of the oldest waiting non-known (a silent one first),
  // and none takes its own.
  Known,
};

// A peer whose handshake has just completed, as EndpointConfig::standing sees it.
struct Arrival {
  const NodeId& peer;
  std::string_view alpn;
  // Set once the peer has sent a byte on any stream; read from any thread. An honest peer
  // speaks first, so one that stays silent is only holding its place.
  std::shared_ptr<const std::atomic<bool>> heard;
  // The application's place for the peer under its own caps, taken by `standing` and handed
  // over with the connection (Connection::take_place); let go of with the connection if no
  // accept ever takes it.
  std::shared_ptr<void> place = nullptr;
  // The handshake's round trip, and the peer's address without its port: what a place may
  // allow the peer's next step, and whose crowd it belongs to.
  std::chrono::nanoseconds rtt{0};
  std::string_view source = {};
};

struct StrangerWork {
  double handshakes_per_second = 2000;
  double handshake_burst = 512;
  // The part of the endpoint's strand that peers' handshake datagrams may take over time; past
  // it they wait for a later turn. Handshakes are mostly public-key work, so a flood of them
  // would otherwise leave the connections we have a strand that is never free.
  double handshake_share = 0.4;
  double streams_per_second = 2000;
  double stream_burst = 512;
};

struct EndpointConfig {
  // The 32-byte Ed25519 seed or libsodium's 64-byte secret key; read only during bind.
  std::span<const std::uint8_t> secret_key;
  // Accepted from dialers, in this order of preference.
  std::vector<std::string> alpns;
  RelaySetting relay = RelaySetting::Default;
  bool discovery_off = false;
  BindMode bind_mode = BindMode::AnyPort;
  std::uint16_t port = 0;  // FixedPort only
  TransportConfig transport = transport_config();
  // Accepted connections nobody has taken yet. While they are this many, a new handshake that
  // could find no place is refused, or sent a Retry, before any work on it.
  std::size_t max_unaccepted = 256;
  // Accepted connections start with few streams and windows that do not grow, until their
  // owner widens them (Connection::widen) once it knows the peer: what a crowd of strangers can
  // make the node buffer stays small. Our own dials are never restrained.
  bool restrain_accepted = false;
  // What every peer that is not Known shares, endpoint-wide: new handshakes (beyond it an
  // Initial is refused statelessly) and the credit of streams they open (beyond it the credit
  // of a stream that ended waits). Our own dials are never counted.
  StrangerWork stranger_work = {};
  // How long a waiting peer that is not known may stay silent before a newcomer may take its
  // place (PeerStanding::StrangerMayDisplace).
  std::chrono::milliseconds silent_floor = kSilentFloor;
  // Asked on the endpoint's strand, under its lock, for each accepted peer once its handshake
  // has completed: keep it cheap, and call nothing of the endpoint's. Empty: every peer is a
  // Stranger.
  std::function<PeerStanding(Arrival&)> standing;
  std::uint64_t refuse_code = 0;
  std::string refuse_reason;
  // Run on the runtime, outside the endpoint's lock, after connections that nobody took have
  // ended (unfinished handshakes, and accepted ones closed before an accept took them) and after
  // the table of closing connections has emptied; at most one run waits at a time. What a crowd
  // of them freed is nobody else's to give back.
  std::function<void()> on_unfinished_gone;
};


class Endpoint;
class Connection;
class Stream;

namespace discovery {
class Responder;
class Query;
}  // namespace discovery

namespace detail {

struct ConnCore;
struct UdpSocket;

// A connection id held inline (QUIC's are at most 20 bytes), so that keying a table by it
// allocates nothing for the key; such a table is searched with any byte string.
class CidKey {
 public:
  static constexpr std::size_t kMax = 20;
  CidKey() = default;
  explicit CidKey(std::string_view s) : len_(static_cast<std::uint8_t>(std::min(s.size(), kMax))) {
    std::memcpy(bytes_.data(), s.data(), len_);
  }
  std::string_view view() const { return {bytes_.data(), len_}; }
  friend bool operator==(const CidKey& a, const CidKey& b) { return a.view() == b.view(); }

 private:
  std::uint8_t len_ = 0;
  std::array<char, kMax> bytes_{};
};
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const CidKey& k) const noexcept { return (*this)(k.view()); }
};
struct CidEq {
  using is_transparent = void;
  static std::string_view bytes(std::string_view s) { return s; }
  static std::string_view bytes(const CidKey& k) { return k.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return bytes(a) == bytes(b);
  }
};
template <class T>
using CidMap = std::unordered_map<CidKey, T, CidHash, CidEq>;

// What a connection in its closing or draining period keeps, in one allocation sized to it:
// where its answers go and until when, how many late packets arrived (answered at the 1st, 2nd,
// 4th, 8th, ...), and behind this header the ids they arrive under and the datagram that answers
// them (empty while draining, when nothing may be sent).
struct Closed {
  SocketAddr remote;
  std::size_t sock = 0;
  quic::Timestamp deadline = 0;
  std::uint64_t seen = 0;
  std::uint32_t id_count = 0;
  std::uint32_t datagram_size = 0;

  struct Free {
    void operator()(Closed* c) const;
  };
  static std::unique_ptr<Closed, Free> make(std::span<const CidKey> ids, std::span<const std::uint8_t> datagram,
                                            const SocketAddr& remote, std::size_t sock, quic::Timestamp deadline);
  std::span<const CidKey> ids() const {
    return {std::launder(reinterpret_cast<const CidKey*>(this + 1)), id_count};
  }
  std::span<const std::uint8_t> datagram() const {
    return {reinterpret_cast<const std::uint8_t*>(this + 1) + id_count * sizeof(CidKey), datagram_size};
  }
};
using ClosedPtr = std::unique_ptr<Closed, Closed::Free>;
struct SendGate;

// Initials kept back for a later turn (Endpoint::deferred_initials_): a few from each source
// address, and in all no more than a newcomer can wait behind (endpoint_internal.hpp).
inline constexpr std::size_t kDeferredInitialsPerSource = 4;
inline constexpr std::size_t kMaxDeferredInitials = 128;

// A rate with a burst: `tokens` refill at `rate` a second up to `burst`. Start it full.
struct Bucket {
  double rate = 0;
  double burst = 0;
  double tokens = 0;
  quic::Timestamp at = 0;
  void refill(quic::Timestamp now) {
    if (now > at) tokens = std::min(burst, tokens + static_cast<double>(now - at) * rate / 1e9);
    at = std::max(at, now);
  }
  bool take(quic::Timestamp now) {
    refill(now);
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
  // How long until one token is back (none when one is there).
  quic::Timestamp ns_until_one() const {
    return tokens >= 1 ? 0 : static_cast<quic::Timestamp>((1 - tokens) * 1e9 / std::max(rate, 1.0));
  }
  // A budget of time, spent after the work: whether any is left.
  bool left(quic::Timestamp now) {
    refill(now);
    return tokens > 0;
  }
};

}  // namespace detail

using ConnectResult = std::expected<std::shared_ptr<Connection>, EndpointError>;
using StreamResult = std::expected<std::shared_ptr<Stream>, QuicError>;
using ReadResult = std::expected<quic::Bytes, QuicError>;  // empty bytes: end of stream
using WriteResult = std::expected<void, QuicError>;
using CloseInfo = quic::CloseInfo;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds the sockets of `cfg.bind_mode` and starts receiving.
  static std::expected<std::shared_ptr<Endpoint>, EndpointError> bind(asio::io_context& io, const EndpointConfig& cfg);
  // The same with a ready-made TLS identity (cfg.secret_key and cfg.alpns are then unused).
  static std::expected<std::shared_ptr<Endpoint>, EndpointError> bind(asio::io_context& io, const EndpointConfig& cfg,
                                                                       std::shared_ptr<quic::Identity> identity);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const NodeId& node_id() const { return identity_->id(); }
  std::string node_id_hex() const { return to_hex(node_id()); }
  // The id and the addresses under which this endpoint can be dialed right now.
  EndpointAddr addr() const;
  // The bound socket addresses (wildcards as bound).
  std::vector<SocketAddr> local_addrs() const;
  asio::any_io_executor executor() const { return io_.get_executor(); }
  // Connections this endpoint holds open. One that has started closing keeps only its close
  // until its closing period ends, and counts under closing_count().
  std::size_t connection_count() const { return conn_count_.load(std::memory_order_relaxed); }
  std::size_t closing_count() const { return closing_count_.load(std::memory_order_relaxed); }

  // Dials `to` under one ALPN. Completes once the handshake is confirmed, so the peer has
  // checked our key too: void(ConnectResult). With several addresses, handshakes start in list
  // order (IPv4 and IPv6 interleaved) a quarter second apart, or at once when every started one
  // failed; the first confirmed wins and the others are closed. Each handshake gives up after
  // the transport's handshake time-out; callers bound the whole. An address without socket
  // addresses is looked up first; the handshake checks the key whatever the lookup found.
  template <class Token>
  auto async_connect(EndpointAddr to, std::string alpn, Token&& token) {
    return asio::async_initiate<Token, void(ConnectResult)>(
        [self = shared_from_this()](auto handler, EndpointAddr to, std::string alpn) {
          self->connect_impl(std::move(to), std::move(alpn),
                             detail::make_completion<ConnectResult>(std::move(handler), self->executor()));
        },
        token, std::move(to), std::move(alpn));
  }
  template <class Token>
  auto async_dial(EndpointAddr to, Token&& token) {
    return async_connect(std::move(to), std::string(kMeshAlpn), std::forward<Token>(token));
  }
  // The next connection a peer opened whose handshake is complete: void(std::shared_ptr<Connection>),
  // null once the endpoint is closed.
  template <class Token>
  auto async_accept(Token&& token) {
    return asio::async_initiate<Token, void(std::shared_ptr<Connection>)>(
        [self = shared_from_this()](auto handler) {
          self->accept_impl(detail::make_completion<std::shared_ptr<Connection>>(std::move(handler), self->executor()));
        },
        token);
  }
  // The next connection waiting for an accept, taken on the calling thread; null when none
  // waits (or the endpoint is closed). Lets an accept loop take every waiting one per wake-up.
  std::shared_ptr<Connection> try_accept();
  // Closes every connection with code 0, completes every pending operation, then closes the
  // sockets, which frees their addresses. Later accepts yield null and later connects fail.
  void close();

  // Handles `pkt` on the strand as if the first socket had received it from `from`. For the
  // fuzzer, which drives the io_context itself; everything else arrives through the sockets.
  void inject_datagram(std::vector<std::uint8_t> pkt, SocketAddr from);

  // Internal (used by Connection and Stream).
  struct Internal;

 private:
  friend class Connection;
  friend class Stream;
  friend struct Internal;
  Endpoint(asio::io_context& io, std::shared_ptr<quic::Identity> identity, quic::Settings settings);

  void connect_impl(EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done);
  void accept_impl(detail::Completion<std::shared_ptr<Connection>> done);

  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  // Held by whoever touches the strand-only state: every handler on the strand, and a writer's
  // thread that hands its own queued writes to the transport while no handler runs
  // (Stream::try_write), which saves the hop onto the runtime. Shared, so that a handler can
  // still release it after the endpoint went.
  std::shared_ptr<std::recursive_mutex> state_mu_ = std::make_shared<std::recursive_mutex>();
  std::shared_ptr<quic::Identity> identity_;
  quic::Settings settings_;
  std::vector<std::unique_ptr<detail::UdpSocket>> sockets_;
  // Strand-only state.
  detail::CidMap<std::shared_ptr<detail::ConnCore>> by_cid_;
  std::vector<std::shared_ptr<detail::ConnCore>> conns_;
  // conns_ by the peer's address: what a stateless reset, which carries no id of ours, is
  // checked against.
  std::unordered_multimap<SocketAddr, std::shared_ptr<detail::ConnCore>, quic::SockAddrHash> by_remote_;
  std::deque<std::weak_ptr<detail::ConnCore>> established_;  // accepted, not yet taken
  std::deque<detail::Completion<std::shared_ptr<Connection>>> accept_waiters_;
  // Handshakes peers started that have not completed, oldest first, and how many each source
  // address holds.
  std::list<std::shared_ptr<detail::ConnCore>> half_open_;
  std::unordered_map<std::string, std::size_t> half_open_by_source_;
  // Every conn builds its packets here: sinks send or copy them at once, so one will do.
  std::vector<std::uint8_t> tx_scratch_ = std::vector<std::uint8_t>(quic::kTxScratchBytes);
  // Seals the address-validation tokens of our Retry packets; never leaves the process.
  quic::Secret retry_secret_ = quic::random_secret();
  // Stateless resets we may still send before the rate limit refills.
  detail::Bucket reset_budget_;
  bool closed_ = false;
  std::size_t max_unaccepted_ = 0;
  quic::Timestamp silent_floor_ = 0;
  std::atomic<std::size_t> conn_count_{0};
  std::atomic<std::size_t> closing_count_{0};
  std::function<PeerStanding(Arrival&)> standing_;
  // Strangers' work (EndpointConfig::stranger_work), and the connections whose streams' credit
  // waits on it, oldest first.
  detail::Bucket handshake_budget_;
  detail::Bucket stream_budget_;
  std::deque<std::weak_ptr<detail::ConnCore>> owing_;
  // Strand time for handshake datagrams, in nanoseconds (StrangerWork::handshake_share).
  detail::Bucket handshake_time_;
  // Handshake datagrams kept back for a later turn: those of handshakes under way, oldest
  // first, then the Initials that would start new ones, by source address.
  struct Deferred {
    std::size_t sock = 0;
    SocketAddr from;
    quic::Bytes pkt;
  };
  std::deque<Deferred> deferred_;
  detail::SourceQueue<Deferred, detail::kDeferredInitialsPerSource> deferred_initials_{detail::kMaxDeferredInitials};
  bool drain_posted_ = false;
  std::unique_ptr<asio::steady_timer> drain_timer_;
  std::unique_ptr<asio::steady_timer> credit_timer_;
  bool credit_armed_ = false;
  std::uint64_t refuse_code_ = 0;
  std::string refuse_reason_;
  // Connections in their closing or draining period, oldest first, reduced to their close; and
  // the ids their peers' late packets still arrive under.
  std::deque<detail::ClosedPtr> closing_;
  detail::CidMap<detail::Closed*> closing_by_cid_;
  std::unique_ptr<asio::steady_timer> closing_timer_;
  quic::Timestamp closing_armed_ = quic::kNever;
  std::function<void()> on_unfinished_gone_;
  std::atomic<bool> unfinished_gone_posted_{false};
  // Local-network discovery: our answers, and (strand-only) the lookups our connects wait on.
  bool loopback_only_ = false;
  bool discovery_ = false;
  std::shared_ptr<discovery::Responder> responder_;
  std::unordered_map<std::uint64_t, std::shared_ptr<discovery::Query>> lookups_;
  std::uint64_t next_lookup_ = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& alpn() const;
  const NodeId& remote_id() const;
  std::string remote_id_hex() const { return to_hex(remote_id()); }
  // The remote socket addresses of the connection's current path (one entry today).
  std::vector<SocketAddr> remote_addrs() const;
  EndpointAddr remote_addr() const { return EndpointAddr{remote_id(), remote_addrs()}; }
  // Set once the connection has started closing, for whatever reason.
  std::optional<CloseInfo> close_info() const;
  const std::shared_ptr<Endpoint>& endpoint() const { return ep_; }

  // void(StreamResult); waits while the peer's stream limit is reached.
  template <class Token>
  auto async_open_bi(Token&& token) {
    return async_open_bi(std::chrono::milliseconds::max(), std::forward<Token>(token));
  }
  // The same, but an open that has waited `credit_wait` for the peer's credit fails with
  // kStreamLimitText.
  template <class Token>
  auto async_open_bi(std::chrono::milliseconds credit_wait, Token&& token) {
    return asio::async_initiate<Token, void(StreamResult)>(
        [self = shared_from_this(), credit_wait](auto handler) {
          self->open_impl(credit_wait,
                          detail::make_completion<StreamResult>(std::move(handler), self->ep_->executor()));
        },
        token);
  }
  // The next stream the peer opened (the peer's first bytes announce it): void(StreamResult).
  template <class Token>
  auto async_accept_bi(Token&& token) {
    return asio::async_initiate<Token, void(StreamResult)>(
        [self = shared_from_this()](auto handler) {
          self->accept_bi_impl(detail::make_completion<StreamResult>(std::move(handler), self->ep_->executor()));
        },
        token);
  }
  // Completes when the connection has closed, with why: void(CloseInfo).
  template <class Token>
  auto async_closed(Token&& token) {
    return asio::async_initiate<Token, void(CloseInfo)>(
        [self = shared_from_this()](auto handler) {
          self->closed_impl(detail::make_completion<CloseInfo>(std::move(handler), self->ep_->executor()));
        },
        token);
  }
  // Sends CONNECTION_CLOSE with an application code and reason; pending operations fail.
  void close(std::uint64_t code, std::string_view reason);
  // Gives an accepted connection that started restrained (EndpointConfig::restrain_accepted)
  // the full stream credit and windows that grow as it is read; its stream credit is no longer
  // drawn from the strangers' budget (EndpointConfig::stranger_work).
  void widen();
  // The same for a peer still a stranger: its further stream credit stays in the budget.
  void widen_stranger();
  // The place EndpointConfig::standing took for the peer (Arrival::place), handed over once;
  // null after that, or when none was taken.
  std::shared_ptr<void> take_place();
  // An accepted connection's peer has sent a byte on some stream (Arrival::heard).
  bool heard() const;
  // An accepted connection's round trip as its handshake measured it (Arrival::rtt).
  std::chrono::nanoseconds handshake_rtt() const;

 private:
  friend class Endpoint;
  friend struct Endpoint::Internal;
  friend class Stream;
  Connection(std::shared_ptr<Endpoint> ep, std::shared_ptr<detail::ConnCore> core);

  void open_impl(std::chrono::milliseconds credit_wait, detail::Completion<StreamResult> done);
  void widen_impl(bool keep_budget);
  void accept_bi_impl(detail::Completion<StreamResult> done);
  void closed_impl(detail::Completion<CloseInfo> done);

  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<detail::ConnCore> core_;
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int64_t id() const { return id_; }
  const std::shared_ptr<Connection>& connection() const { return conn_; }

  // Up to `max` bytes of the ordered byte stream as they arrive; empty bytes at the end of the
  // stream. Reading reopens the peer's flow-control window, so a reader that stops makes the
  // writer wait. One read at a time: void(ReadResult).
  template <class Token>
  auto async_read(std::size_t max, Token&& token) {
    return asio::async_initiate<Token, void(ReadResult)>(
        [self = shared_from_this(), max](auto handler) {
          self->read_impl(max, false, detail::make_completion<ReadResult>(std::move(handler), self->executor()));
        },
        token);
  }
  // Exactly `n` bytes, or an error (also when the stream ends first): void(ReadResult).
  template <class Token>
  auto async_read_exact(std::size_t n, Token&& token) {
    return asio::async_initiate<Token, void(ReadResult)>(
        [self = shared_from_this(), n](auto handler) {
          self->read_impl(n, true, detail::make_completion<ReadResult>(std::move(handler), self->executor()));
        },
        token);
  }
  // Queues `data`; completes once it fits within the stream's bounded send buffer (at once while
  // the buffer has room). Writes complete in order: void(WriteResult).
  template <class Token>
  auto async_write(quic::Bytes data, Token&& token) {
    return asio::async_initiate<Token, void(WriteResult)>(
        [self = shared_from_this()](auto handler, quic::Bytes data) {
          self->write_impl(std::move(data), false,
                           detail::make_completion<WriteResult>(std::move(handler), self->executor()));
        },
        token, std::move(data));
  }
  // Queues `data` from the calling thread when async_write would complete at once: the send
  // buffer has room and no earlier write of this handle is still under way. Returns the write's
  // result then (a stream that can no longer send fails as async_write would); otherwise
  // nothing, and `data` is left for async_write. While no handler of the endpoint runs, the
  // calling thread sends them itself; otherwise they leave together, one hop onto the strand
  // for as many as come before it runs.
  std::optional<WriteResult> try_write(quic::Bytes& data);
  // Ends the send side after everything written before: void(WriteResult).
  template <class Token>
  auto async_finish(Token&& token) {
    return asio::async_initiate<Token, void(WriteResult)>(
        [self = shared_from_this()](auto handler) {
          self->write_impl({}, true, detail::make_completion<WriteResult>(std::move(handler), self->executor()));
        },
        token);
  }
  // Abandons the send side (RESET_STREAM) or the receive side (STOP_SENDING); the latter also
  // drops what arrived unread.
  void reset(std::uint64_t code);
  void stop_reading(std::uint64_t code);
  // Turns away a stream the peer opened: once the handles are dropped, its credit does not
  // come back, so the peer may open one stream fewer on this connection.
  void refuse();
  // The owner keeps a stream the peer opened only for what it has already read: the peer may
  // open another in its place now.
  void retire();
  // Completes once the transport is done with the stream both ways (ended, reset or stopped by
  // either side), or the connection has closed: void(bool), always true. Nothing more can be
  // sent then; bytes that arrived before stay readable. One wait per stream.
  template <class Token>
  auto async_wait_closed(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [self = shared_from_this()](auto handler) {
          self->wait_closed_impl(detail::make_completion<bool>(std::move(handler), self->executor()));
        },
        token);
  }

 private:
  friend struct Endpoint::Internal;
  Stream(std::shared_ptr<Connection> conn, std::int64_t id, std::shared_ptr<detail::SendGate> gate)
      : conn_(std::move(conn)), id_(id), gate_(std::move(gate)) {}
  asio::any_io_executor executor() const { return conn_->ep_->executor(); }
  void read_impl(std::size_t n, bool exact, detail::Completion<ReadResult> done);
  void write_impl(quic::Bytes data, bool fin, detail::Completion<WriteResult> done);
  void wait_closed_impl(detail::Completion<bool> done);
  void settle_credit(bool give_back);

  std::shared_ptr<Connection> conn_;
  std::int64_t id_;
  std::shared_ptr<detail::SendGate> gate_;
};

}  // namespace kiv::net

template <>
struct fmt::formatter<kiv::net::EndpointError> : fmt::formatter<std::string_view> {
  auto format(const kiv::net::EndpointError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
