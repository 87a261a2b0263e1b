/*
 * Pins the base64 codec from both sides: known vectors and random data must round-trip, and
 * malformed texts must yield an exact error text, since the order in which faults are checked is
 * part of the contract. Long inputs are there to reach the block-wise paths as well as the
 * per-group loops. The append forms are checked for what they leave in the caller's buffer.
 */
#include "kiv/proto/b64.hpp"

#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kiv::proto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(B64, Rfc4648VectorsRoundTrip) {
  struct Case {
    std::string_view plain, text;
  };
  for (auto [plain, text] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                             Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(encode_b64(plain), text);
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, bytes(plain));
  }
}

// The lengths cover all three tail sizes on both sides of the block thresholds. With SSSE3,
// encoding takes its first block at 16 bytes: 12 go through it, 3 through the pair table and 1
// through the padded tail. Decoding takes its first at 19 bytes, whose 28 characters leave 24
// before the last group.
TEST(B64, EveryByteValueAndLengthRoundTrips) {
  // A fixed seed, so a failing length fails again on the next run.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto text = encode_b64(data);
    ASSERT_EQ(text.size(), b64_encoded_len(len));
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << len;
    ASSERT_EQ(*back, data) << len;
  }
}

TEST(B64, FaultsAndTheirTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An empty error marks a text that must decode. The last-symbol rows carry bits that no output
  // byte holds: in "QR==" R is 17, 010001, and only its top two bits belong to the single byte, so
  // the low 0001 is a fault.
  const Case cases[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUJD", ""},  // control: valid
      {"QQ==", ""},
      {"QUI=", ""},
      {"QUI==", "Invalid symbol 61, offset 3."},  // that "=" lies in the first group
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"Q=JD\n", "Invalid symbol 10, offset 4."},  // the lone trailing byte comes first
      {"QUJD-", "Invalid symbol 45, offset 4."},
      {"QU_D", "Invalid symbol 95, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJDQ===", "Invalid symbol 61, offset 5."},
      {"QU=D", "Invalid symbol 61, offset 2."},  // alphabet after "=": reported at the "="
      {"QU=\n", "Invalid symbol 61, offset 2."},
      {"QU=DQUJD", "Invalid symbol 61, offset 2."},  // "=" outside the last group
      {"QUJD QUJD", "Invalid symbol 32, offset 4."},
      {"QUJDQU\xc3\xa9", "Invalid symbol 195, offset 6."},  // first byte of a UTF-8 character
      {"QUJDQUJ\xc3\xa9", "Invalid symbol 169, offset 8."},  // a lone trailing byte is checked first
      {"QUJD\xc3\xa9==", "Invalid symbol 195, offset 4."},
  };
  for (auto [text, error] : cases) {
    auto r = decode_b64(text);
    if (error.empty()) {
      EXPECT_TRUE(r) << text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().text(), error) << text;
    }
  }
}

// Long texts are decoded in blocks: a byte outside the alphabet at any place before the last
// group, in any block or between them, is still the one reported.
TEST(B64, EveryByteAtEveryPlaceOfALongText) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base(96, 'A');
  // 7 shares no factor with 64, so the first 64 places hold every character of the alphabet once.
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = kAlphabet[(i * 7) % 64];
  // Stops before the last group, places 92 to 95, where "=" may be legal and other rules apply.
  // With SSSE3, blocks take places 0 to 79 and the group loop takes 80 to 91, so both must report
  // the same offset.
  for (std::size_t at = 0; at + 4 < base.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string text = base;
      text[at] = static_cast<char>(c);
      auto r = decode_b64(text);
      if (kAlphabet.find(static_cast<char>(c)) != std::string_view::npos) {
        ASSERT_TRUE(r) << at << " " << c;
        ASSERT_EQ(encode_b64(*r), text) << at << " " << c;
      } else {
        ASSERT_FALSE(r) << at << " " << c;
        ASSERT_EQ(r.error().text(), fmt::format("Invalid symbol {}, offset {}.", c, at));
      }
    }
  }
}

TEST(B64, AppendFormsExtendAndLeaveBufferOnFault) {
  std::string text = "x:";
  encode_b64_append(bytes("foob"), text);
  EXPECT_EQ(text, "x:Zm9vYg==");

  std::vector<std::uint8_t> out = bytes("ab");
  ASSERT_TRUE(decode_b64_append("Zm9v", out));
  EXPECT_EQ(out, bytes("abfoo"));
  // The full group "Zm9v" decodes before the three-character tail fails, so this shows that bytes
  // already written are cut off again.
  EXPECT_FALSE(decode_b64_append("Zm9vYg=", out));
  EXPECT_EQ(out, bytes("abfoo"));
}

}  // namespace
}  // namespace kiv::proto
