// The QUIC connection core (see quic_conn.hpp): a connection's life from connect or accept to
// its close, what goes in and what comes out. Every ngtcp2 and GnuTLS call of the system is in
// quic/; the core is split by concern: callbacks.cpp (callbacks and TLS set-up), streams.cpp
// (streams and credit), identity.cpp (the raw-key identity), stateless.cpp (packets answered
// without a connection), conn_internal.hpp (what they share).
//
// ngtcp2 callbacks only record: they append stream data, mark acknowledgements and queue Events.
// The owner reacts to the events after the ngtcp2 call returns, so no application code ever runs
// inside the library and the library is never re-entered.

#include "kiv/net/quic/conn_internal.hpp"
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
// The id is kept as raw bytes, not as text. The explicit length matters because an id may contain
// zero bytes, which would cut off a string built from a bare pointer.
std::string cid_string(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so both
  // non-negative results count as ready. The local static runs it once, even with several threads
  // arriving together, and a failure is remembered too.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The steady clock never steps back when the wall clock is set, so deadlines can be compared with
// plain arithmetic. The values mean nothing as calendar time.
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
    // High nibble first: the byte 0xa7 becomes 'a' and then '7'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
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
  // Only transport errors get this far. One raised on our side already carries its own description
  // in reason, while a peer's has to be put into words from its code.
  if (!by_peer) return reason;
  // QUIC reserves 0x100 to 0x1ff for TLS alerts, the low byte being the alert number. Code 0x178
  // is therefore alert 0x78, 120, which TLS defines as no_application_protocol.
  if (code >= NGTCP2_CRYPTO_ERROR && code < NGTCP2_CRYPTO_ERROR + 0x100) {
    auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    return fmt::format("rejected by peer: TLS alert {} ({})", code - NGTCP2_CRYPTO_ERROR,
                       name != nullptr ? name : "unknown");
  }
  if (reason.empty()) return fmt::format("closed by peer with transport error 0x{:x}", code);
  return fmt::format("closed by peer with transport error 0x{:x}: {}", code, reason);
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because destroying the unique_ptr needs the complete Impl,
// which the header only declares.
Conn::~Conn() = default;

std::expected<std::unique_ptr<Conn>, std::string> Conn::connect(
    std::shared_ptr<Identity> identity, const Settings& cfg, const SockAddr& local, const SockAddr& remote,
    const KeyBytes& expected_peer, std::string alpn, Timestamp now) {
  // TLS encodes an ALPN name with a one-byte length and forbids an empty one, hence 1 to 255
  // bytes.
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
  // Both ids start out random. The destination id is only a placeholder for the first flight: the
  // client switches to the id the server picks in its answer.
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, cfg, now);
  auto path = make_path(impl->local, impl->initial_remote);
  // The library keeps impl.get() as the user data for its callbacks. Impl lives on the heap, so
  // that pointer stays good when the unique_ptr is moved into the Conn below.
  int rv = ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, impl.get());
  if (rv != 0) return std::unexpected(fmt::format("QUIC: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(impl->conn, cfg.keep_alive_ns);
  if (auto ok = setup_tls(*impl); !ok) return std::unexpected(ok.error());
  impl->max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(impl->conn);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

// Builds the server side from the client's first datagram. The header is parsed and a bad Retry
// token refused before anything is allocated, and every failure returns an error string without
// leaving a Conn behind.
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
  // The client keeps addressing its packets to this id until it has seen the one we choose, so it
  // is remembered beside our own.
  impl->odcid = cid_string(hd.dcid.data, hd.dcid.datalen);

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  impl->restrained = cfg.restrain_accepted;
  // restrained is set on the line before because the limits put into the transport parameters
  // depend on it.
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
    // Without a Retry, the id in this packet is the one the client first dialed. The client
    // compares the parameter with what it sent and fails the handshake on a mismatch.
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  auto& secret = impl->identity->tls().reset_secret;
  // The token is computed from the endpoint's secret and our connection id, so it can be worked
  // out again from the id alone once all state of the connection is gone.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                   &scid) != 0) {
    return std::unexpected("QUIC: stateless reset token");
  }
  auto path = make_path(impl->local, impl->initial_remote);
  // The ids swap roles: the client's source id becomes our destination id, and the fresh scid, not
  // the id the client dialed, becomes our own.
  int rv = ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                  impl.get());
  if (rv != 0) return std::unexpected(fmt::format("QUIC: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(impl->conn, cfg.keep_alive_ns);
  if (auto ok = setup_tls(*impl); !ok) return std::unexpected(ok.error());
  impl->max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(impl->conn);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

// Feeds one datagram to ngtcp2 and sorts the result: success updates the ACK hold that write() and
// expiry() consult, and the error codes decide whether the conn drains, ends without a word,
// ignores the packet or fails with a close. Once the conn is closing, packets are dropped here;
// answer_in_closing is what replies to them.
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
      // The hold is timed from the first packet of the burst. Later ones only raise the count, so
      // a steady stream of packets cannot push the ACK back for ever.
      ++d.rx_packets;
    } else if (ngtcp2_conn_get_expiry(d.conn) < now + kAckHold) {
      d.rx_since = now;
      d.rx_packets = 1;
    }
    return;
  }
  // The peer has sent its CONNECTION_CLOSE. From here on QUIC allows us to send nothing, so this
  // path differs from fail().
  if (rv == NGTCP2_ERR_DRAINING) {
    d.enter_draining(now);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    d.end_silently(CloseInfo{CloseInfo::Kind::Transport, false, 0, ngtcp2_strerror(rv)});
    return;
  }
  // Only this packet was unusable; the connection itself goes on.
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  d.fail(rv, now);
}

void Conn::on_expiry(Timestamp now) {
  auto& d = *impl_;
  if (d.state == State::Closed) return;
  d.last_ts = now;
  // In the closing and draining periods the only thing time does is end them. ngtcp2 must not be
  // called, since its connection may already be released.
  if (d.closing_or_worse()) {
    if (now >= d.close_deadline) d.state = State::Closed;
    return;
  }
  // This only updates ngtcp2's timers and loss state. Whatever has to be sent as a result goes out
  // with the next write().
  int rv = ngtcp2_conn_handle_expiry(d.conn, now);
  if (rv == 0) return;
  // Both time-outs end without a CONNECTION_CLOSE, because the peer is presumed gone or to have
  // timed out as well.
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
  // With a hold ending at now + 1 ms and a timer due at now + 0.2 ms, the answer is now + 1 ms:
  // waking earlier would only find write() refusing to send. A timer due after the hold is
  // returned unchanged.
  return hold != kNever && e < hold ? hold : e;
}

void Conn::widen(bool keep_budget) {
  auto& d = *impl_;
  if (d.closing_or_worse()) return;
  // The flag is cleared and the whole debt paid even when the conn was never restrained, so ending
  // the budget does not depend on the restraint below.
  if (d.budgeted && !keep_budget) {
    d.budgeted = false;
    grant_stream_credit(d.owed);
  }
  if (!d.restrained) return;
  d.restrained = false;
  d.grows_windows = true;
  // A budgeted peer's further streams come out of the budget like the credit of those that end.
  if (d.budgeted) {
    // With the present limits this is 128 - 8 = 120 streams, either owed here or granted at once
    // below.
    d.owed += kMaxBidiStreams - kRestrainedBidiStreams;
  } else {
    ngtcp2_conn_extend_max_streams_bidi(d.conn, kMaxBidiStreams - kRestrainedBidiStreams);
  }
  d.must_write = true;
}

void Conn::budget_stream_credit() { impl_->budgeted = true; }

std::uint64_t Conn::owed_stream_credit() const { return impl_->owed; }

std::uint64_t Conn::grant_stream_credit(std::uint64_t n) {
  auto& d = *impl_;
  // The request is capped by the debt, and the amount really given is returned so that a caller
  // sharing a budget charges only that. Asking for 5 with 3 owed gives 3 and leaves 0. A closing
  // conn gives 0 and keeps its debt as it was.
  n = std::min(n, d.owed);
  if (n == 0 || d.closing_or_worse() || d.conn == nullptr) return 0;
  d.owed -= n;
  ngtcp2_conn_extend_max_streams_bidi(d.conn, n);
  d.must_write = true;
  return n;
}

bool Conn::heard() const { return impl_->heard; }

Timestamp Conn::smoothed_rtt() const {
  // After the close the transport state is gone, so there is no estimate left to read.
  if (!impl_->conn) return 0;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  // Before a first sample the estimate is only the configured guess.
  return st.min_rtt == UINT64_MAX ? 0 : st.smoothed_rtt;
}

// A stateless reset looks like an ordinary short-header packet; only its last 16 bytes tell. They
// are compared with the token of each active destination id that has one. The size check also
// keeps the tail pointer inside the packet.
bool Conn::take_stateless_reset(std::span<const std::uint8_t> pkt, Timestamp now) {
  auto& d = *impl_;
  if (d.closing_or_worse() || pkt.size() < kMinStatelessResetSeen) return false;
  std::vector<ngtcp2_cid_token> dcids(ngtcp2_conn_get_num_active_dcid(d.conn));
  // The first call gives the number of entries to make room for, the second how many were filled
  // in; the vector is trimmed to the latter.
  dcids.resize(ngtcp2_conn_get_active_dcid(d.conn, dcids.data()));
  const std::uint8_t* tail = pkt.data() + pkt.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& t : dcids) {
    // sodium_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
    // much of a token matched.
    if (t.token_present != 0 && sodium_memcmp(tail, t.token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) {
      d.set_close(CloseInfo{CloseInfo::Kind::StatelessReset, true, 0, {}});
      d.state = State::Draining;
      // The probe timeout has to be read before release_transport, which gives up the connection
      // it comes from. With a timeout of 100 ms the draining period lasts 300 ms.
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
  // The stored datagram is repeated byte for byte, so no transport state is needed. It is a batch
  // of one, hence a segment equal to the length.
  sink.send(TxBatch{d.close_remote, d.close_pkt.data(), d.close_pkt.size(), d.close_pkt.size()});
}

// Each pass of the loop picks a ready stream, offers its unsent chunks to ngtcp2 and gets back a
// finished packet, a request for more data or an error. Finished packets lie end to end in scratch
// and reach the sink in runs of equal size to one address, as GSO needs. The loop ends when the
// burst is used up, ngtcp2 has nothing it may send, or the sink is full.
void Conn::write(Timestamp now, TxSink& sink, std::span<std::uint8_t> scratch) {
  auto& d = *impl_;
  if (d.state == State::Closing) {
    // write() sends the close once; repeats are left to answer_in_closing, so calling write()
    // again in the closing period puts nothing on the wire.
    if (!d.close_sent && !d.close_pkt.empty()) {
      d.close_sent = true;
      sink.send(TxBatch{d.close_remote, d.close_pkt.data(), d.close_pkt.size(), d.close_pkt.size()});
    }
    return;
  }
  if (d.closing_or_worse()) return;
  d.last_ts = now;
  // Returning before must_write is cleared keeps the request standing for the write that follows
  // the hold.
  if (const Timestamp hold = d.ack_hold_until(); hold != kNever && now < hold) return;
  d.must_write = false;
  d.rx_consumed = 0;  // any credit now due goes out in this write
  bool acks = true;
  if (d.rx_since != kNever && d.rx_packets < kNgtcp2AckThresh) {
    // Data sent before ngtcp2's own ACK delay is up carries no ACK: that one is still held.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(d.conn, &st);
    // With a smoothed RTT of 4 ms, a lone packet's ACK counts as sent only from 0.5 ms after its
    // arrival. Before that rx_since is kept, so the pending ACK is not forgotten.
    acks = now >= d.rx_since + st.smoothed_rtt / 8;
  }
  if (acks) {
    d.rx_since = kNever;
    d.rx_packets = 0;
  }

  const std::size_t max_udp = std::min(d.max_udp, scratch.size());
  // This also protects the divisions by max_udp below.
  if (max_udp == 0) return;
  // ngtcp2's BBR sizes a burst to its pacing rate times the smallest round trip (ten packets at
  // least): on a sub-millisecond path a few packets, each further burst waiting for a pacing
  // timer. A millisecond of the pacing rate goes at once instead, as the kernel's TCP sizes its
  // bursts; on slower paths ngtcp2's own quantum is the larger. The pacing time after the burst
  // grows with it, so the rate is the controller's.
  std::size_t quantum = ngtcp2_conn_get_send_quantum(d.conn);
  if (ngtcp2_conn_get_handshake_completed(d.conn)) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(d.conn, &st);
    const double span = std::min(st.pacing_rate * static_cast<double>(kBurstSpan), static_cast<double>(kMaxGsoBytes));
    if (span > static_cast<double>(quantum)) quantum = static_cast<std::size_t>(span);
  }
  // A quantum of 12000 bytes with 1200-byte datagrams allows 10 packets. The floor of 1 guarantees
  // progress, and the scratch bound makes sure that buf + off always has max_udp bytes left for
  // the next packet.
  const std::size_t max_pkts =
      std::clamp<std::size_t>(quantum / max_udp, 1, std::min(kMaxBatch, scratch.size() / max_udp));
  // A stream that hits flow control is stamped with this number and skipped for the rest of the
  // call. The next call's increment makes all of them eligible again without a pass to clear
  // marks.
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
    // Takes the first ready stream that is not blocked, so within a call one stream is drained
    // before the next gets a turn. Stale ids are erased on the way without moving ready_pos, as
    // the erase brings the next id into that place. Clearing in_ready lets the stream be queued
    // again later.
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
        // The vectors point into the stream's own chunks. Only the first can start part-way: with
        // 1000 bytes of a 3000-byte chunk already sent, it covers the remaining 2000 and the next
        // chunk starts at 0.
        vecs[nvec].base = s->tx[idx].data() + o;
        vecs[nvec].len = s->tx[idx].size() - o;
        ++nvec;
        ++idx;
        o = 0;
      }
      // This flag asks ngtcp2 to leave a packet with spare room open, so that small writes of
      // several streams can share it.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // FIN may go only with the last byte. When there are more chunks than vectors, idx stops
      // short of the end and a later pass carries it.
      if (s->fin_wanted && idx == s->tx.size()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin_attempt = true;
      }
    }

    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(d.conn, &ps.path, &pi, buf + off, max_udp, &ndatalen, flags, sid, vecs, nvec,
                                       now);
    auto consume = [&] {
      // ndatalen stays -1 when no stream frame was written. Zero is different: it is what a FIN
      // without data reports, and it must still reach the check below.
      if (s == nullptr || ndatalen < 0) return;
      auto left = static_cast<std::size_t>(ndatalen);
      std::size_t unsent_total = 0;
      for (std::size_t i = 0; i < nvec; ++i) unsent_total += vecs[i].len;
      // Moves the send position over what ngtcp2 took; the chunks stay, since they may have to be
      // retransmitted. With chunks of 500 and 900 bytes and 1100 taken, tx_idx moves up by one and
      // tx_off becomes 600.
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
      // ngtcp2 leaves the FIN out when it takes only part of the data, so the end counts as sent
      // only if everything offered was accepted.
      if (fin_attempt && static_cast<std::size_t>(ndatalen) == unsent_total && s->tx_idx == s->tx.size()) {
        s->fin_sent = true;
      }
    };
    if (n < 0) {
      // The packet is still open. off and total stay as they are, so the next pass adds to the
      // same packet in the same place; once no stream is ready, the pass with stream id -1
      // finishes it.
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
      // Packets already built go out ahead of the close. The nested write() then takes the Closing
      // branch at the top, so the CONNECTION_CLOSE leaves in this same call.
      flush_batch();
      d.fail(static_cast<int>(n), now);
      write(now, sink, scratch);
      return;
    }
    consume();
    // Nothing is due, or the congestion window or pacing forbids more. Streams with unsent data
    // stay in send_ready for a later write.
    if (n == 0) break;

    // ngtcp2 chooses the path of each packet, and while it probes or changes paths the address can
    // differ from one packet to the next.
    SockAddr remote(ps.path.remote.addr, ps.path.remote.addrlen);
    auto len = static_cast<std::size_t>(n);
    // Every datagram of a batch but the last must be exactly segment bytes long, so a larger
    // packet, another address or a full GSO buffer starts a new batch.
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
    // A shorter packet can only be the last one: sizes 1200, 1200 and 700 go out as one batch of
    // 3100 bytes with segment 1200.
    if (len < segment || batch_count == kMaxBatch) flush_batch();
  }
  if (!sink_full) flush_batch();
  // Called once for the whole burst, so that ngtcp2 sets the next pacing time from all the bytes
  // just sent. Handshake packets are left unpaced.
  if (ngtcp2_conn_get_handshake_completed(d.conn)) ngtcp2_conn_update_pkt_tx_time(d.conn, now);
}

void Conn::close(std::uint64_t code, std::string_view reason, Timestamp now) {
  auto& d = *impl_;
  // The first close wins: a later one changes neither the recorded reason nor the datagram the
  // peer gets.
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
// Handed out as a mutable reference because the owner empties the queue itself.
std::vector<Event>& Conn::events() { return impl_->events; }
bool Conn::is_server() const { return impl_->server; }
const std::string& Conn::alpn() const { return impl_->alpn; }
const KeyBytes& Conn::remote_key() const { return impl_->remote_key; }
const SockAddr& Conn::local_addr() const { return impl_->local; }
SockAddr Conn::remote_addr() const { return impl_->remote(); }

std::vector<std::string> Conn::local_cids() const { return impl_->scids(); }

std::span<const std::uint8_t> Conn::close_datagram() const {
  // The span views the stored datagram and copies nothing, so it must not outlive the conn. It is
  // empty in every state but Closing, since a draining conn may not answer.
  return impl_->state == State::Closing ? std::span<const std::uint8_t>(impl_->close_pkt) : std::span<const std::uint8_t>();
}
const SockAddr& Conn::close_remote() const { return impl_->close_remote; }
Timestamp Conn::close_deadline() const { return impl_->close_deadline; }

}  // namespace kiv::net::quic
