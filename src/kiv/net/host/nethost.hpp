#pragma once
// The network host: a node's mesh traffic for its broker.
//
// It owns an asio runtime on exactly two worker threads ("kiv-broker-net"), the node's QUIC
// endpoint, the table of live connections (and the loopback pseudo connection), the table of
// streams with one StreamLog each, the PresenceLog, and the op maps that let a journaled dial or
// stream open find its earlier result. Broker threads call it synchronously: operations that
// touch the network run as coroutines on the runtime while the caller waits on a future, raced
// against the QUIC operation bound, so an unresponsive peer costs a broker thread at most the
// bound.
//
// stop() (or dropping the last handle) shuts the runtime down: the rendezvous scheduler and its
// meet endpoints go first, then delivery to subscribers stops (their connections shut down, so
// a client that does not read holds no delivery thread), then every task is cancelled, both
// workers and the pool of blocking reads are joined, and the tables are released; the endpoint
// goes with the last handle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/host/eventlog.hpp"
#include "kiv/net/pairing/meet_scheduler.hpp"
#include "kiv/net/pairing/pairhost.hpp"
#include "kiv/net/seedproof/seedsource.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/store/identity.hpp"

namespace kiv::proto {
class ConnectionWriter;
}

namespace kiv::net {

using platform::IoError;
using platform::IoResult;

// The bound on one dial (connect, proof and registration), stream open or send.
inline constexpr std::chrono::milliseconds kDefaultOpBound{10'000};
// How long a stream open waits for the peer's stream credit before it fails with
// "stream limit reached": well past the round trip in which a peer grants it.
inline constexpr std::chrono::milliseconds kOpenCreditWait{2'000};
// Bytes one read of a stream takes at most: one chunk, one event, one frame.
inline constexpr std::size_t kReadChunkBytes = 65536;
// Streams ended both ways that nobody subscribes to, kept for a late replay. Each peer (by
// remote id; the loopback connection is this node's own) has a share of them, its oldest going
// first beyond it, so one peer's abandoned streams never push out another's: at most
// kRetainedPerPeer streams and kRetainedBytesPerPeer bytes of kept events. Across the host at
// most kRetainedStreams streams and kRetainedBytes bytes, however many peers hold them; beyond
// either, the peer holding the most of it gives up its oldest. A stream whose subscriber has
// not yet been written its end is none of these and is never let go for them: it goes once
// that end is written.
inline constexpr std::size_t kRetainedPerPeer = 64;
inline constexpr std::uint64_t kRetainedBytesPerPeer = 8u << 20;
inline constexpr std::size_t kRetainedStreams = 1024;
inline constexpr std::uint64_t kRetainedBytes = 16u << 20;
// Incoming mesh connections, proving or registered, one remote id may hold: a few devices'
// worth of reconnects overlapping; beyond it a peer only costs us memory. A member at it is
// not refused: its newcomer takes the place of its own oldest connection that carries no open
// stream. The same bounds the connections this node dials to one peer.
inline constexpr std::size_t kMaxConnsPerPeer = 16;
// How long a connection this node dialed lives on once no client holds its id and it carries
// no open stream: a client that comes back for it (a journaled dial repeated after a reconnect)
// finds it within this, and an abandoned one is gone well before the transport's idle time-out
// would end one whose peer had vanished.
inline constexpr std::chrono::milliseconds kUnusedConnGrace{30'000};
// Incoming mesh connections, proving or registered, of the whole host.
inline constexpr std::size_t kMaxConns = 1024;
// Of those, the ones of peers neither proved nor in the roster: well under the whole, so that
// strangers never hold the places of the node's own peers.
inline constexpr std::size_t kMaxStrangerConns = 256;
// Strangers that find every stranger's place protected (NetHostLimits::silent_floor) wait up to
// kStrangerWait for one, at most kMaxStrangerQueue at once, kMaxStrangerQueuePerSource of them
// from one source address.
inline constexpr std::size_t kMaxStrangerQueue = 64;
inline constexpr std::size_t kMaxStrangerQueuePerSource = 4;
inline constexpr std::chrono::milliseconds kStrangerWait{5'000};
// Streams such connections may hold in the stream table across the host; more are let go as
// they arrive.
inline constexpr std::size_t kMaxStrangerStreams = 2048;

// Application close codes the host sends on connections it will not serve.
inline constexpr std::uint64_t kCloseConnLimit = 0x10;      // "connection limit reached"
inline constexpr std::uint64_t kCloseProofExpired = 0x11;   // "seed proof timed out"
inline constexpr std::uint64_t kCloseUnknownAlpn = 0x12;    // "unknown protocol"
inline constexpr std::uint64_t kClosePairingOff = 0x13;     // "pairing is not served"
inline constexpr std::uint64_t kCloseUnused = 0x14;         // "unused"

// What a host holds for its peers at most; tests shrink them.
struct NetHostLimits {
  std::uint64_t log_bytes = kLogByteBudget;
  std::uint64_t unsubscribed_bytes = kUnsubscribedByteBudget;
  // Of those, what strangers' streams may hold, so that the node's own peers always
  // find room.
  std::uint64_t stranger_unsubscribed_bytes = kUnsubscribedByteBudget / 4;
  std::size_t conns_per_peer = kMaxConnsPerPeer;
  std::size_t conns = kMaxConns;
  std::size_t stranger_conns = kMaxStrangerConns;
  std::size_t stranger_streams = kMaxStrangerStreams;
  std::size_t retained_per_peer = kRetainedPerPeer;
  std::uint64_t retained_bytes_per_peer = kRetainedBytesPerPeer;
  std::size_t retained_streams = kRetainedStreams;
  std::uint64_t retained_bytes = kRetainedBytes;
  // How long a stranger may stay silent before a newcomer on a full host may take its place; with
  // a seed source, how long each step of its proof that waits on it may take beyond a few of its
  // round trips.
  std::chrono::milliseconds silent_floor = kSilentFloor;
  std::chrono::milliseconds unused_grace = kUnusedConnGrace;
  std::size_t stranger_queue = kMaxStrangerQueue;
  std::size_t stranger_queue_per_source = kMaxStrangerQueuePerSource;
  std::chrono::milliseconds stranger_wait = kStrangerWait;
};

struct NetHostConfig {
  RelaySetting relay_mode = RelaySetting::Default;
  store::NodeKey node_key;
  std::shared_ptr<SeedSource> seed_source;  // null: connections are registered unproved
  BindMode bind_mode = BindMode::AnyPort;
  std::uint16_t port = 0;  // FixedPort only
  bool discovery_off = false;
  // The QUIC operation bound, which also bounds an incoming connection's seed proof; tests
  // shorten it.
  std::chrono::milliseconds op_bound = kDefaultOpBound;
  NetHostLimits limits = {};
  // Where pairing reads and records subnets, roster, peer addresses and the subnet registry.
  // Empty: the home's identity directory. In-process nodes share KIV_HOME and take one each.
  std::filesystem::path identity_dir = {};
  // Null: the system's ceremony clock, corrected by a time server while the process's
  // clock-correction switch is on (start() sets it: off for a host bound loopback only).
  std::shared_ptr<pairing::CeremonyClock> ceremony_clock = nullptr;
  pairing::pairhost::PairingLimits pairing_limits = {};
};

struct DialResult {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer
// error" with the bound written as "10s", "1.5s" or "250ms".
std::string op_bound_text(std::chrono::milliseconds bound);
// Whole seconds as "10s", fractions as "1.5s", under a second as "250ms".
std::string duration_text(std::chrono::milliseconds d);

struct NetShared;

class NetHost {
 public:
  // Binds the endpoint and starts the accept loop and the rendezvous scheduler; the host runs
  // as soon as this returns.
  static IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config);
  ~NetHost();
  NetHost(const NetHost&) = delete;
  // Stops the host, as described above; idempotent, and a second caller waits for the first.
  // Every wait in it is bounded. Afterwards operations fail at once and status reads go on.
  void stop();
  NetHost& operator=(const NetHost&) = delete;

  // Status; none of these fail or wait on the network.
  std::string node_id_hex() const;
  json::Value addr_value() const;
  std::size_t conn_count() const;
  std::chrono::milliseconds op_bound() const { return op_bound_; }
  // Bound with BindMode::LoopbackOnly: every peer is on this machine.
  bool loopback_only() const { return loopback_only_; }

  // Connections (bounded by op_bound()). A dial holds its connection for its caller until
  // release_conn; once nobody holds it and it carries no open stream, it is closed after
  // NetHostLimits::unused_grace. At the per-peer cap a dial first closes this node's oldest
  // connection it dialed to that peer that carries no open stream, and fails when each carries
  // one.
  IoResult<DialResult> dial(const EndpointAddr& addr);
  // One more hold on a connection this node dialed (a journaled dial answered again); false
  // when it is no longer in the table.
  bool hold_conn(std::uint64_t conn_id);
  // Gives back one hold of a dial or of hold_conn.
  void release_conn(std::uint64_t conn_id);
  // The node's connection to itself, made on the first call and reused; no network, no presence.
  DialResult dial_loopback();
  std::optional<std::string> remote_id_hex(std::uint64_t conn_id) const;
  json::Value remote_addr_value(std::uint64_t conn_id) const;

  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id);
  std::optional<std::uint64_t> dialed_conn_for_op(std::uint64_t op_id) const;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id);
  std::optional<std::uint64_t> opened_stream_for_op(std::uint64_t op_id) const;

  // Streams. NotFound "no such conn {}" / "no such stream {}"; Other for transport failures and
  // the bound.
  IoResult<std::uint64_t> open_stream(std::uint64_t conn_id);
  IoResult<void> send_stream(std::uint64_t stream_id, quic::Bytes data, bool finish);
  // Every stream in the table. `peer_proved` is set for each: true when its connection passed
  // the seed proof or is the loopback connection.
  std::vector<proto::NetStreamInfo> streams() const;
  // A subscribe returns once its replay, every kept event below the log's end at that moment
  // (and the end, if the stream had ended), has been written to `writer`, or the subscription
  // was replaced first: only the subscriber's own reading bounds the wait. Live events follow
  // from the delivery thread.
  IoResult<void> subscribe_stream(std::uint64_t stream_id, const std::shared_ptr<proto::ConnectionWriter>& writer,
                                  std::uint64_t from_seq);
  void unsubscribe_stream(std::uint64_t stream_id, const std::shared_ptr<proto::ConnectionWriter>& writer);
  void subscribe_presence(const std::shared_ptr<proto::ConnectionWriter>& writer, std::uint64_t from_seq);
  void unsubscribe_presence(const std::shared_ptr<proto::ConnectionWriter>& writer);

  // Presence events still kept, oldest first (for inspection; delivery goes to the subscriber).
  std::vector<proto::NetPresenceEvent> presence_events() const;
  // Bytes kept by the stream logs nobody subscribes to (for inspection).
  std::uint64_t unsubscribed_bytes() const;
  // Deliverers serving a subscriber's connection (for inspection).
  std::size_t active_deliverers() const;

  // Joins `subnet` with `code` as pairing's joiner, at `responder` or, without one, at the
  // seed holder a rendezvous search finds; blocks the caller until the search and the ceremony
  // have ended; their own limits bound it, no other. A host dropped meanwhile still answers
  // (Other).
  std::expected<std::string, proto::PairJoinFailure> pair_join(std::string subnet, std::string code,
                                                               std::optional<EndpointAddr> responder);

 private:
  NetHost(NetHostConfig& config);
  void stop_once();

  // Declared first so that it is destroyed last: every handle below must go before it. Hinted
  // as one thread although two run it: what a worker posts then stays on that worker (asio
  // wakes no other thread for it), so a read, its completion and the flush it makes run back to
  // back on one thread; the other worker takes what other threads post while the first is busy.
  asio::io_context io_{1};
  // Where the runtime's file reads run (the roster and the seeds of each connection it makes or
  // accepts); destroyed before the runtime, once its workers have been joined.
  asio::thread_pool files_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;

  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<NetShared> shared_;
  // Empty for the host's life: nothing fills it; dials and accepts copy it under its lock.
  mutable std::mutex hooks_mu_;
  std::optional<SeedProofHooks> seed_proof_hooks_;
  mutable std::mutex ops_mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> dial_ops_;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_open_ops_;
  store::NodePublicKey public_key_;
  std::shared_ptr<SeedSource> seed_source_;
  // None when the identity directory cannot be resolved: pairing is then refused both ways.
  std::optional<pairing::pairhost::PairingContext> pairing_;
  std::shared_ptr<pairing::pairhost::PairingGate> pairing_gate_ = std::make_shared<pairing::pairhost::PairingGate>();
  // A join may be under way while the host is dropped: its start on the runtime is ordered
  // before the runtime goes, and none starts after.
  std::mutex join_start_mu_;
  bool joins_refused_ = false;
  // The rendezvous services for this node's subnets; none without a pairing context. Stopped
  // first when the host goes, while the workers still run its tasks.
  std::unique_ptr<pairing::pairhost::MeetScheduler> meet_scheduler_;
  std::mutex loopback_mu_;
  std::optional<std::uint64_t> loopback_conn_;
  const std::chrono::milliseconds op_bound_;
  const bool loopback_only_;
  std::once_flag stop_once_;
};

}  // namespace kiv::net
