/*
 * Plays both sides of the pairing exchange in one process, handing each message and tag from one
 * call to the next. A full run goes start_initiator, respond, finish_initiator, verify_confirm;
 * finish_initiator takes over the joiner's state, so another attempt needs a fresh start. The
 * tests pin a matching run, a mismatch in code or context, which surfaces at the tag check,
 * malformed messages, which fail before it, tags of the wrong length, and the fixed elements M and
 * N.
 */
#include "kiv/net/pairing/spake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

namespace kiv::net::pairing {
namespace {

using spake::Element;

store::NodePublicKey fresh_key() { return store::NodeKey::generate().public_key(); }

// The keys are drawn once per Fixture, so repeated ctx() calls give equal contexts to both sides.
// The context is returned by value, which lets a row alter one side's copy alone.
struct Fixture {
  store::NodePublicKey joiner = fresh_key();
  store::NodePublicKey holder = fresh_key();
  TranscriptContext ctx() const { return TranscriptContext{"home", 7, 56'000'000, joiner, holder}; }
};

// Puts the side letter before the 32 element bytes and does not check the element, so invalid
// points can be sent as well.
Bytes message_of(std::uint8_t side, const Element& e) {
  Bytes m(1 + e.size());
  m[0] = side;
  std::copy(e.begin(), e.end(), m.begin() + 1);
  return m;
}

// It takes 64 hex digits to fill the element; the size argument keeps sodium_hex2bin from writing
// past its 32 bytes.
Element from_hex(std::string_view hex) {
  Element e{};
  std::size_t len = 0;
  sodium_hex2bin(e.data(), e.size(), hex.data(), hex.size(), nullptr, &len, nullptr);
  return e;
}

TEST(PairingSpake, OneCodeGivesOneKeyAndTwoTags) {
  Fixture f;
  auto started = spake::start_initiator(f.ctx(), "123456");
  ASSERT_EQ(started.message_a.size(), 33u);
  EXPECT_EQ(started.message_a[0], 'A');
  auto responded = spake::respond(f.ctx(), "123456", started.message_a);
  ASSERT_TRUE(responded) << responded.error().text();
  EXPECT_EQ(responded->message_b[0], 'B');
  auto joined = spake::finish_initiator(std::move(started.state), responded->message_b, responded->tag);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->peer, f.holder);
  // Both tags cover the same key and messages, so the role has to make them differ; otherwise the
  // holder's own tag, echoed back, would pass as the joiner's.
  EXPECT_NE(joined->tag, responded->tag);
  auto held = spake::verify_confirm(responded->state, joined->tag);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->key, joined->key);
  EXPECT_EQ(held->peer, f.joiner);
  // The tags are the transcript's, so either side can recompute them.
  EXPECT_EQ(responded->tag, transcript::confirm_tag(f.ctx(), held->key, PairRole::Responder, started.message_a,
                                                    responded->message_b));
}

// respond() succeeds in each row because side A's message is a well-formed element whatever the
// code or context. The difference shows when finish_initiator checks the holder's tag, hence
// ConfirmFailed and not Handshake.
TEST(PairingSpake, AnySingleDifferenceFailsKeyConfirmation) {
  Fixture f;
  // Two rows capture this by reference, so it has to outlive the table.
  const auto other = fresh_key();
  struct Row {
    const char* name;
    std::string code;
    std::function<void(TranscriptContext&)> change;
  };
  const std::vector<Row> rows = {
      {"code", "123457", [](TranscriptContext&) {}},
      {"subnet", "123456", [](TranscriptContext& c) { c.subnet = "homf"; }},
      {"announce", "123456", [](TranscriptContext& c) { c.announce += 1; }},
      {"step", "123456", [](TranscriptContext& c) { c.step -= 1; }},
      {"joiner key", "123456", [&](TranscriptContext& c) { c.joiner_key = other; }},
      {"holder key", "123456", [&](TranscriptContext& c) { c.holder_key = other; }},
      {"keys swapped", "123456", [](TranscriptContext& c) { std::swap(c.joiner_key, c.holder_key); }},
  };
  for (const auto& r : rows) {
    auto started = spake::start_initiator(f.ctx(), "123456");
    // Only the responder's copy changes; the initiator has already started from the unaltered
    // context.
    TranscriptContext theirs = f.ctx();
    r.change(theirs);
    auto responded = spake::respond(theirs, r.code, started.message_a);
    ASSERT_TRUE(responded) << r.name;
    auto joined = spake::finish_initiator(std::move(started.state), responded->message_b, responded->tag);
    ASSERT_FALSE(joined) << r.name;
    EXPECT_EQ(joined.error(), SpakeError::confirm_failed()) << r.name;
    EXPECT_EQ(joined.error().text(), "key confirmation failed — pairing aborted");
  }
}

TEST(PairingSpake, MalformedMessagesAreHandshakeFailures) {
  Fixture f;
  const Element off_curve = from_hex("0200000000000000000000000000000000000000000000000000000000000000");
  const Element identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  const Element order_four = from_hex("0000000000000000000000000000000000000000000000000000000000000000");
  // Has no row of its own; it is the torsion part of mixed_order.
  const Element order_two = from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Element non_canonical = from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Element mixed_order{};  // a valid point plus a torsion point: on the curve, not of prime order
  // The sum is still on the curve, so an on-curve check alone would let it through; refusing it
  // takes the subgroup check.
  ASSERT_EQ(crypto_core_ed25519_add(mixed_order.data(), spake::kM.data(), order_two.data()), 0);

  auto honest_b = spake::respond(f.ctx(), "123456", spake::start_initiator(f.ctx(), "123456").message_a);
  ASSERT_TRUE(honest_b);
  Bytes short_msg = honest_b->message_b;
  // Leaves 32 bytes that still start with 'B'. respond() has to report the length and not the
  // side, so this row also fixes the order of those two checks.
  short_msg.pop_back();

  struct Row {
    const char* name;
    Bytes message;  // as side A's message to respond(); side-swapped for finish_initiator
    std::string detail;
  };
  const std::vector<Row> rows = {
      {"the peer's own side letter", honest_b->message_b, "bad side"},
      {"32 bytes", short_msg, "invalid length"},
      {"off the curve", message_of('A', off_curve), "corrupt message"},
      {"the identity", message_of('A', identity), "corrupt message"},
      {"order four", message_of('A', order_four), "corrupt message"},
      {"mixed order", message_of('A', mixed_order), "corrupt message"},
      {"non-canonical", message_of('A', non_canonical), "corrupt message"},
  };
  for (const auto& r : rows) {
    auto responded = spake::respond(f.ctx(), "123456", r.message);
    ASSERT_FALSE(responded) << r.name;
    EXPECT_EQ(responded.error(), SpakeError::handshake(r.detail)) << r.name;
    EXPECT_EQ(responded.error().text(), "SPAKE2 handshake failed: " + r.detail);

    Bytes to_joiner = r.message;
    // Carries the same defect over to the joiner: an 'A' row becomes 'B', while the holder's 'B'
    // message becomes 'A', again the receiver's own letter. The 32-byte message stays as it is,
    // since its length is the defect.
    if (to_joiner.size() == 33) to_joiner[0] = to_joiner[0] == 'A' ? 'B' : 'A';
    // This tag comes from another exchange and would not confirm here, so getting a Handshake
    // error also shows that the message is refused before the tag counts.
    auto joined = spake::finish_initiator(spake::start_initiator(f.ctx(), "123456").state, to_joiner, honest_b->tag);
    ASSERT_FALSE(joined) << r.name;
    EXPECT_EQ(joined.error(), SpakeError::handshake(r.detail)) << r.name;
  }
}

// Each length runs two exchanges, because the first joiner state is used up by the call that must
// fail and the second has to yield a real joiner tag.
TEST(PairingSpake, TagsOfAnotherLengthNeverVerify) {
  Fixture f;
  // The right tag cut to 31 bytes or with a 33rd byte added.
  for (std::size_t len : {31u, 33u}) {
    auto first = spake::start_initiator(f.ctx(), "000001");
    auto first_reply = spake::respond(f.ctx(), "000001", first.message_a);
    ASSERT_TRUE(first_reply);
    Bytes holder_tag(first_reply->tag.begin(), first_reply->tag.end());
    holder_tag.resize(len, 0);
    EXPECT_FALSE(spake::finish_initiator(std::move(first.state), first_reply->message_b, holder_tag)) << len;

    auto started = spake::start_initiator(f.ctx(), "000001");
    auto responded = spake::respond(f.ctx(), "000001", started.message_a);
    ASSERT_TRUE(responded);
    auto joined = spake::finish_initiator(std::move(started.state), responded->message_b, responded->tag);
    ASSERT_TRUE(joined);
    Bytes joiner_tag(joined->tag.begin(), joined->tag.end());
    joiner_tag.resize(len, 0);
    EXPECT_FALSE(spake::verify_confirm(responded->state, joiner_tag)) << len;
    EXPECT_FALSE(transcript::verify_tag(f.ctx(), joined->key, PairRole::Initiator, started.message_a,
                                        responded->message_b, joiner_tag))
        << len;
    // The state is passed by const reference and survives the refused tag, so the correct one
    // still verifies afterwards.
    EXPECT_TRUE(spake::verify_confirm(responded->state, joined->tag));
  }
}

TEST(PairingSpake, MAndNAreTheRfcElementsOfPrimeOrder) {
  // Compares the constants byte for byte. Two sides sharing a wrong but valid M or N would still
  // agree with each other, so the exchange tests above could not notice the change.
  EXPECT_EQ(spake::kM, from_hex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf"));
  EXPECT_EQ(spake::kN, from_hex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab"));
  // libsodium's check includes membership of the prime-order subgroup.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake::kM.data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake::kN.data()), 1);
  EXPECT_NE(spake::kM, spake::kN);
}

}  // namespace
}  // namespace kiv::net::pairing
