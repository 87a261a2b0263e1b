/*
 * Checks the derivations against fixed answers, the message codec against round trips and
 * malformed bytes, and framing over live connections. The pure tests share sample_context and the
 * hex helpers. The stream tests use a fixture that connects two loopback endpoints, writes on one
 * side and reads on the other. Its asynchronous calls are turned into blocking ones by awaiting
 * futures, so steps within a test run in the written order.
 */
#include "kiv/net/seedproof/seedproof.hpp"

#include <gtest/gtest.h>

#include "kiv/net/endpoint/test_support_test.hpp"

namespace kiv::net {
namespace {

using namespace seedproof;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) { return quic::to_hex(b); }

// Takes two digits at a time, so "c328" gives C3 and 28. A last unpaired digit is dropped
// silently, which would shorten a test case without any error.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The dialer key holds bytes 0 to 31 and the acceptor key 32 to 63, and the nonces differ too, so
// swapping either pair really changes the context. The known answers depend on these exact values.
ProofContext sample_context() {
  ProofContext ctx;
  ctx.subnet = "home";
  ctx.epoch = 7;
  for (std::uint8_t i = 0; i < 32; ++i) {
    ctx.dialer_key[i] = i;
    ctx.acceptor_key[i] = static_cast<std::uint8_t>(32 + i);
  }
  ctx.dialer_nonce.fill(0xaa);
  ctx.acceptor_nonce.fill(0x55);
  // Uses the same subnet and epoch as the context; the two must be kept in step by hand.
  ctx.mesh_key = mesh_key(bytes_of("seed-0"), "home", 7);
  return ctx;
}

TEST(SeedProof, HkdfMatchesRfc5869CaseThree) {
  Bytes ikm(22, 0x0b);
  std::array<std::uint8_t, 32> out{};
  // The published output for this case is 42 bytes long. One expand round yields its first 32,
  // which is what the string holds.
  hkdf_sha256(ikm, {}, out);
  EXPECT_EQ(hex(out), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

// Known answers computed independently from the layout in seedproof.hpp; any node that derives
// differently cannot prove membership to this one.
TEST(SeedProof, KnownAnswers) {
  auto ctx = sample_context();
  EXPECT_EQ(hex(ctx.mesh_key), "eadf943fcd69ab2aa0d82f1504cc34ef325462de6da13d63c25272e012cfdb7e");
  // Same context and key for both roles, so the role text alone accounts for the two different
  // answers.
  EXPECT_EQ(hex(proof(ctx, ctx.mesh_key, SeedProofRole::Dialer)),
            "e39c9ce09e30f4272e354922391304b69f26ad5d23d23bb39135483c96e52d24");
  EXPECT_EQ(hex(proof(ctx, ctx.mesh_key, SeedProofRole::Acceptor)),
            "b94c422b40c7857cf1b383aae73e03cd700d0ae3ba7762b8722306bcdcd8072a");
}

TEST(SeedProof, MeshKeyDependsOnEveryInput) {
  auto base = mesh_key(bytes_of("seed"), "home", 1);
  // Equal inputs must give equal keys; the lines after it change one input at a time against this
  // base.
  EXPECT_EQ(base, mesh_key(bytes_of("seed"), "home", 1));
  EXPECT_NE(base, mesh_key(bytes_of("seed"), "work", 1));
  EXPECT_NE(base, mesh_key(bytes_of("seed"), "home", 2));
  EXPECT_NE(base, mesh_key(bytes_of("seeds"), "home", 1));
  // The name's length is bound too: moving a byte between name and epoch changes the key.
  EXPECT_NE(mesh_key(bytes_of("s"), "a", 0x0100000000000000ULL), mesh_key(bytes_of("s"), "a\x01", 0));
  // Any seed length is used as it is, the empty one included.
  EXPECT_NE(mesh_key({}, "home", 1), mesh_key(Bytes(1, 0), "home", 1));
}

TEST(SeedProof, ProofBindsRoleKeysAndNonces) {
  const auto ctx = sample_context();
  const auto& key = ctx.mesh_key;
  const auto as_dialer = proof(ctx, key, SeedProofRole::Dialer);
  EXPECT_TRUE(verify_proof(ctx, key, SeedProofRole::Dialer, as_dialer));
  // The same 32 bytes fail when checked under the other role, so a node cannot be answered with
  // its own proof sent back.
  EXPECT_FALSE(verify_proof(ctx, key, SeedProofRole::Acceptor, as_dialer));
  EXPECT_FALSE(verify_proof(ctx, key, SeedProofRole::Dialer, proof(ctx, key, SeedProofRole::Acceptor)));

  // A swap keeps the same bytes and alters only their order, showing that each value is tied to
  // its role's position.
  auto swapped_keys = ctx;
  std::swap(swapped_keys.dialer_key, swapped_keys.acceptor_key);
  auto swapped_nonces = ctx;
  std::swap(swapped_nonces.dialer_nonce, swapped_nonces.acceptor_nonce);
  auto other_epoch = ctx;
  // The key passed below is still the one derived for epoch 7, so the mismatch comes from the
  // epoch fed into the proof itself, not from a different mesh key.
  other_epoch.epoch = 8;
  for (const auto* changed : {&swapped_keys, &swapped_nonces, &other_epoch}) {
    EXPECT_NE(proof(*changed, key, SeedProofRole::Dialer), as_dialer);
    EXPECT_FALSE(verify_proof(*changed, key, SeedProofRole::Dialer, as_dialer));
  }
  // Here the context is unchanged and only the seed differs, as for a node that holds another
  // seed.
  EXPECT_FALSE(verify_proof(ctx, mesh_key(bytes_of("other"), "home", 7), SeedProofRole::Dialer, as_dialer));

  // The 33-byte, 31-byte and empty inputs fail on length. The flipped one has the right length and
  // differs in a single bit of the last byte, so it reaches the comparison.
  Bytes longer(as_dialer.begin(), as_dialer.end());
  longer.push_back(0);
  Bytes shorter(as_dialer.begin(), as_dialer.end() - 1);
  Bytes flipped(as_dialer.begin(), as_dialer.end());
  flipped[31] ^= 1;
  for (const auto& bad : {longer, shorter, flipped, Bytes{}}) {
    EXPECT_FALSE(verify_proof(ctx, key, SeedProofRole::Dialer, bad));
  }
}

TEST(SeedProofMessage, EncodesAndDecodesEachKind) {
  SeedProofMessage::Offer offer;
  offer.nonce.fill(9);
  // A repeated name, a name with a two-byte character and an empty name must all survive in order,
  // since decoding neither merges nor drops them.
  offer.subnets = {"home", "héllo", "home", ""};
  SeedProofMessage::Proofs two;
  // The largest epoch checks that all eight bytes are carried. Two entries is also the most that
  // decode accepts.
  two.entries = {{1, {}}, {UINT64_MAX, {}}};
  two.entries[0].proof.fill(1);
  const std::vector<SeedProofMessage> cases = {
      {SeedProofMessage::Nonce{}},
      {SeedProofMessage::Proof{}},
      {offer},
      {SeedProofMessage::Offer{}},
      {SeedProofMessage::Proofs{}},
      {two},
  };
  for (const auto& m : cases) {
    auto wire = m.encode();
    EXPECT_EQ(wire[0], m.kind());
    auto back = SeedProofMessage::decode(wire);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << hex(wire);
    EXPECT_EQ(*back, m);
  }
  // 1 byte of kind, 32 of nonce and 4 of count, with no names following.
  EXPECT_EQ(SeedProofMessage{SeedProofMessage::Offer{}}.encode().size(), 37u);
  EXPECT_EQ(SeedProofMessage{SeedProofMessage::Nonce{}}.encode().size(), 33u);
  // 1 + 4 + 2 * 40 = 85.
  EXPECT_EQ(SeedProofMessage{two}.encode().size(), 85u);
  // The count fills bytes 1 to 4, so its lowest byte is at index 4; little-endian output would put
  // the 2 at index 1.
  EXPECT_EQ(SeedProofMessage{two}.encode()[4], 2u);  // big-endian count
}

TEST(SeedProofMessage, RefusesMalformedInput) {
  const std::string nonce(64, 'a');  // 32 bytes as hex
  struct Case {
    const char* what;
    std::string hex;
  };
  // Most rows break one rule and leave the rest well formed. Count 3 comes with 3 * 40 = 120
  // bytes, so the limit on entries is what refuses it, while 78 digits are 39 bytes, one short of
  // an entry. The absurd count carries one good name, so decoding fails when it looks for the
  // second.
  const Case cases[] = {
      {"empty", ""},
      {"kind 4", "04" + nonce},
      {"kind 0 with 33 body bytes", "00" + nonce + "00"},
      {"kind 1 with 31 body bytes", "01" + nonce.substr(2)},
      {"offer body under 36 bytes", "02" + nonce + "000000"},
      {"offer promising a name it lacks", "02" + nonce + "00000001"},
      {"offer with an absurd count", "02" + nonce + "ffffffff" + "00000001" + "61"},
      {"offer name longer than the body", "02" + nonce + "00000001" + "00000005" + "6162"},
      {"offer name not UTF-8", "02" + nonce + "00000001" + "00000002" + "c328"},
      {"offer name with a surrogate", "02" + nonce + "00000001" + "00000003" + "eda080"},
      {"offer name with an overlong form", "02" + nonce + "00000001" + "00000002" + "c0af"},
      {"offer with a trailing byte", "02" + nonce + "00000001" + "00000001" + "61" + "00"},
      {"proofs under 4 body bytes", "03000000"},
      {"proofs count 3 with 120 bytes", "0300000003" + std::string(240, '0')},
      {"proofs entry cut short", "0300000001" + std::string(78, '0')},
      {"proofs with a trailing byte", "0300000000" "00"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(SeedProofMessage::decode(unhex(c.hex)).has_value()) << c.what;
  }
  // Two well-formed messages built with the same helper must pass, which shows the refusals above
  // are not caused by unhex.
  EXPECT_TRUE(SeedProofMessage::decode(unhex("00" + nonce)).has_value());
  EXPECT_TRUE(SeedProofMessage::decode(unhex("0300000000")).has_value());
}

TEST(SeedProofFrame, LengthLimits) {
  auto header = [](std::uint32_t n) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  EXPECT_FALSE(seedproofx::frame_length(header(0), kMaxFrame).has_value());
  // One past the limit is refused and the limit itself accepted, so the bound is inclusive.
  EXPECT_FALSE(seedproofx::frame_length(header(65537), kMaxFrame).has_value());
  EXPECT_EQ(seedproofx::frame_length(header(65536), kMaxFrame), 65536u);
  EXPECT_EQ(seedproofx::frame_length(header(1), kMaxFrame), 1u);
  // The prefix counts the two body bytes and not its own four.
  EXPECT_EQ(hex(seedproofx::encode_frame(bytes_of("ab"))), "000000026162");
}

// Frames over a real stream: what a reader refuses, and what it leaves unread.
class SeedProofStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accept is started before the dial and awaited after it, so both sides can make progress
    // while the dial blocks this thread.
    auto accepted = b->async_accept(asio::use_future);
    auto out = testing::await(a->async_connect(b->addr(), std::string(kMeshAlpn), asio::use_future));
    ASSERT_TRUE(out.has_value());
    conn_a = *out;
    conn_b = testing::await(accepted);
  }
  // Sends raw bytes on a new stream (then ends it when `finish`) and returns the peer's stream.
  std::shared_ptr<Stream> send_raw(const Bytes& raw, bool finish) {
    auto s = testing::await(conn_a->async_open_bi(asio::use_future));
    if (!s) throw std::runtime_error(s.error().text);
    // Keeps the sending stream referenced until the fixture is destroyed, not just until this
    // function returns.
    sent.push_back(*s);
    // Must precede the accept below: a QUIC peer learns of a new stream when data for it arrives,
    // so accepting first would wait on nothing.
    testing::write_all(**s, raw);
    if (finish) testing::await((*s)->async_finish(asio::use_future));
    auto r = testing::await(conn_b->async_accept_bi(asio::use_future));
    if (!r) throw std::runtime_error(r.error().text);
    return *r;
  }
  std::optional<Bytes> read_frame(const std::shared_ptr<Stream>& s) {
    return testing::await(seedproofx::read_frame(s, kMaxFrame, asio::use_future));
  }

  // Declared first because the endpoints are bound on it. Members are destroyed in reverse order,
  // so streams, connections and endpoints release their references before it goes.
  testing::IoThreads io;
  testing::Key ka, kb;
  std::shared_ptr<Endpoint> a = testing::bind_loopback(io.io, ka);
  std::shared_ptr<Endpoint> b = testing::bind_loopback(io.io, kb);
  std::shared_ptr<Connection> conn_a, conn_b;
  std::vector<std::shared_ptr<Stream>> sent;
};

TEST_F(SeedProofStream, WrittenFramesReadBack) {
  auto s = testing::await(conn_a->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());
  SeedProofMessage::Offer offer;
  offer.subnets = {"home"};
  const auto body = SeedProofMessage{offer}.encode();
  // A body of exactly kMaxFrame; the four header bytes do not count towards the limit.
  const Bytes biggest(65536, 7);
  EXPECT_TRUE(testing::await(seedproofx::write_frame(*s, body, asio::use_future)));
  // Both frames are written before anything is read, so they sit back to back and the first read
  // must stop exactly at its own end.
  EXPECT_TRUE(testing::await(seedproofx::write_frame(*s, biggest, asio::use_future)));
  auto r = testing::await(conn_b->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_frame(*r), body);
  EXPECT_EQ(read_frame(*r), biggest);
}

TEST_F(SeedProofStream, RefusedHeadersReadNoBody) {
  for (std::uint32_t len : {0u, 65537u}) {
    // Starts as a valid frame with three body bytes, then gets a false length. 65537 is written as
    // 00 01 00 01.
    Bytes raw = seedproofx::encode_frame(Bytes(3, 1));
    raw[0] = static_cast<std::uint8_t>(len >> 24);
    raw[1] = static_cast<std::uint8_t>(len >> 16);
    raw[2] = static_cast<std::uint8_t>(len >> 8);
    raw[3] = static_cast<std::uint8_t>(len);
    auto s = send_raw(raw, true);
    EXPECT_FALSE(read_frame(s).has_value()) << len;
    // The three bytes after the header are still there.
    auto rest = testing::await(s->async_read_exact(3, asio::use_future));
    ASSERT_TRUE(rest.has_value()) << len;
    EXPECT_EQ(*rest, Bytes(3, 1));
  }
}

TEST_F(SeedProofStream, EndInsideHeaderOrBodyGivesAbsent) {
  // Two of the four header bytes arrive before the end.
  EXPECT_FALSE(read_frame(send_raw(Bytes{0, 0}, true)).has_value());
  // The header promises five body bytes and two arrive; the partial body is not handed out.
  EXPECT_FALSE(read_frame(send_raw(Bytes{0, 0, 0, 5, 'a', 'b'}, true)).has_value());
  // A peer that resets the stream is a failed read as well.
  auto s = testing::await(conn_a->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());
  // Two bytes make the stream visible to the peer, which accepts it before the reset, so the
  // failure shows up in the read and not in the accept.
  testing::write_all(**s, Bytes{0, 0});
  auto r = testing::await(conn_b->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  (*s)->reset(1);
  EXPECT_FALSE(read_frame(*r).has_value());
}

}  // namespace
}  // namespace kiv::net
