// Every ngtcp2 and GnuTLS call of the system is in this file (see quic_conn.hpp).
//
// ngtcp2 callbacks only record: they append stream data, mark acknowledgements and queue Events.
// The owner reacts to the events after the ngtcp2 call returns, so no application code ever runs
// inside the library and the library is never re-entered.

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

namespace {

// Flow-control windows. The initial windows are what a peer may send before we read anything,
// so they are what a connection nobody reads parks here: small, as a thousand strangers may
// each hold one. ngtcp2 widens them up to the maximum windows only while the reader keeps up,
// so these maxima bound what one stream and one connection can make us buffer.
constexpr std::uint64_t kInitialStreamWindow = 64 << 10;
constexpr std::uint64_t kInitialConnWindow = 128 << 10;
constexpr std::uint64_t kMaxStreamWindow = 16 << 20;
constexpr std::uint64_t kMaxConnWindow = 32 << 20;
constexpr std::uint64_t kMaxBidiStreams = 128;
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

std::string cid_string(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Timestamp now_ns() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Identity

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

Identity::Identity() : tls_(std::make_unique<Tls>()) {}
Identity::~Identity() = default;

namespace {

std::expected<void, std::string> init_common(Identity::Tls& tls, std::vector<std::string>& alpns) {
  if (!sodium_ready()) return std::unexpected("libsodium failed to initialise");
  if (int rv = gnutls_certificate_allocate_credentials(&tls.cred); rv != 0) {
    return std::unexpected("TLS credentials: " + gnutls_text(rv));
  }
  const char* err = nullptr;
  if (int rv = gnutls_priority_init(&tls.prio, kPriority, &err); rv != 0) {
    return std::unexpected("TLS priorities: " + gnutls_text(rv));
  }
  for (auto& a : alpns) {
    if (a.empty() || a.size() > 255) return std::unexpected(fmt::format("invalid ALPN name \"{}\"", a));
    tls.alpn_datums.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  return {};
}

bool derive_reset_secret(std::span<const std::uint8_t> seed, Secret& out) {
  std::array<std::uint8_t, 32> prk{};
  static const std::uint8_t kNoSalt = 0;
  gnutls_datum_t ikm{const_cast<unsigned char*>(seed.data()), 32};
  gnutls_datum_t salt{const_cast<unsigned char*>(&kNoSalt), 0};
  int rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data());
  if (rv == 0) {
    gnutls_datum_t key{prk.data(), static_cast<unsigned>(prk.size())};
    gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kResetSecretLabel.data())),
                        static_cast<unsigned>(kResetSecretLabel.size())};
    rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &info, out.data(), out.size());
  }
  sodium_memzero(prk.data(), prk.size());
  return rv == 0;
}

}  // namespace

Secret random_secret() {
  Secret s{};
  if (sodium_ready()) randombytes_buf(s.data(), s.size());
  return s;
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::create(
    std::span<const std::uint8_t> secret_key, std::vector<std::string> alpns) {
  if (secret_key.size() != 32 && secret_key.size() != 64) {
    return std::unexpected(fmt::format("secret key must be 32 or 64 bytes, not {}", secret_key.size()));
  }
  std::shared_ptr<Identity> self(new Identity());
  self->alpns_ = std::move(alpns);
  if (auto ok = init_common(*self->tls_, self->alpns_); !ok) return std::unexpected(ok.error());

  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(self->id_.data(), sk.data(), secret_key.data());
  sodium_memzero(sk.data(), sk.size());
  if (secret_key.size() == 64 && sodium_memcmp(secret_key.data() + 32, self->id_.data(), 32) != 0) {
    return std::unexpected("secret key does not match its public key");
  }
  if (!derive_reset_secret(secret_key.first(32), self->tls_->reset_secret)) {
    return std::unexpected("stateless reset secret: key derivation failed");
  }

  gnutls_datum_t x{self->id_.data(), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret_key.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  int rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_init(&pub);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv == 0) {
    rv = gnutls_pcert_import_rawpk(&self->tls_->pcert, pub, 0);
    if (rv == 0) pub = nullptr;  // owned by pcert now
  }
  if (rv == 0) {
    rv = gnutls_certificate_set_key(self->tls_->cred, nullptr, 0, &self->tls_->pcert, 1, priv);
    if (rv == 0) priv = nullptr;  // owned by cred now
  }
  if (pub != nullptr) gnutls_pubkey_deinit(pub);
  if (priv != nullptr) gnutls_privkey_deinit(priv);
  if (rv != 0) return std::unexpected("TLS key: " + gnutls_text(rv));
  return self;
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::create_keyless(
    KeyBytes claimed_id, std::vector<std::string> alpns) {
  std::shared_ptr<Identity> self(new Identity());
  self->alpns_ = std::move(alpns);
  self->id_ = claimed_id;
  if (auto ok = init_common(*self->tls_, self->alpns_); !ok) return std::unexpected(ok.error());
  self->tls_->reset_secret = random_secret();
  return self;
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::create_alpnless(
    std::span<const std::uint8_t> secret_key) {
  auto self = create(secret_key, {});
  if (self) (*self)->tls_->offer_alpn = false;
  return self;
}

// ---------------------------------------------------------------------------------------------
// CloseInfo

std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::Application:
      if (reason.empty()) return fmt::format("closed by {} with code {}", by_peer ? "peer" : "us", code);
      return fmt::format("closed by {} with code {}: {}", by_peer ? "peer" : "us", code, reason);
    case Kind::IdleTimeout:
      return "idle timeout";
    case Kind::HandshakeTimeout:
      return "handshake timed out";
    case Kind::StatelessReset:
      return "reset by peer: it no longer knows this connection";
    case Kind::Transport:
      break;
  }
  if (!by_peer) return reason;
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
    auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    return fmt::format("rejected by peer: TLS alert {} ({})", code - NGTCP2_CRYPTO_ERROR,
                       name != nullptr ? name : "unknown");
  }
  if (reason.empty()) return fmt::format("closed by peer with transport error 0x{:x}", code);
  return fmt::format("closed by peer with transport error 0x{:x}: {}", code, reason);
}

// ---------------------------------------------------------------------------------------------
// Packet helpers

std::optional<PacketInfo> decode_packet(std::span<const std::uint8_t> pkt) {
  // ngtcp2 asserts on an empty buffer, and any peer can send an empty datagram.
  if (pkt.empty()) return std::nullopt;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketInfo info;
  info.dcid = cid_string(vc.dcid, vc.dcidlen);
  if (vc.scid != nullptr) info.scid = cid_string(vc.scid, vc.scidlen);
  info.version = vc.version;
  info.long_header = !pkt.empty() && (pkt[0] & 0x80) != 0;
  info.needs_version_negotiation = rv == NGTCP2_ERR_VERSION_NEGOTIATION;
  return info;
}

bool is_initial(std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0;
}

std::size_t write_version_negotiation(std::span<std::uint8_t> out, const PacketInfo& info) {
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused, reinterpret_cast<const std::uint8_t*>(info.scid.data()),
      info.scid.size(), reinterpret_cast<const std::uint8_t*>(info.dcid.data()), info.dcid.size(),
      versions, 1);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

RetryToken check_retry_token(const Secret& secret, std::span<const std::uint8_t> initial, const SockAddr& from,
                             Timestamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return RetryToken{RetryToken::Kind::Invalid, {}};
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return {};
  ngtcp2_cid odcid{};
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
                                       from.data(), from.size(), &hd.dcid, kRetryTokenLifetime, now) != 0) {
    return RetryToken{RetryToken::Kind::Invalid, {}};
  }
  return RetryToken{RetryToken::Kind::Valid, cid_string(odcid.data, odcid.datalen)};
}

std::size_t write_retry(std::span<std::uint8_t> out, const Secret& secret, std::span<const std::uint8_t> initial,
                        const SockAddr& from, Timestamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return 0;
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), hd.version,
                                                     from.data(), from.size(), &scid, &hd.dcid, now);
  if (tokenlen < 0) return 0;
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(tokenlen));
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t write_refusal(std::span<std::uint8_t> out, std::span<const std::uint8_t> initial,
                          std::string_view reason) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return 0;
  auto n = ngtcp2_crypto_write_connection_close(out.data(), std::min(out.size(), initial.size()), hd.version, &hd.scid,
                                                &hd.dcid, NGTCP2_CONNECTION_REFUSED,
                                                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t write_stateless_reset(std::span<std::uint8_t> out, const Identity& identity,
                                  std::span<const std::uint8_t> pkt) {
  if (pkt.size() <= kMinStatelessReset || pkt.size() < 1 + kCidLen || (pkt[0] & 0x80) != 0) return 0;
  const std::size_t len = std::min({pkt.size() - 1, kMaxStatelessReset, out.size()});
  if (len < kMinStatelessReset) return 0;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, pkt.data() + 1, kCidLen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  const auto& secret = identity.tls().reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(), &cid) != 0) return 0;
  std::array<std::uint8_t, kMaxStatelessReset> rand{};
  const std::size_t randlen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  randombytes_buf(rand.data(), randlen);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token.data(), rand.data(), randlen);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Conn

namespace {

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

}  // namespace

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

namespace {

Conn::Impl* impl_of(void* user_data) { return static_cast<Conn::Impl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return impl_of(ref->user_data)->conn; }

int tls_verify(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return impl_of(ref->user_data)->verify_peer(s) ? 0 : -1;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  auto* self = impl_of(user);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  auto& secret = self->identity->tls().reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->events.push_back(Event{EventKind::CidAdded, -1, cid_string(cid->data, cid->datalen)});
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  impl_of(user)->events.push_back(Event{EventKind::CidRemoved, -1, cid_string(cid->data, cid->datalen)});
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = impl_of(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(self->tls, &proto) == 0) {
    self->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (!self->have_remote_key) {
    self->tls_failure = "peer presented no key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (self->alpn.empty()) {
    // GnuTLS insists on a common protocol only when the client offers some; the ClientHello hook
    // refuses the others, and this catches whatever slips past it.
    self->tls_failure = self->server ? "peer offered no application protocol" : "peer chose no application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (self->server) {
    // A server's handshake is confirmed once complete; ngtcp2 reports only a client's.
    self->state = Conn::State::Established;
    self->confirmed = true;
    self->must_write = true;
    self->events.push_back(Event{EventKind::Established});
  }
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* self = impl_of(user);
  self->confirmed = true;
  self->must_write = true;
  if (!self->server && self->state == Conn::State::Handshaking) {
    self->state = Conn::State::Established;
    self->events.push_back(Event{EventKind::Established});
  }
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = impl_of(user);
  StreamState* s = self->find(id);
  if (s == nullptr || s->released || s->rx_stopped || s->rx_reset) {
    // Nobody will read this: give the window back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    if (s->rx.empty() || s->rx.back().size() + len > kRxChunk) {
      // Grown as bytes come, never reserved ahead: a peer sending a little on many streams
      // must not make each hold a whole chunk.
      Bytes chunk;
      chunk.reserve(len);
      s->rx.push_back(std::move(chunk));
    }
    s->rx.back().insert(s->rx.back().end(), data, data + len);
    s->rx_bytes += len;
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  self->events.push_back(Event{EventKind::StreamReadable, id});
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                void* user, void*) {
  auto* self = impl_of(user);
  StreamState* s = self->find(id);
  if (s == nullptr) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked && s->tx_idx > 0) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
    --s->tx_idx;
  }
  self->events.push_back(Event{EventKind::StreamWritable, id});
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = impl_of(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // no unidirectional streams are allowed
  self->streams.try_emplace(id);
  self->events.push_back(Event{EventKind::StreamOpened, id});
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = impl_of(user);
  StreamState* s = self->find(id);
  if (s == nullptr) return 0;
  s->ng_closed = true;
  if (!s->rx_fin && !s->rx_reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
    s->rx_reset = true;
    s->rx_reset_code = code;
  }
  self->events.push_back(Event{EventKind::StreamReadable, id});
  self->events.push_back(Event{EventKind::StreamWritable, id});
  self->forget_if_done(id);
  return 0;
}

int cb_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  auto* self = impl_of(user);
  StreamState* s = self->find(id);
  if (s == nullptr) return 0;
  s->rx_reset = true;
  s->rx_reset_code = code;
  // The unread bytes are void; their share of the connection window comes back.
  ngtcp2_conn_extend_max_offset(conn, s->rx_bytes);
  s->rx.clear();
  s->rx_head = 0;
  s->rx_bytes = 0;
  self->events.push_back(Event{EventKind::StreamReadable, id});
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  impl_of(user)->reset_by_peer = true;
  return 0;
}

// Server: after the ClientHello, refuse a client that offered no protocol we speak, with the
// no_application_protocol alert (GnuTLS only enforces a match when the client sends ALPN at all).
int alpn_hook(gnutls_session_t s, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
  if (incoming == 0) return 0;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0 || proto.size == 0) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    impl_of(ref->user_data)->tls_failure = "peer offered no application protocol";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  impl_of(user)->events.push_back(Event{EventKind::StreamsAvailable});
  return 0;
}

void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Settings& cfg, Timestamp now,
                   bool restrained = false) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kMaxStreamWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kInitialStreamWindow;
  p.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kInitialConnWindow;
  p.initial_max_streams_bidi = kMaxBidiStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = cfg.idle_timeout_ns;
  p.active_connection_id_limit = kActiveCidLimit;
  p.max_udp_payload_size = kMaxRxDatagram;
  if (restrained) {
    // Zero turns ngtcp2's window growth off: a stranger read as fast as it sends would
    // otherwise be granted the maximum windows.
    s.max_window = 0;
    s.max_stream_window = 0;
    p.initial_max_streams_bidi = kRestrainedBidiStreams;
  }
}

ngtcp2_path make_path(const SockAddr& local, const SockAddr& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.data());
  path.local.addrlen = local.size();
  path.remote.addr = const_cast<sockaddr*>(remote.data());
  path.remote.addrlen = remote.size();
  return path;
}

std::expected<void, std::string> setup_tls(Conn::Impl& self) {
  auto& id = self.identity->tls();
  unsigned flags = (self.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&self.tls, flags); rv != 0) return std::unexpected("TLS session: " + gnutls_text(rv));
  int rv = self.server ? ngtcp2_crypto_gnutls_configure_server_session(self.tls)
                       : ngtcp2_crypto_gnutls_configure_client_session(self.tls);
  if (rv != 0) return std::unexpected("TLS session: QUIC configuration failed");
  if (rv = gnutls_priority_set(self.tls, id.prio); rv != 0) return std::unexpected("TLS priorities: " + gnutls_text(rv));
  if (rv = gnutls_credentials_set(self.tls, GNUTLS_CRD_CERTIFICATE, id.cred); rv != 0) {
    return std::unexpected("TLS credentials: " + gnutls_text(rv));
  }
  gnutls_session_set_verify_function(self.tls, tls_verify);
  if (self.server) {
    gnutls_certificate_server_set_request(self.tls, GNUTLS_CERT_REQUIRE);
    rv = gnutls_alpn_set_protocols(self.tls, id.alpn_datums.data(), static_cast<unsigned>(id.alpn_datums.size()),
                                   GNUTLS_ALPN_MANDATORY);
    gnutls_handshake_set_hook_function(self.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  } else if (id.offer_alpn) {
    gnutls_datum_t one{reinterpret_cast<unsigned char*>(self.offered_alpn.data()),
                       static_cast<unsigned>(self.offered_alpn.size())};
    rv = gnutls_alpn_set_protocols(self.tls, &one, 1, GNUTLS_ALPN_MANDATORY);
  }
  if (rv != 0) return std::unexpected("TLS ALPN: " + gnutls_text(rv));
  self.ref.get_conn = get_conn;
  self.ref.user_data = &self;
  gnutls_session_set_ptr(self.tls, &self.ref);
  ngtcp2_conn_set_tls_native_handle(self.conn, self.tls);
  return {};
}

}  // namespace

bool Conn::Impl::verify_peer(gnutls_session_t s) {
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    tls_failure = "peer presented no raw public key";
    return false;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (certs == nullptr || n != 1) {
    tls_failure = "peer presented no key";
    return false;
  }
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return false;
  bool ok = false;
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  if (gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) == 0) {
    if (x.size == 32) {
      std::memcpy(remote_key.data(), x.data, 32);
      ok = true;
    }
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(pub);
  if (!ok) {
    tls_failure = "peer presented a key that is not Ed25519";
    return false;
  }
  if (!server && sodium_memcmp(remote_key.data(), expected.data(), 32) != 0) {
    tls_failure = fmt::format("peer presented key {}, expected {}", to_hex(remote_key), to_hex(expected));
    return false;
  }
  have_remote_key = true;
  return true;
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

std::expected<std::unique_ptr<Conn>, std::string> Conn::connect(
    std::shared_ptr<Identity> identity, const Settings& cfg, const SockAddr& local, const SockAddr& remote,
    const KeyBytes& expected_peer, std::string alpn, Timestamp now) {
  if (alpn.empty() || alpn.size() > 255) return std::unexpected(fmt::format("invalid ALPN name \"{}\"", alpn));
  auto impl = std::make_unique<Impl>();
  impl->identity = std::move(identity);
  impl->server = false;
  impl->local = local;
  impl->initial_remote = remote;
  impl->offered_alpn = std::move(alpn);
  impl->expected = expected_peer;

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, cfg, now);
  auto path = make_path(impl->local, impl->initial_remote);
  int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, impl.get());
  if (rv != 0) return std::unexpected(fmt::format("QUIC: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(impl->conn, cfg.keep_alive_ns);
  if (auto ok = setup_tls(*impl); !ok) return std::unexpected(ok.error());
  impl->max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(impl->conn);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

std::expected<std::unique_ptr<Conn>, std::string> Conn::accept(
    std::shared_ptr<Identity> identity, const Settings& cfg, const SockAddr& local, const SockAddr& remote,
    std::span<const std::uint8_t> initial, const RetryToken& token, Timestamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return std::unexpected("not an initial packet");
  if (token.kind == RetryToken::Kind::Invalid) return std::unexpected("invalid Retry token");
  auto impl = std::make_unique<Impl>();
  impl->identity = std::move(identity);
  impl->server = true;
  impl->local = local;
  impl->initial_remote = remote;
  impl->odcid = cid_string(hd.dcid.data, hd.dcid.datalen);

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  impl->restrained = cfg.restrain_accepted;
  fill_settings(settings, params, cfg, now, impl->restrained);
  if (token.kind == RetryToken::Kind::Valid) {
    // The client came back through our Retry: its address is proved, and the transport
    // parameters must name both the id it first dialed and the one the Retry gave it.
    settings.token = hd.token;
    ngtcp2_cid_init(&params.original_dcid, reinterpret_cast<const std::uint8_t*>(token.original_dcid.data()),
                    token.original_dcid.size());
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  auto& secret = impl->identity->tls().reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0) {
    return std::unexpected("QUIC: stateless reset token");
  }
  auto path = make_path(impl->local, impl->initial_remote);
  int rv = ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                  impl.get());
  if (rv != 0) return std::unexpected(fmt::format("QUIC: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(impl->conn, cfg.keep_alive_ns);
  if (auto ok = setup_tls(*impl); !ok) return std::unexpected(ok.error());
  impl->max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(impl->conn);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

void Conn::recv(const SockAddr& local, const SockAddr& remote, std::span<const std::uint8_t> pkt, Timestamp now) {
  auto& d = *impl_;
  if (d.closing_or_worse()) return;
  d.last_ts = now;
  auto path = make_path(local, remote);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(d.conn, &path, &pi, pkt.data(), pkt.size(), now);
  if (rv == 0) {
    // A packet that wants an ACK starts ngtcp2's ACK timer, due within the hold; one that
    // wants none (an ACK) holds nothing back.
    if (d.rx_since != kNever) {
      ++d.rx_packets;
    } else if (ngtcp2_conn_get_expiry(d.conn) < now + kAckHold) {
      d.rx_since = now;
      d.rx_packets = 1;
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    d.enter_draining(now);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    d.end_silently(CloseInfo{CloseInfo::Kind::Transport, false, 0, ngtcp2_strerror(rv)});
    return;
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  d.fail(rv, now);
}

void Conn::on_expiry(Timestamp now) {
  auto& d = *impl_;
  if (d.state == State::Closed) return;
  d.last_ts = now;
  if (d.closing_or_worse()) {
    if (now >= d.close_deadline) d.state = State::Closed;
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(d.conn, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    d.end_silently(CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    d.end_silently(CloseInfo{CloseInfo::Kind::HandshakeTimeout, false, 0, {}});
    return;
  }
  d.fail(rv, now);
}

Timestamp Conn::expiry() const {
  auto& d = *impl_;
  if (d.state == State::Closed) return kNever;
  if (d.closing_or_worse()) return d.close_deadline;
  const Timestamp e = ngtcp2_conn_get_expiry(d.conn);
  // Whatever falls due meanwhile (the ACK, mostly) waits with the write.
  const Timestamp hold = d.ack_hold_until();
  return hold != kNever && e < hold ? hold : e;
}

void Conn::widen() {
  auto& d = *impl_;
  if (!d.restrained || d.closing_or_worse()) return;
  d.restrained = false;
  d.grows_windows = true;
  ngtcp2_conn_extend_max_streams_bidi(d.conn, kMaxBidiStreams - kRestrainedBidiStreams);
  d.must_write = true;
}

bool Conn::take_stateless_reset(std::span<const std::uint8_t> pkt, Timestamp now) {
  auto& d = *impl_;
  if (d.closing_or_worse() || pkt.size() < kMinStatelessResetSeen) return false;
  std::vector<ngtcp2_cid_token> dcids(ngtcp2_conn_get_num_active_dcid(d.conn));
  dcids.resize(ngtcp2_conn_get_active_dcid(d.conn, dcids.data()));
  const std::uint8_t* tail = pkt.data() + pkt.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& t : dcids) {
    if (t.token_present != 0 && sodium_memcmp(tail, t.token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) {
      d.set_close(CloseInfo{CloseInfo::Kind::StatelessReset, true, 0, {}});
      d.state = State::Draining;
      d.close_deadline = now + 3 * ngtcp2_conn_get_pto(d.conn);
      d.release_transport();
      return true;
    }
  }
  return false;
}

void Conn::answer_in_closing(TxSink& sink) {
  auto& d = *impl_;
  if (d.state != State::Closing || d.close_pkt.empty()) return;
  sink.send(TxBatch{d.close_remote, d.close_pkt.data(), d.close_pkt.size(), d.close_pkt.size()});
}

void Conn::write(Timestamp now, TxSink& sink, std::span<std::uint8_t> scratch) {
  auto& d = *impl_;
  if (d.state == State::Closing) {
    if (!d.close_sent && !d.close_pkt.empty()) {
      d.close_sent = true;
      sink.send(TxBatch{d.close_remote, d.close_pkt.data(), d.close_pkt.size(), d.close_pkt.size()});
    }
    return;
  }
  if (d.closing_or_worse()) return;
  d.last_ts = now;
  if (const Timestamp hold = d.ack_hold_until(); hold != kNever && now < hold) return;
  d.must_write = false;
  d.rx_consumed = 0;  // any credit now due goes out in this write
  bool acks = true;
  if (d.rx_since != kNever && d.rx_packets < kNgtcp2AckThresh) {
    // Data sent before ngtcp2's own ACK delay is up carries no ACK: that one is still held.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(d.conn, &st);
    acks = now >= d.rx_since + st.smoothed_rtt / 8;
  }
  if (acks) {
    d.rx_since = kNever;
    d.rx_packets = 0;
  }

  const std::size_t max_udp = std::min(d.max_udp, scratch.size());
  if (max_udp == 0) return;
  const std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(d.conn) / max_udp, 1,
                                                       std::min(kMaxBatch, scratch.size() / max_udp));
  ++d.write_gen;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t* buf = scratch.data();
  std::size_t off = 0;
  std::size_t batch_start = 0;
  std::size_t batch_count = 0;
  std::size_t segment = 0;
  std::size_t total = 0;
  SockAddr batch_remote;
  std::size_t ready_pos = 0;
  bool sink_full = false;

  auto flush_batch = [&] {
    if (batch_count == 0) return;
    if (!sink.send(TxBatch{batch_remote, buf + batch_start, off - batch_start, segment})) sink_full = true;
    batch_start = off;
    batch_count = 0;
  };

  while (total < max_pkts && !sink_full) {
    std::int64_t sid = -1;
    StreamState* s = nullptr;
    while (ready_pos < d.send_ready.size()) {
      std::int64_t cand = d.send_ready[ready_pos];
      StreamState* cs = d.find(cand);
      if (cs == nullptr || cs->ng_closed || cs->tx_reset || !cs->has_unsent()) {
        if (cs != nullptr) cs->in_ready = false;
        d.send_ready.erase(d.send_ready.begin() + static_cast<std::ptrdiff_t>(ready_pos));
        continue;
      }
      if (cs->blocked_gen == d.write_gen) {
        ++ready_pos;
        continue;
      }
      sid = cand;
      s = cs;
      break;
    }

    ngtcp2_vec vecs[kMaxVecs];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool fin_attempt = false;
    if (s != nullptr) {
      std::size_t idx = s->tx_idx;
      std::size_t o = s->tx_off;
      while (idx < s->tx.size() && nvec < kMaxVecs) {
        vecs[nvec].base = s->tx[idx].data() + o;
        vecs[nvec].len = s->tx[idx].size() - o;
        ++nvec;
        ++idx;
        o = 0;
      }
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin_wanted && idx == s->tx.size()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin_attempt = true;
      }
    }

    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(d.conn, &ps.path, &pi, buf + off, max_udp, &ndatalen, flags, sid, vecs, nvec,
                                       now);
    auto consume = [&] {
      if (s == nullptr || ndatalen < 0) return;
      auto left = static_cast<std::size_t>(ndatalen);
      std::size_t unsent_total = 0;
      for (std::size_t i = 0; i < nvec; ++i) unsent_total += vecs[i].len;
      while (left > 0 && s->tx_idx < s->tx.size()) {
        std::size_t avail = s->tx[s->tx_idx].size() - s->tx_off;
        std::size_t take = std::min(avail, left);
        s->tx_off += take;
        left -= take;
        if (s->tx_off == s->tx[s->tx_idx].size()) {
          ++s->tx_idx;
          s->tx_off = 0;
        }
      }
      if (fin_attempt && static_cast<std::size_t>(ndatalen) == unsent_total && s->tx_idx == s->tx.size()) {
        s->fin_sent = true;
      }
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        consume();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Stream or connection window: try again on the next write (MAX_DATA brings no callback).
        s->blocked_gen = d.write_gen;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->tx_reset = true;
        continue;
      }
      flush_batch();
      d.fail(static_cast<int>(n), now);
      write(now, sink, scratch);
      return;
    }
    consume();
    if (n == 0) break;

    SockAddr remote(ps.path.remote.addr, ps.path.remote.addrlen);
    auto len = static_cast<std::size_t>(n);
    if (batch_count > 0 && (!(remote == batch_remote) || len > segment || off - batch_start + len > kMaxGsoBytes)) {
      flush_batch();
    }
    if (sink_full) break;
    if (batch_count == 0) {
      batch_remote = remote;
      segment = len;
    }
    off += len;
    ++batch_count;
    ++total;
    if (len < segment || batch_count == kMaxBatch) flush_batch();
  }
  if (!sink_full) flush_batch();
  if (ngtcp2_conn_get_handshake_completed(d.conn)) ngtcp2_conn_update_pkt_tx_time(d.conn, now);
}

void Conn::close(std::uint64_t code, std::string_view reason, Timestamp now) {
  auto& d = *impl_;
  if (d.closing_or_worse()) return;
  d.set_close(CloseInfo{CloseInfo::Kind::Application, false, code, std::string(reason)});
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  d.enter_closing(ce, now);
}

Conn::State Conn::state() const { return impl_->state; }
const std::optional<CloseInfo>& Conn::close_info() const { return impl_->close; }
std::vector<Event>& Conn::events() { return impl_->events; }
bool Conn::is_server() const { return impl_->server; }
const std::string& Conn::alpn() const { return impl_->alpn; }
const KeyBytes& Conn::remote_key() const { return impl_->remote_key; }
const SockAddr& Conn::local_addr() const { return impl_->local; }
SockAddr Conn::remote_addr() const { return impl_->remote(); }

std::vector<std::string> Conn::local_cids() const { return impl_->scids(); }

std::span<const std::uint8_t> Conn::close_datagram() const {
  return impl_->state == State::Closing ? std::span<const std::uint8_t>(impl_->close_pkt) : std::span<const std::uint8_t>();
}
const SockAddr& Conn::close_remote() const { return impl_->close_remote; }
Timestamp Conn::close_deadline() const { return impl_->close_deadline; }

std::expected<std::int64_t, Conn::OpenError> Conn::open_bidi() {
  auto& d = *impl_;
  if (d.closing_or_worse()) return std::unexpected(OpenError::Closed);
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(d.conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(OpenError::Blocked);
  if (rv != 0) return std::unexpected(OpenError::Closed);
  d.streams.try_emplace(id);
  return id;
}

void Conn::stream_write(std::int64_t id, Bytes data) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr || data.empty() || s->fin_wanted) return;
  s->tx_end += data.size();
  s->tx.push_back(std::move(data));
  d.mark_ready(id, *s);
}

void Conn::stream_finish(std::int64_t id) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr || s->fin_wanted) return;
  s->fin_wanted = true;
  d.mark_ready(id, *s);
}

std::size_t Conn::stream_buffered(std::int64_t id) const {
  const StreamState* s = impl_->find(id);
  return s == nullptr ? 0 : static_cast<std::size_t>(s->tx_end - s->tx_acked);
}

std::optional<std::string> Conn::stream_write_error(std::int64_t id) const {
  auto& d = *impl_;
  const StreamState* s = d.find(id);
  if (d.closing_or_worse()) return d.close ? d.close->text() : std::string("connection closed");
  if (s == nullptr) return std::string("stream is gone");
  if (s->tx_reset) return std::string("stream was reset");
  if (s->fin_wanted) return std::string("stream already finished");
  if (s->ng_closed) return std::string("stream is closed");
  return std::nullopt;
}

bool Conn::stream_closed(std::int64_t id) const {
  auto& d = *impl_;
  const StreamState* s = d.find(id);
  return s == nullptr || s->ng_closed || d.closing_or_worse();
}

bool Conn::has_unsent() const {
  const auto& d = *impl_;
  if (d.closing_or_worse()) return false;
  return std::any_of(d.send_ready.begin(), d.send_ready.end(), [&](std::int64_t id) {
    const StreamState* s = d.find(id);
    return s != nullptr && !s->ng_closed && !s->tx_reset && s->has_unsent();
  });
}

bool Conn::stream_readable(std::int64_t id) const {
  auto& d = *impl_;
  const StreamState* s = d.find(id);
  if (s == nullptr) return true;
  return s->rx_bytes > 0 || s->rx_fin || s->rx_reset || d.closing_or_worse();
}

std::expected<ReadChunk, std::string> Conn::stream_read(std::int64_t id, std::size_t max) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr) return std::unexpected(std::string("stream is gone"));
  if (s->rx_bytes > 0 && max > 0) {
    ReadChunk out;
    Bytes& front = s->rx.front();
    std::size_t avail = front.size() - s->rx_head;
    if (s->rx_head == 0 && avail <= max) {
      out.data = std::move(front);
      s->rx.pop_front();
    } else {
      std::size_t take = std::min(avail, max);
      out.data.assign(front.begin() + static_cast<std::ptrdiff_t>(s->rx_head),
                      front.begin() + static_cast<std::ptrdiff_t>(s->rx_head + take));
      s->rx_head += take;
      if (s->rx_head == front.size()) {
        s->rx.pop_front();
        s->rx_head = 0;
      }
    }
    std::size_t n = out.data.size();
    s->rx_bytes -= n;
    d.rx_consumed += n;
    if (!d.closing_or_worse()) {
      if (!s->ng_closed) ngtcp2_conn_extend_max_stream_offset(d.conn, id, d.credit(s->rx_window, n, kMaxStreamWindow));
      ngtcp2_conn_extend_max_offset(d.conn, d.credit(d.rx_window, n, kMaxConnWindow));
    }
    return out;
  }
  if (s->rx_reset) return std::unexpected(fmt::format("stream reset by peer with code {}", s->rx_reset_code));
  if (s->rx_fin) return ReadChunk{{}, true};
  if (d.closing_or_worse()) return std::unexpected(d.close ? d.close->text() : std::string("connection closed"));
  return ReadChunk{};
}

void Conn::stream_reset(std::int64_t id, std::uint64_t code) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr || d.closing_or_worse() || s->ng_closed) return;
  s->tx_reset = true;
  d.must_write = true;
  ngtcp2_conn_shutdown_stream_write(d.conn, id, code);
}

void Conn::stream_stop_reading(std::int64_t id, std::uint64_t code) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr) return;
  // Unread bytes go in any state, a closed conn's too: nobody will read them.
  if (s->rx_bytes > 0) {
    if (!d.closing_or_worse()) {
      ngtcp2_conn_extend_max_offset(d.conn, s->rx_bytes);
      d.must_write = true;
    }
    s->rx.clear();
    s->rx_head = 0;
    s->rx_bytes = 0;
  }
  if (d.closing_or_worse() || s->ng_closed || s->rx_fin || s->rx_stopped) return;
  s->rx_stopped = true;
  d.must_write = true;
  ngtcp2_conn_shutdown_stream_read(d.conn, id, code);
}

void Conn::stream_release(std::int64_t id) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr) return;
  if (!d.closing_or_worse() && !s->ng_closed) {
    if (!s->fin_wanted && !s->tx_reset) stream_finish(id);
    // Only the reading stops: what is queued still goes out. (ngtcp2's stream_stop_sending
    // callback reports this stop of our own, not a peer's STOP_SENDING, so it is not taken.)
    if (!s->rx_fin && !s->rx_reset) stream_stop_reading(id, 0);
  }
  s->released = true;
  d.forget_if_done(id);
  if (d.closing_or_worse()) d.streams.erase(id);
}

void Conn::stream_settle_credit(std::int64_t id, bool give_back) {
  if (StreamState* s = impl_->find(id)) impl_->settle_credit(id, *s, give_back);
}

}  // namespace kiv::net::quic
