// The seed proof and its messages (seedproof.hpp): the mesh key, the proof, and the frames that
// carry them.

#include "kiv/net/seedproof/seedproof.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kiv::net {

namespace {

// Derives a subnet's mesh key from its seed, computes and checks proofs under that key, and
// converts messages and frames to and from bytes. A seed enters mesh_key, whose result keys proof;
// verify_proof recomputes the same value and compares. SeedProofMessage::encode yields a body that
// encode_frame prefixes with its length. On the way in, read_frame_impl returns a body that decode
// walks with Reader, refusing the whole message at the first bad field. Nothing is shared between
// calls, and integers travel big-endian throughout.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// Byte i takes the bits starting at 56 - 8*i, so epoch 7 becomes seven zero bytes and then 07. A
// fixed array suits memcpy and HMAC input, where put_u64 appends to a growing message.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  // The lead byte's high bits give n, the number of continuation bytes, and its low bits start the
  // code point. An empty name passes.
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (80 to BF) or a lead of F8 and above lands here.
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist before the loop below
    // reads it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by n: the smallest code point that needs that many continuation bytes. C0 AF decodes
    // to 0x2F, below 0x80, so it is refused as overlong. Slot 0 is unused because ASCII was
    // handled above.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Reads the message body in order and refuses anything that runs past its end.
struct Reader {
  std::span<const std::uint8_t> in;
  // Never passes in.size(), which keeps the subtraction in take from wrapping.
  std::size_t pos = 0;
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // Compares against what is left instead of computing pos + n, because n can be a length
    // straight from the peer and the sum could overflow a 32-bit size_t. A refused take leaves pos
    // and out untouched.
    if (in.size() - pos < n) return false;
    out = in.subspan(pos, n);
    pos += n;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::span<const std::uint8_t> b;
    if (!take(4, b)) return false;
    v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::span<const std::uint8_t> b;
    if (!take(8, b)) return false;
    v = 0;
    for (auto x : b) v = v << 8 | x;
    return true;
  }
  bool key(seedproof::Key32& k) {
    std::span<const std::uint8_t> b;
    if (!take(32, b)) return false;
    std::copy(b.begin(), b.end(), k.begin());
    return true;
  }
  // Decoding ends with this check so that trailing bytes make a message malformed rather than
  // being ignored.
  bool done() const { return pos == in.size(); }
};

}  // namespace

namespace seedproof {

std::string_view role_text(SeedProofRole role) { return role == SeedProofRole::Dialer ? "dialer" : "acceptor"; }

// Works in two HMAC passes: the first condenses ikm into prk, the second keys on prk and hashes
// info followed by the counter byte 1.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // Extract with the default salt (32 zero bytes), then one round of expand: out is at most 32.
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 32> prk{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());
  std::array<std::uint8_t, 32> t{};
  const std::uint8_t counter = 1;
  crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&st, info.data(), info.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, t.data());
  // A shorter out gets a prefix of the block. An out above 32 bytes would keep its tail unwritten,
  // hence the limit on callers.
  std::copy_n(t.begin(), std::min(out.size(), t.size()), out.begin());
  // These values derive from the seed. sodium_memzero is used because a plain memset before return
  // may be optimised away.
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
  sodium_memzero(&st, sizeof st);
}

MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
  // The 12 is the 4-byte name length plus the 8-byte epoch. For "home" the total is 19 + 12 + 4 =
  // 35 bytes.
  std::vector<std::uint8_t> info(kMeshKeyLabel.size() + 12 + subnet.size());
  auto* p = info.data();
  std::memcpy(p, kMeshKeyLabel.data(), kMeshKeyLabel.size());
  p += kMeshKeyLabel.size();
  auto len = be32(static_cast<std::uint32_t>(subnet.size()));
  std::memcpy(p, len.data(), len.size());
  p += len.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!subnet.empty()) std::memcpy(p, subnet.data(), subnet.size());
  p += subnet.size();
  auto ep = be64(epoch);
  std::memcpy(p, ep.data(), ep.size());
  MeshKey key{};
  hkdf_sha256(seed, info, key);
  return key;
}

// Keys the HMAC with the key argument; ctx.mesh_key is not read here, so callers must pass the key
// they mean. The order of the feed calls is the wire contract between nodes, and changing it
// changes every proof.
Key32 proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  auto feed = [&](const void* p, std::size_t n) {
    crypto_auth_hmacsha256_update(&st, static_cast<const unsigned char*>(p), n);
  };
  feed(kProofLabel.data(), kProofLabel.size());
  auto rt = role_text(role);
  feed(rt.data(), rt.size());
  // The length marks where the variable-size name ends and the epoch begins. The fields after it
  // have fixed sizes and need no prefix.
  auto len = be32(static_cast<std::uint32_t>(ctx.subnet.size()));
  feed(len.data(), len.size());
  feed(ctx.subnet.data(), ctx.subnet.size());
  auto ep = be64(ctx.epoch);
  feed(ep.data(), ep.size());
  feed(ctx.dialer_key.data(), 32);
  feed(ctx.acceptor_key.data(), 32);
  feed(ctx.dialer_nonce.data(), 32);
  feed(ctx.acceptor_nonce.data(), 32);
  Key32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

bool verify_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                  std::span<const std::uint8_t> received) {
  // Must come first, since crypto_verify_32 reads exactly 32 bytes from both pointers.
  if (received.size() != 32) return false;
  Key32 expected = proof(ctx, key, role);
  return crypto_verify_32(expected.data(), received.data()) == 0;
}

}  // namespace seedproof

std::vector<std::uint8_t> SeedProofMessage::encode() const {
  std::vector<std::uint8_t> out;
  // The kind is the variant index, so reordering the alternatives of body would change the wire
  // format.
  out.push_back(kind());
  if (auto* n = std::get_if<Nonce>(&body)) {
    out.reserve(33);
    out.insert(out.end(), n->value.begin(), n->value.end());
  } else if (auto* p = std::get_if<Proof>(&body)) {
    out.reserve(33);
    out.insert(out.end(), p->value.begin(), p->value.end());
  } else if (auto* o = std::get_if<Offer>(&body)) {
    // 37 is kind, nonce and count (1 + 32 + 4). The 16 per name is an estimate covering its 4-byte
    // length and 12 bytes of text; longer names just make the vector grow.
    out.reserve(16 * o->subnets.size() + 37);
    out.insert(out.end(), o->nonce.begin(), o->nonce.end());
    put_u32(out, static_cast<std::uint32_t>(o->subnets.size()));
    for (const auto& name : o->subnets) {
      put_u32(out, static_cast<std::uint32_t>(name.size()));
      out.insert(out.end(), name.begin(), name.end());
    }
  } else if (auto* ps = std::get_if<Proofs>(&body)) {
    // An entry is exactly 40 bytes, an 8-byte epoch and a 32-byte proof, after 5 bytes of kind and
    // count.
    out.reserve(40 * ps->entries.size() + 5);
    put_u32(out, static_cast<std::uint32_t>(ps->entries.size()));
    for (const auto& e : ps->entries) {
      put_u64(out, e.epoch);
      out.insert(out.end(), e.proof.begin(), e.proof.end());
    }
  }
  return out;
}

std::optional<SeedProofMessage> SeedProofMessage::decode(std::span<const std::uint8_t> bytes) {
  // Kinds above 3 stop here, so the default branch below handles kind 3 alone.
  if (bytes.empty() || bytes[0] > 3) return std::nullopt;
  Reader r{bytes.subspan(1)};
  switch (bytes[0]) {
    case 0:
    case 1: {
      if (r.in.size() != 32) return std::nullopt;
      seedproof::Key32 v{};
      r.key(v);
      if (bytes[0] == 0) return SeedProofMessage{Nonce{v}};
      return SeedProofMessage{Proof{v}};
    }
    case 2: {
      // Covers the nonce and the count together, which is why the results of the next two reads
      // are not checked.
      if (r.in.size() < 36) return std::nullopt;
      Offer offer;
      std::uint32_t count = 0;
      r.key(offer.nonce);
      r.u32(count);
      // The count is the peer's claim and may be up to 4294967295. Capping the reservation at 64
      // keeps a tiny message from asking for a huge allocation; larger genuine lists still grow as
      // names arrive.
      offer.subnets.reserve(std::min<std::uint32_t>(count, 64));
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        std::span<const std::uint8_t> name;
        // A false count ends here once the bytes run out. Repeated and empty names are accepted.
        if (!r.u32(len) || !r.take(len, name) || !valid_utf8(name)) return std::nullopt;
        offer.subnets.emplace_back(name.begin(), name.end());
      }
      if (!r.done()) return std::nullopt;
      return SeedProofMessage{std::move(offer)};
    }
    default: {
      if (r.in.size() < 4) return std::nullopt;
      std::uint32_t count = 0;
      r.u32(count);
      // Refused before the reservation and before any entry is read, even when the bytes for a
      // third entry are present.
      if (count > 2) return std::nullopt;
      Proofs proofs;
      proofs.entries.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        seedproof::ProofEntry e;
        if (!r.u64(e.epoch) || !r.key(e.proof)) return std::nullopt;
        proofs.entries.push_back(e);
      }
      if (!r.done()) return std::nullopt;
      return SeedProofMessage{std::move(proofs)};
    }
  }
}

namespace seedproofx {

std::optional<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> h, std::size_t max) {
  std::uint32_t len = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  // With max 65536, header 00 01 00 01 means 65537 and is refused before a body buffer is
  // requested.
  if (len == 0 || len > max) return std::nullopt;
  return len;
}

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(4 + body.size());
  auto len = be32(static_cast<std::uint32_t>(body.size()));
  std::copy(len.begin(), len.end(), out.begin());
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

namespace detail {

void read_frame_impl(std::shared_ptr<Stream> stream, std::size_t max,
                     net::detail::Completion<std::optional<std::vector<std::uint8_t>>> done) {
  // Taken before the lambda capture moves stream and leaves it null. The handler then owns the
  // stream, keeping it alive while the read is pending.
  auto* s = stream.get();
  s->async_read_exact(4, [stream = std::move(stream), max, done = std::move(done)](ReadResult header) mutable {
    if (!header) return done(std::nullopt);
    auto len = frame_length(std::span<const std::uint8_t, 4>(header->data(), 4), max);
    if (!len) return done(std::nullopt);
    auto* s = stream.get();
    // The second read starts only after the length passed, and takes over both the stream and
    // done, so exactly one path completes the operation.
    s->async_read_exact(*len, [stream = std::move(stream), done = std::move(done)](ReadResult body) mutable {
      if (!body) return done(std::nullopt);
      done(std::move(*body));
    });
  });
}

void write_frame_impl(std::shared_ptr<Stream> stream, std::vector<std::uint8_t> frame,
                      net::detail::Completion<bool> done) {
  auto* s = stream.get();
  s->async_write(std::move(frame), [stream = std::move(stream), done = std::move(done)](WriteResult r) mutable {
    done(r.has_value());
  });
}

}  // namespace detail

}  // namespace seedproofx

}  // namespace kiv::net
