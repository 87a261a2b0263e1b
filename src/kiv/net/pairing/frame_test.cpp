/*
 * Checks the pairing wire format from both sides: frames of each kind are encoded and decoded back
 * to an equal value, and hand-built bodies show which malformed input the decoder refuses and with
 * what text. The put helpers write raw big-endian fields, so a test can build bodies that stop
 * short or carry bad bytes. The last two tests fix the texts that abort reasons and error values
 * turn into. The tests share no state.
 */
#include "kiv/net/pairing/frame.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kiv/json/json.hpp"

namespace kiv::net::pairing::wire {
namespace {

using F = PairingFrame;

// Most significant byte first: 65537 is written as 00 01 00 01.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// The prefix counts bytes, not characters, and no terminator follows: "héim" in UTF-8 has a length
// of 5.
void put_lp(Bytes& b, std::string_view s) {
  put32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Consecutive values make a shifted or reordered copy compare unequal; base 1 gives 1, 2, 3 and so
// on.
store::SubnetSeed seed_of(std::uint8_t base) {
  store::SubnetSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
  return s;
}

// The "home" given here does not travel: the round-trip test expects this field to come back
// empty.
store::RosterEntry frame_member(std::string pk, std::optional<json::Value> addr) {
  return store::RosterEntry{std::move(pk), "home", "desk", "mid-1", std::move(addr), "1700000000", 3};
}

// A Seed body with one member whose address field holds `address` verbatim.
Bytes seed_with_address(std::string_view address) {
  Bytes b = F::encode_seed(seed_of(1), 9, {}, {});
  // Keeps the tag byte, the 20 seed bytes and the 64-bit number, 29 bytes in all, and drops the
  // encoder's own lists so that the member can be written by hand.
  b.resize(1 + 20 + 8);
  // A member count of one; the fields up to the next 64-bit number belong to that member.
  put32(b, 1);
  put_lp(b, "pk");
  put_lp(b, "label");
  put_lp(b, "mid");
  put_lp(b, address);
  put_lp(b, "0");
  put64(b, 1);
  // The tombstone count: zero, so the body ends here.
  put32(b, 0);
  return b;
}

TEST(PairingWire, EveryKindRoundTrips) {
  Tag tag{};
  // Marking both byte 0 and byte 31 lets a reversed or shifted tag show up as a mismatch.
  tag[0] = 9;
  tag[31] = 7;
  const Bytes msg(33, 0x41);
  auto addr = json::parse(R"({"id":"ab","addrs":["127.0.0.1:4433"]})");
  ASSERT_TRUE(addr);
  const std::vector<store::RosterEntry> members{frame_member("aa", *addr), frame_member("bb", std::nullopt)};
  const std::vector<store::Tombstone> tombs{{"cc", "home", "1700000000123"}};

  struct Row {
    Bytes body;
    F frame;
  };
  // In the Seed row the expected members and tombstone have "" where the input had "home", since
  // the subnet name is not part of the encoded entries.
  const std::vector<Row> rows = {
      {F::encode_hello("home", 56'000'001, std::nullopt), F{F::Hello{"home", 56'000'001, std::nullopt}}},
      {F::encode_hello("héim", 0, JoinerIntro{"laptop", "m1"}), F{F::Hello{"héim", 0, JoinerIntro{"laptop", "m1"}}}},
      {F::encode_announce(~0ull), F{F::Announce{~0ull}}},
      {F::encode_spake1(msg), F{F::Spake1{msg}}},
      {F::encode_spake2(msg, tag), F{F::Spake2{msg, tag}}},
      {F::encode_confirm(tag), F{F::Confirm{tag}}},
      {F::encode_done(true), F{F::Done{true}}},
      {F::encode_done(false), F{F::Done{false}}},
      {F::encode_abort(2, 17), F{F::Abort{2, 17}}},
      {F::encode_seed(seed_of(3), 4, members, tombs),
       F{F::Seed{seed_of(3), 4, {{"aa", "", "desk", "mid-1", *addr, "1700000000", 3},
                                   {"bb", "", "desk", "mid-1", std::nullopt, "1700000000", 3}},
                 {{"cc", "", "1700000000123"}}}}},
  };
  for (const auto& r : rows) {
    auto got = F::decode(r.body);
    // Stops the test on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(got) << r.frame.kind_name() << ": " << got.error().text();
    EXPECT_EQ(*got, r.frame) << r.frame.kind_name();
  }
  EXPECT_EQ(F::encode_abort(1, 0).size(), kAbortBodyLen);
  EXPECT_EQ(F::encode_announce(0).size(), kAnnounceBodyLen);
  EXPECT_EQ(F::encode_confirm(tag).size(), kConfirmBodyLen);
  EXPECT_EQ(F::encode_done(true).size(), kDoneBodyLen);
  // 13 is the tag byte, the 4-byte name length and the 8-byte number; the 3 is "abc".
  EXPECT_EQ(F::encode_hello("abc", 0, std::nullopt).size(), 13u + 3);
  // Wire tags are not the declaration order: Abort is 0.
  EXPECT_EQ(F::encode_abort(1, 0)[0], 0);
  EXPECT_EQ(F::encode_seed(seed_of(0), 0, {}, {})[0], 7);
}

TEST(PairingWire, DecoderTable) {
  Bytes abort9 = F::encode_abort(1, 0);
  abort9.pop_back();
  // A Hello may leave out the label and machine id together, but a label alone is cut short.
  Bytes hello_label_only = F::encode_hello("home", 5, std::nullopt);
  put_lp(hello_label_only, "laptop");
  Bytes seed29 = F::encode_seed(seed_of(0), 1, {}, {});
  // 29 bytes end just before the member count, and such a body decodes with both lists empty.
  seed29.resize(29);
  // Two bytes of a 4-byte count: a count may be missing, but not partial.
  Bytes seed31 = seed29;
  seed31.push_back(0);
  seed31.push_back(0);
  Bytes huge_count = seed29;
  // The count promises far more members than the bytes that follow can hold, so the decoder must
  // run out of input.
  put32(huge_count, 4'000'000'000u);
  put_lp(huge_count, "x");
  Bytes long_field{3};
  put32(long_field, 65537);
  // Supplies more bytes than the 65537 claimed, so the row fails on the length itself and not on
  // truncation.
  long_field.resize(long_field.size() + 70000, 0x41);
  Bytes bad_subnet{1};
  put_lp(bad_subnet, "\xff");
  put64(bad_subnet, 1);
  Bytes bad_label = seed_with_address("");
  // Offset 43 is 29 bytes of head, 4 of member count, 6 for "pk" with its length and 4 for the
  // label's length. 0xC0 cannot occur in valid UTF-8.
  bad_label[1 + 20 + 8 + 4 + 4 + 2 + 4] = 0xC0;  // first byte of the member's label

  struct Row {
    const char* name;
    Bytes body;
    std::string error;  // empty: decodes
  };
  const std::vector<Row> rows = {
      {"empty body", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255, 0, 0}, "unknown frame tag 255"},
      {"9-byte Abort", abort9, "frame truncated"},
      {"Hello with a label and no machine id", hello_label_only, "frame truncated"},
      {"Hello subnet not utf-8", bad_subnet, "subnet name not utf-8"},
      {"Seed of 29 bytes", seed29, ""},
      {"Seed of 31 bytes", seed31, "frame truncated"},
      {"address empty", seed_with_address(""), ""},
      {"address null", seed_with_address(" null "), ""},
      {"address {x", seed_with_address("{x"), "roster address not json"},
      {"member label not utf-8", bad_label, "roster label not utf-8"},
      {"member count of 4,000,000,000", huge_count, "frame truncated"},
      {"lp length of 65,537", long_field, "field length out of range"},
      {"Done 2", {6, 2}, ""},
      {"trailing bytes", cat(F::encode_announce(3), {1, 2, 3}), ""},
  };
  for (const auto& r : rows) {
    auto got = F::decode(r.body);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << r.name;
    // Compares whole error values, so a matching text under a different kind of error would still
    // fail.
    EXPECT_EQ(got.error(), PairingError::protocol(r.error)) << r.name << ": " << got.error().text();
  }

  // What the decoding rows give.
  auto seed = F::decode(seed29);
  const auto& s = std::get<F::Seed>(seed->body);
  EXPECT_TRUE(s.members.empty() && s.tombstones.empty());
  EXPECT_FALSE(std::get<F::Seed>(F::decode(seed_with_address(""))->body).members[0].address);
  // A JSON null, spaces included, is a present address holding null, unlike the empty field above,
  // which gives no address.
  EXPECT_EQ(std::get<F::Seed>(F::decode(seed_with_address(" null "))->body).members[0].address, json::Value(nullptr));
  // The byte 2 reads as true, and the trailing bytes in the next check are ignored.
  EXPECT_EQ(std::get<F::Done>(F::decode(Bytes{6, 2})->body), F::Done{true});
  EXPECT_EQ(std::get<F::Announce>(F::decode(cat(F::encode_announce(3), {1, 2, 3}))->body), F::Announce{3});
  EXPECT_FALSE(std::get<F::Hello>(F::decode(F::encode_hello("home", 5, std::nullopt))->body).intro);
}

TEST(PairingWire, AbortsAsTheJoinerReadsThem) {
  struct Row {
    std::uint8_t reason;
    std::string text;
  };
  const std::vector<Row> rows = {
      {0, "pairing wire protocol error: unknown abort reason 0"},
      {1, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, "pairing refused: pairing rate-limited — retry in 17s"},
      {3, "pairing rejected: TOTP step outside the ±1 window"},
      {4, "pairing rejected: unknown subnet home"},
      {5, "key confirmation failed — pairing aborted"},
      {6, "key confirmation failed — pairing aborted"},
      {7, "pairing wire protocol error: unknown abort reason 7"},
  };
  // Every row gets 17 and "home", but only reason 2 shows the number and only reason 4 the name.
  // The int cast prints the reason as a number, not a character.
  for (const auto& r : rows) EXPECT_EQ(PairingError::from_abort(r.reason, 17, "home").text(), r.text) << int(r.reason);
  EXPECT_EQ(PairingError::from_abort(2, 17, "x"), PairingError::refused(Refusal::rate_limited(17)));
  EXPECT_EQ(PairingError::from_abort(6, 0, "x"), PairingError::confirm(SpakeError::confirm_failed()));
}

TEST(PairingWire, ErrorTexts) {
  EXPECT_EQ(PairingError::io("read len: stream reset").text(), "pairing wire io: read len: stream reset");
  EXPECT_EQ(PairingError::confirm(SpakeError::handshake("bad side")).text(), "SPAKE2 handshake failed: bad side");
  // Default-built frames are enough, as the text uses only the name of the kind received.
  EXPECT_EQ(unexpected_frame("Done", F{F::Seed{}}).text(), "pairing wire protocol error: expected Done, got Seed");
  EXPECT_EQ(unexpected_frame("Seed", F{F::Abort{}}).text(), "pairing wire protocol error: expected Seed, got Abort");
}

}  // namespace
}  // namespace kiv::net::pairing::wire
