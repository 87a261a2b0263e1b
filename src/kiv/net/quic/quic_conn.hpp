#pragma once
// The QUIC connection core: one QUIC connection as a state machine that does no I/O of its own.
// Packets go in through recv(), packets come out through write() into a TxSink, and time moves
// only through on_expiry(). Every ngtcp2 and GnuTLS call of the system lives in quic/,
// so an upgrade of either library touches that one folder.
//
// Identity: TLS 1.3 with raw public keys (RFC 7250). The Ed25519 key is the endpoint id; the
// dialer pins the key it expects and the acceptor requires a key from the dialer, so both sides
// learn the other's id from the handshake, and GnuTLS checks possession of the key through the
// CertificateVerify signature.
//
// Threading: a Conn is not thread-safe. Its owner calls it from one thread (or strand) at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/quic/sockaddr.hpp"

namespace kiv::net::quic {

using Bytes = std::vector<std::uint8_t>;
using KeyBytes = std::array<std::uint8_t, 32>;
using Timestamp = std::uint64_t;  // nanoseconds on the steady clock
using Secret = std::array<std::uint8_t, 32>;

inline constexpr Timestamp kNever = UINT64_MAX;
// Local connection ids have one fixed length: short headers carry no length, so the endpoint
// can only route them when every id it hands out is this long.
inline constexpr std::size_t kCidLen = 18;
// Receive slots are this large; peers are told not to send larger datagrams.
inline constexpr std::size_t kMaxRxDatagram = 2048;
// ngtcp2 acks two packets at once, and a lone one once an eighth of the smoothed RTT has
// passed, a few microseconds on loopback: a burst was acked record by record, each ACK waking
// the sender. The ACK of a burst (more than one packet since the last write) therefore waits
// for more of it, up to this long from its first packet: far within the max_ack_delay a peer is
// told (25 ms), so its loss recovery does not wait for us. A lone packet is acked as before:
// on this machine the early ACK finds the peer's CPU idle and wakes it shortly before the
// answer comes, and without it a round trip took longer.
inline constexpr Timestamp kAckHold = 1'000'000;
// Packets per GSO batch and per write() call.
inline constexpr std::size_t kMaxBatch = 64;
// Room for a full batch, whatever the path's datagram size: the scratch buffer one write()
// builds its packets in.
inline constexpr std::size_t kTxScratchBytes = kMaxBatch * kMaxRxDatagram;

Timestamp now_ns();

std::string to_hex(std::span<const std::uint8_t> bytes);

// The TLS credential of one endpoint: its key, the ALPN names it accepts, and the secret behind
// its stateless-reset tokens. Shared by every connection of the endpoint.
//
// The reset secret is derived from the key, so a node that restarts under the same key can still
// reset the connections its earlier run held: their peers learn at once that those are gone.
class Identity {
 public:
  // `secret_key`: the 32-byte Ed25519 seed, or libsodium's 64-byte secret key (seed || public
  // key), whose public half must match the seed.
  static std::expected<std::shared_ptr<Identity>, std::string> create(
      std::span<const std::uint8_t> secret_key, std::vector<std::string> alpns);
  // An identity that presents no key at all when it dials; it exists so tests can show that an
  // acceptor refuses such a dialer. `claimed_id` is only what this side reports as its own id.
  static std::expected<std::shared_ptr<Identity>, std::string> create_keyless(
      KeyBytes claimed_id, std::vector<std::string> alpns);
  // An identity whose dials offer no ALPN at all; for tests, like create_keyless.
  static std::expected<std::shared_ptr<Identity>, std::string> create_alpnless(
      std::span<const std::uint8_t> secret_key);

  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const KeyBytes& id() const { return id_; }
  const std::vector<std::string>& alpns() const { return alpns_; }

  struct Tls;
  Tls& tls() const { return *tls_; }

 private:
  Identity();
  KeyBytes id_{};
  std::vector<std::string> alpns_;
  std::unique_ptr<Tls> tls_;
};

// The streams a peer may have open at once on a restrained conn (Settings::restrain_accepted):
// a host's share of strangers' connections times this is its bound on their streams.
inline constexpr std::uint64_t kRestrainedBidiStreams = 8;
// The streams a peer may have open at once on any other conn.
inline constexpr std::uint64_t kMaxBidiStreams = 128;

struct Settings {
  std::uint64_t keep_alive_ns = 15'000'000'000ULL;
  std::uint64_t idle_timeout_ns = 60'000'000'000ULL;
  // Accepted conns start restrained, for an owner that learns only later whether the peer is
  // worth more: a few streams, and windows that stay at their initial size, until widen().
  bool restrain_accepted = false;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind : std::uint8_t {
    Application,       // close(code, reason) by either side
    Transport,         // a transport or TLS error, from either side
    IdleTimeout,       // nothing arrived within the idle time-out
    HandshakeTimeout,  // the handshake did not finish in time
    StatelessReset,    // the peer no longer knows the connection (it restarted, say)
  };
  Kind kind = Kind::Transport;
  bool by_peer = false;
  std::uint64_t code = 0;
  std::string reason;  // the peer's reason phrase, or our own description of a local failure

  std::string text() const;
};

enum class EventKind : std::uint8_t {
  Established,       // server: handshake completed; client: handshake confirmed
  StreamOpened,      // the peer opened `stream`
  StreamReadable,    // `stream` has data, its end, or a reset to report
  StreamWritable,    // `stream` freed send-buffer space, or its send side ended
  StreamsAvailable,  // the peer raised the limit on streams we may open
  CidAdded,          // packets may now arrive under `cid`
  CidRemoved,        // `cid` is retired
};

struct Event {
  explicit Event(EventKind k, std::int64_t s = -1, std::string c = {}) : kind(k), stream(s), cid(std::move(c)) {}
  EventKind kind;
  std::int64_t stream;
  std::string cid;
};

struct TxBatch {
  const SockAddr& remote;
  const std::uint8_t* data;
  std::size_t len;
  std::size_t segment;  // every datagram is `segment` bytes except possibly the last
};

class TxSink {
 public:
  // Sends one batch. Returns false when the socket is full; the sink then keeps this batch to send
  // later and the conn stops writing until it is called again.
  virtual bool send(const TxBatch& batch) = 0;

 protected:
  ~TxSink() = default;
};

// Routing facts of one datagram, read without decrypting it.
// The ids view into the decoded packet: decoding each datagram allocates nothing.
struct PacketInfo {
  std::string_view dcid;
  std::string_view scid;
  std::uint32_t version = 0;
  bool long_header = false;
  bool needs_version_negotiation = false;
};
std::optional<PacketInfo> decode_packet(std::span<const std::uint8_t> pkt);
// True when `pkt` may start a new server connection (a client Initial).
bool is_initial(std::span<const std::uint8_t> pkt);
// Writes a Version Negotiation answer to `info`; returns the length, 0 on failure.
std::size_t write_version_negotiation(std::span<std::uint8_t> out, const PacketInfo& info);

// Address validation by stateless Retry. The token is sealed under `secret` (one per endpoint)
// and binds the client's address, the connection id the Retry told it to use and the time.
struct RetryToken {
  enum class Kind : std::uint8_t {
    None,     // no token, or one we never issue (NEW_TOKEN): the address is unproved
    Valid,    // a Retry token of ours for this address, still fresh
    Invalid,  // looks like a Retry token but is forged, stale or from another address
  };
  Kind kind = Kind::None;
  std::string original_dcid;  // Valid: the id the client dialed before our Retry
};
// `initial` must be a client Initial (is_initial).
RetryToken check_retry_token(const Secret& secret, std::span<const std::uint8_t> initial, const SockAddr& from,
                             Timestamp now);
// Writes a Retry answering `initial`; returns the length, 0 on failure. Far smaller than the
// Initial it answers, so it amplifies nothing.
std::size_t write_retry(std::span<std::uint8_t> out, const Secret& secret, std::span<const std::uint8_t> initial,
                        const SockAddr& from, Timestamp now);
// Writes an Initial that refuses the connection `initial` would start (CONNECTION_REFUSED with
// `reason`), keeping no state; returns the length, 0 on failure. Never longer than the client
// Initial it answers.
std::size_t write_refusal(std::span<std::uint8_t> out, std::span<const std::uint8_t> initial,
                          std::string_view reason);
// Writes a stateless reset answering the short-header packet `pkt` whose destination id is no
// connection of ours; returns the length, 0 when `pkt` is too short to answer. The reset is
// always shorter than `pkt`, so two endpoints cannot keep resetting each other.
std::size_t write_stateless_reset(std::span<std::uint8_t> out, const Identity& identity,
                                  std::span<const std::uint8_t> pkt);
Secret random_secret();

struct ReadChunk {
  Bytes data;
  bool fin = false;  // true only with empty data: the stream's end
};

class Conn {
 public:
  enum class State : std::uint8_t { Handshaking, Established, Closing, Draining, Closed };

  static std::expected<std::unique_ptr<Conn>, std::string> connect(
      std::shared_ptr<Identity> identity, const Settings& settings, const SockAddr& local,
      const SockAddr& remote, const KeyBytes& expected_peer, std::string alpn, Timestamp now);
  // `token`: what check_retry_token found in `initial`; a Valid one marks the client's address
  // as proved, which lifts the limit on what we send before the handshake completes.
  static std::expected<std::unique_ptr<Conn>, std::string> accept(
      std::shared_ptr<Identity> identity, const Settings& settings, const SockAddr& local,
      const SockAddr& remote, std::span<const std::uint8_t> initial, const RetryToken& token, Timestamp now);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Feeds one datagram. Errors close the conn (see state() and close_info()).
  void recv(const SockAddr& local, const SockAddr& remote, std::span<const std::uint8_t> pkt,
            Timestamp now);
  void on_expiry(Timestamp now);
  // When on_expiry wants to run next; kNever once closed.
  Timestamp expiry() const;
  // Writes what is due now (including a pending CONNECTION_CLOSE), building the packets in
  // `scratch` (kTxScratchBytes; smaller sends smaller batches). The sink sends or copies them
  // before this returns, so one scratch serves every conn of an endpoint.
  void write(Timestamp now, TxSink& sink, std::span<std::uint8_t> scratch);
  // Starts an application close; the CONNECTION_CLOSE goes out with the next write().
  void close(std::uint64_t code, std::string_view reason, Timestamp now);
  // In the closing period, the peer's packets are answered with our close again.
  void answer_in_closing(TxSink& sink);
  // Lifts the restraint of Settings::restrain_accepted: the full stream credit, and windows that
  // grow while the reader keeps up. Does nothing on other conns. It also ends the budget of
  // budget_stream_credit, unless `keep_budget`: the further streams are then owed.
  void widen(bool keep_budget = false);
  // From here on the peer's stream credit comes back only through grant_stream_credit, so that
  // an owner can share one budget of stream opens among many peers.
  void budget_stream_credit();
  // Streams of the peer's that ended and wait for their credit.
  std::uint64_t owed_stream_credit() const;
  // Gives up to `n` owed streams their credit back; returns how many it gave.
  std::uint64_t grant_stream_credit(std::uint64_t n);
  // Whether the peer has sent a byte on any stream.
  bool heard() const;
  // The smoothed round-trip time so far, in nanoseconds; 0 before a first sample.
  Timestamp smoothed_rtt() const;
  // From the close on, the conn holds no transport state, only what answers the peer: the
  // CONNECTION_CLOSE datagram (empty while draining, when nothing may be sent), where it goes,
  // and when the closing or draining period ends.
  std::span<const std::uint8_t> close_datagram() const;
  const SockAddr& close_remote() const;
  Timestamp close_deadline() const;
  // `pkt` arrived under no connection id of ours. When it is a stateless reset for this conn
  // (it ends in a reset token the peer gave us), the conn ends and this returns true.
  bool take_stateless_reset(std::span<const std::uint8_t> pkt, Timestamp now);

  State state() const;
  const std::optional<CloseInfo>& close_info() const;
  // Drained by the owner after every call into the conn.
  std::vector<Event>& events();

  bool is_server() const;
  const std::string& alpn() const;
  const KeyBytes& remote_key() const;
  const SockAddr& local_addr() const;
  SockAddr remote_addr() const;
  // Every local connection id under which packets may reach this conn right now.
  std::vector<std::string> local_cids() const;

  // Streams. Ids are QUIC stream ids.
  enum class OpenError : std::uint8_t { Blocked, Closed };
  std::expected<std::int64_t, OpenError> open_bidi();
  // Queues `data` (kept until acknowledged; nothing is copied).
  void stream_write(std::int64_t id, Bytes data);
  void stream_finish(std::int64_t id);
  // Bytes written and not yet acknowledged by the peer.
  std::size_t stream_buffered(std::int64_t id) const;
  // Why writes on the stream can no longer succeed, if they cannot.
  std::optional<std::string> stream_write_error(std::int64_t id) const;
  // True once the transport is done with the stream both ways (or with the whole conn).
  bool stream_closed(std::int64_t id) const;
  // Whether some stream still has bytes or its end that the conn has not sent yet (pacing,
  // the congestion window or the peer's flow control holds them).
  bool has_unsent() const;
  // True when stream_read would return something other than "nothing yet".
  bool stream_readable(std::int64_t id) const;
  // Up to `max` bytes, the end of the stream (empty data, fin), or an error. Empty data without
  // fin means nothing has arrived yet. Consumed bytes reopen the flow-control window.
  std::expected<ReadChunk, std::string> stream_read(std::int64_t id, std::size_t max);
  void stream_reset(std::int64_t id, std::uint64_t code);
  void stream_stop_reading(std::int64_t id, std::uint64_t code);
  // The owner has let go of the stream: finish what was written, refuse further data.
  void stream_release(std::int64_t id);
  // Settles the credit of the peer's stream `id` before the stream is gone: `give_back` lets the
  // peer open another in its place at once, whatever the owner still keeps of it; otherwise
  // (the owner turned it away) the credit never comes back, and the peer may open one fewer.
  void stream_settle_credit(std::int64_t id, bool give_back);

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::net::quic
