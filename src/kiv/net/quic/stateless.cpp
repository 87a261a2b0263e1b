// Packets answered without a connection: decoding a first packet, version negotiation, Retry
// and its tokens, a refusal, and stateless resets.

#include "kiv/net/quic/conn_internal.hpp"

namespace kiv::net::quic {
// Answers packets from their bytes alone, keeping nothing per client between calls. Decoding
// yields the connection ids and version, which version negotiation then uses for its reply. A
// Retry carries a token made from the secret, the sender's address and the time, and the token
// check verifies it when the client sends its Initial again. The writers fill the caller's buffer
// and return the length, or 0 when there is nothing to send.
std::optional<PacketInfo> decode_packet(std::span<const std::uint8_t> pkt) {
  // ngtcp2 asserts on an empty buffer, and any peer can send an empty datagram.
  if (pkt.empty()) return std::nullopt;
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its destination id, so the length used for local
  // ids is supplied. An unsupported version comes back as an error code but with the ids filled
  // in, which the reply needs.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return std::nullopt;
  PacketInfo info;
  info.dcid = {reinterpret_cast<const char*>(vc.dcid), vc.dcidlen};
  // A short header has no source id, so the pointer is null there.
  if (vc.scid != nullptr) info.scid = {reinterpret_cast<const char*>(vc.scid), vc.scidlen};
  info.version = vc.version;
  info.long_header = !pkt.empty() && (pkt[0] & 0x80) != 0;
  info.needs_version_negotiation = rv == NGTCP2_ERR_VERSION_NEGOTIATION;
  return info;
}

// Leaves the whole test to ngtcp2_accept, where zero means the packet can begin a new connection;
// the parsed header is thrown away.
bool is_initial(std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0;
}

std::size_t write_version_negotiation(std::span<std::uint8_t> out, const PacketInfo& info) {
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The ids change places: the client's source id becomes the destination, and the id it addressed
  // becomes the source, by which the client matches the reply to its attempt.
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
  // The first byte tells the kind of token, and is read only once the length is known not to be
  // zero. Another kind of token gets the same default result as none, not Invalid.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return {};
  ngtcp2_cid odcid{};
  // The client now addresses the id that write_retry chose, so hd.dcid must be the one sealed into
  // the token. Address, version and age are checked too, so `now` has to come from the clock that
  // stamped the token.
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
                                       from.data(), from.size(), &hd.dcid, kRetryTokenLifetime, now) != 0) {
    return RetryToken{RetryToken::Kind::Invalid, {}};
  }
  // Hands back the id the client first addressed, which QUIC has the server repeat in its
  // transport parameters after a Retry.
  return RetryToken{RetryToken::Kind::Valid, cid_string(odcid.data, odcid.datalen)};
}

std::size_t write_retry(std::span<std::uint8_t> out, const Secret& secret, std::span<const std::uint8_t> initial,
                        const SockAddr& from, Timestamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return 0;
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  // A fresh id for the client to address from here on. It goes into both the token and the packet,
  // and the two must agree for the later check to pass.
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
  // Capped at the size of the packet it answers, so an address not yet verified is never sent more
  // than arrived from it.
  auto n = ngtcp2_crypto_write_connection_close(out.data(), std::min(out.size(), initial.size()), hd.version, &hd.scid,
                                                &hd.dcid, NGTCP2_CONNECTION_REFUSED,
                                                reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t write_stateless_reset(std::span<std::uint8_t> out, const Identity& identity,
                                  std::span<const std::uint8_t> pkt) {
  if (pkt.size() <= kMinStatelessReset || pkt.size() < 1 + kCidLen || (pkt[0] & 0x80) != 0) return 0;
  // Shorter than the packet it answers, so two endpoints that have both lost their state cannot
  // trade resets forever: each reply shrinks until the minimum stops it.
  const std::size_t len = std::min({pkt.size() - 1, kMaxStatelessReset, out.size()});
  if (len < kMinStatelessReset) return 0;
  ngtcp2_cid cid{};
  // In a short header the destination id follows the first byte directly. The token is derived
  // from it and the reset secret, so it can be recomputed without the connection, provided the
  // secret has not changed.
  ngtcp2_cid_init(&cid, pkt.data() + 1, kCidLen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  const auto& secret = identity.tls().reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secret.data(), secret.size(), &cid) != 0) return 0;
  std::array<std::uint8_t, kMaxStatelessReset> rand{};
  // A len of 40 leaves 23 random bytes, which fit in it along with the 16-byte token.
  const std::size_t randlen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  randombytes_buf(rand.data(), randlen);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token.data(), rand.data(), randlen);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace kiv::net::quic
