// ngtcp2's callbacks and a connection's TLS set-up.
//
// The callbacks only record: they append stream data, mark acknowledgements and queue Events.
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
    self->heard = true;
    if (s->rx.empty() || s->rx.back().size() + len > kRxChunk) {
      // Reserved no further ahead than this stream has shown: a peer sending a little on many
      // streams must not make each hold a whole chunk.
      Bytes chunk;
      chunk.reserve(std::max(len, s->rx_reserve));
      s->rx.push_back(std::move(chunk));
    }
    Bytes& back = s->rx.back();
    if (back.capacity() < back.size() + len) {
      // Doubling, but never past a chunk.
      back.reserve(std::max(back.size() + len, std::min(kRxChunk, 2 * back.capacity())));
    }
    back.insert(back.end(), data, data + len);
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

}  // namespace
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
                   bool restrained) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kMaxStreamWindow;
  // BBR paces by the bandwidth and round trip it measures, so random loss on a lossy link does
  // not shrink the window as it does a loss-based controller's (CUBIC's: to ~9 KB at 2 %). The
  // windows below still bound what a peer can make us hold.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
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

}  // namespace kiv::net::quic
