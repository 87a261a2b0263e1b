#pragma once
// What the files of the QUIC connection core share, and nothing outside quic/ includes: the
// transport's limits, an identity's TLS state, a connection's streams and its ngtcp2 state, and
// the set-up that connect and accept take from callbacks.cpp.

#include "kiv/net/quic/quic_conn.hpp"
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kiv::net::quic {
// Flow-control windows. The initial windows are what a peer may send before we read anything,
// so they are what a connection nobody reads parks here: small, as a thousand strangers may
// each hold one. ngtcp2 widens them up to the maximum windows only while the reader keeps up,
// so these maxima bound what one stream and one connection can make us buffer.
constexpr std::uint64_t kInitialStreamWindow = 64 << 10;
constexpr std::uint64_t kInitialConnWindow = 128 << 10;
constexpr std::uint64_t kMaxStreamWindow = 16 << 20;
constexpr std::uint64_t kMaxConnWindow = 32 << 20;
constexpr std::uint64_t kActiveCidLimit = 8;
// Bulk data is gathered into chunks of this size so one read hands over one buffer.
constexpr std::size_t kRxChunk = 64 * 1024;
constexpr std::size_t kMaxVecs = 16;
// See kAckHold: the hold ends early once this many packets, or this many bytes the owner read,
// have come in. A quarter of the initial stream window: ngtcp2 grants new credit once half of a
// window is read, so a peer still has credit left while a grant waits.
constexpr std::size_t kAckHoldPackets = 16;
constexpr std::size_t kAckHoldBytes = kInitialStreamWindow / 4;
// ngtcp2's default: so many packets read make the next write carry an ACK at once. Fewer are
// not held.
constexpr std::size_t kNgtcp2AckThresh = 2;
// The kernel refuses a GSO send whose total exceeds what one UDP datagram could carry.
constexpr std::size_t kMaxGsoBytes = 65000;
// What a write may send at once: this long at the pacing rate (see Conn::write), up to one GSO send.
constexpr Timestamp kBurstSpan = NGTCP2_MILLISECONDS;
// A Retry token stays good for as long as a handshake may take; the client uses it one round
// trip after our Retry, so anything older is a replay.
constexpr std::uint64_t kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// HKDF context of the stateless-reset secret, so the node key yields it and nothing else does.
constexpr std::string_view kResetSecretLabel = "kiv-core/quic/stateless-reset/0";
// The smallest stateless reset a peer recognises: a first byte, unpredictable bits, the token.
constexpr std::size_t kMinStatelessReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// A receiver takes any datagram this long or longer that ends in a token it knows for a reset.
constexpr std::size_t kMinStatelessResetSeen = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Resets need not be as long as the packet they answer; short ones cost little when a stream of
// stale packets arrives.
constexpr std::size_t kMaxStatelessReset = 64;

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
std::string cid_string(const std::uint8_t* data, std::size_t len);
std::string gnutls_text(int rv);
bool sodium_ready();
struct Identity::Tls {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  // gnutls_certificate_set_key takes over the contents of pcert, which must outlive cred.
  gnutls_pcert_st pcert{};
  Secret reset_secret{};
  bool offer_alpn = true;  // false only for create_alpnless
  std::vector<gnutls_datum_t> alpn_datums;  // point into Identity::alpns_

  ~Tls() {
    if (prio != nullptr) gnutls_priority_deinit(prio);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    sodium_memzero(reset_secret.data(), reset_secret.size());
  }
};

// A receive window that this side grows, where ngtcp2 cannot: `read` since its last grant, and
// when that was.
struct RxWindow {
  std::uint64_t size = 0;
  std::uint64_t read = 0;
  Timestamp granted = kNever;
};

struct StreamState {
  // Receive side: in-order bytes not yet read by the owner.
  std::deque<Bytes> rx;
  std::size_t rx_head = 0;  // bytes of rx.front() already read
  // What the next chunk reserves: the size of the last one read whole, so a stream that has
  // carried bulk fills a chunk without regrowing it, and one that sends a little keeps little.
  std::size_t rx_reserve = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  bool rx_reset = false;
  std::uint64_t rx_reset_code = 0;
  bool rx_stopped = false;  // we told the peer to stop sending

  // Send side: chunks from the first unacknowledged byte on; (tx_idx, tx_off) is the first
  // unsent byte. ngtcp2 keeps pointers into these chunks until they are acknowledged.
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  std::size_t tx_idx = 0;
  std::size_t tx_off = 0;
  std::uint64_t tx_acked = 0;
  std::uint64_t tx_end = 0;  // stream offset after the last written byte
  bool fin_wanted = false;
  bool fin_sent = false;
  bool tx_reset = false;

  RxWindow rx_window{kInitialStreamWindow};

  bool ng_closed = false;  // ngtcp2 has forgotten the stream
  bool released = false;   // the owner has let go
  bool credit_settled = false;  // a peer's stream: its credit was given back, or stays spent
  bool in_ready = false;   // listed in send_ready
  std::uint64_t blocked_gen = 0;

  bool has_unsent() const { return tx_idx < tx.size() || (fin_wanted && !fin_sent); }
};

struct Conn::Impl {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<Identity> identity;
  bool server = false;
  SockAddr local;
  SockAddr initial_remote;
  std::string alpn;
  std::string offered_alpn;  // client
  KeyBytes expected{};       // client: the pinned key
  KeyBytes remote_key{};
  bool have_remote_key = false;
  std::string tls_failure;  // set by the verify callback when it refuses the peer
  bool reset_by_peer = false;  // a stateless reset ended the conn
  State state = State::Handshaking;
  std::optional<CloseInfo> close;
  Bytes close_pkt;
  SockAddr close_remote;
  bool close_sent = false;
  Timestamp close_deadline = kNever;
  std::vector<Event> events;
  std::unordered_map<std::int64_t, StreamState> streams;
  std::vector<std::int64_t> send_ready;
  std::uint64_t write_gen = 0;
  // Since the last write: when the first packet that wants an ACK came in, how many came from
  // then on, the bytes the owner read, and whether a frame of our own (credit, reset, stop) is
  // due. See kAckHold.
  Timestamp rx_since = kNever;
  std::size_t rx_packets = 0;
  std::size_t rx_consumed = 0;
  bool must_write = true;
  bool confirmed = false;
  std::size_t max_udp = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
  std::string odcid;  // server: the client's first destination id, routed here too
  // Accepted under Settings::restrain_accepted and not widened yet: few streams, and ngtcp2
  // told to grow no window. Once widened the windows grow here instead (`grows_windows`).
  bool restrained = false;
  bool grows_windows = false;
  // A peer's byte arrived on some stream: an honest peer speaks first, one holding its place does not.
  bool heard = false;
  // The peer's stream credit comes back only as the owner grants it (grant_stream_credit):
  // `owed` streams ended and await their credit.
  bool budgeted = false;
  std::uint64_t owed = 0;
  RxWindow rx_window{kInitialConnWindow};
  Timestamp last_ts = 0;  // of the latest recv, expiry or write: reads come between them
  // Once the transport is released: where it last went and the ids it was reached under.
  SockAddr last_remote;
  std::vector<std::string> last_cids;

  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }

  // A conn that has started closing needs no more of its transport than its close datagram,
  // its peer's address and its ids: the ngtcp2 state and the TLS session (most of what a
  // connection holds) go at once, however long the owner keeps the conn.
  void release_transport() {
    if (conn != nullptr) {
      last_remote = remote();
      last_cids = scids();
      ngtcp2_conn_del(conn);
      conn = nullptr;
    }
    if (tls != nullptr) {
      gnutls_deinit(tls);
      tls = nullptr;
    }
  }

  std::vector<std::string> scids() const {
    if (conn == nullptr) return last_cids;
    std::vector<std::string> out;
    std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn));
    cids.resize(ngtcp2_conn_get_scid(conn, cids.data()));
    for (const auto& c : cids) out.push_back(cid_string(c.data, c.datalen));
    if (!odcid.empty()) out.push_back(odcid);
    return out;
  }

  StreamState* find(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
  const StreamState* find(std::int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  void mark_ready(std::int64_t id, StreamState& s) {
    if (!s.in_ready && s.has_unsent()) {
      s.in_ready = true;
      send_ready.push_back(id);
    }
  }

  void forget_if_done(std::int64_t id) {
    auto it = streams.find(id);
    if (it != streams.end() && it->second.ng_closed && it->second.released) forget(it);
  }

  // A peer's stream gives its credit back only here, once our side has let it go too: the
  // transport's own close would let a peer that recycles streams make us hold without end.
  void forget(std::unordered_map<std::int64_t, StreamState>::iterator it) {
    settle_credit(it->first, it->second, true);
    streams.erase(it);
  }

  void settle_credit(std::int64_t id, StreamState& s, bool give_back) {
    if (std::exchange(s.credit_settled, true)) return;
    if (give_back && conn != nullptr && !closing_or_worse() && ngtcp2_conn_is_local_stream(conn, id) == 0) {
      if (budgeted) {
        ++owed;
        return;
      }
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      must_write = true;
    }
  }

  bool closing_or_worse() const { return state >= State::Closing; }

  // The credit for `n` bytes the owner read, with what `w` grows by: as ngtcp2 grows its own
  // windows, which it cannot be told to start doing once the conn exists. A window doubles, up
  // to `max`, when half of it was read within two round trips of its last grant.
  std::uint64_t credit(RxWindow& w, std::uint64_t n, std::uint64_t max) {
    if (!grows_windows) return n;
    w.read += n;
    if (w.read < w.size / 2) return n;
    const Timestamp now = last_ts;
    std::uint64_t more = 0;
    if (w.granted != kNever && w.size < max) {
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(conn, &st);
      if (now - w.granted < 2 * st.smoothed_rtt) {
        more = std::min(w.size, max - w.size);
        w.size += more;
      }
    }
    w.read = 0;
    w.granted = now;
    return n + more;
  }

  // The end of the wait for a write that could only carry a burst's ACK, or kNever when
  // nothing holds the write back.
  Timestamp ack_hold_until() const {
    if (!confirmed || state != State::Established || must_write || rx_since == kNever || !send_ready.empty() ||
        rx_packets < kNgtcp2AckThresh || rx_packets >= kAckHoldPackets || rx_consumed >= kAckHoldBytes) {
      return kNever;
    }
    return rx_since + kAckHold;
  }

  void set_close(CloseInfo info) {
    if (!close) close = std::move(info);
  }

  // A local failure: close with a transport error (a TLS alert for handshake failures).
  void fail(int liberr, Timestamp now) {
    if (closing_or_worse()) return;
    std::string text;
    if (!tls_failure.empty()) {
      text = tls_failure;
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
      auto alert = ngtcp2_conn_get_tls_alert(conn);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      text = fmt::format("TLS handshake failed: alert {} ({})", alert, name != nullptr ? name : "unknown");
    } else {
      text = ngtcp2_strerror(liberr);
    }
    set_close(CloseInfo{CloseInfo::Kind::Transport, false, 0, text});
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
    }
    enter_closing(ce, now);
  }

  void enter_closing(const ngtcp2_connection_close_error& ce, Timestamp now) {
    if (liberr_is_silent_state()) return;
    close_pkt.resize(max_udp);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(), &ce, now);
    if (n <= 0) {
      close_pkt.clear();
      state = State::Closed;
      release_transport();
      return;
    }
    close_pkt.resize(static_cast<std::size_t>(n));
    close_pkt.shrink_to_fit();
    close_remote = SockAddr(ps.path.remote.addr, ps.path.remote.addrlen);
    if (close_remote.empty()) close_remote = remote();
    state = State::Closing;
    close_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
    release_transport();
  }

  // Ends the conn without a word to the peer.
  void end_silently(CloseInfo info) {
    set_close(std::move(info));
    state = State::Closed;
    release_transport();
  }

  bool liberr_is_silent_state() const { return state == State::Draining || state == State::Closed; }

  void enter_draining(Timestamp now) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_conn_get_connection_close_error(conn, &ce);
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason == nullptr ? 0 : ce.reasonlen);
    if (reset_by_peer) {
      set_close(CloseInfo{CloseInfo::Kind::StatelessReset, true, 0, {}});
    } else if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      set_close(CloseInfo{CloseInfo::Kind::Application, true, ce.error_code, std::move(reason)});
    } else {
      set_close(CloseInfo{CloseInfo::Kind::Transport, true, ce.error_code, std::move(reason)});
    }
    state = State::Draining;
    close_deadline = now + 3 * ngtcp2_conn_get_pto(conn);
    release_transport();
  }

  SockAddr remote() const {
    if (conn == nullptr) return last_remote;
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
    return SockAddr(p->remote.addr, p->remote.addrlen);
  }

  bool verify_peer(gnutls_session_t s);
};

// Connection set-up (callbacks.cpp).
void fill_callbacks(ngtcp2_callbacks& cb, bool server);
void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Settings& cfg, Timestamp now,
                   bool restrained = false);
ngtcp2_path make_path(const SockAddr& local, const SockAddr& remote);
std::expected<void, std::string> setup_tls(Conn::Impl& self);

}  // namespace kiv::net::quic
