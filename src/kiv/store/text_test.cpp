#include "kiv/store/text.hpp"

#include <gtest/gtest.h>

namespace kiv::store {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\r\n x y \n", "x y"},
      {"\xc2\xa0" "id" "\xe3\x80\x80", "id"},                 // NBSP, ideographic space
      {"\xe2\x80\xa8" "id" "\xe1\x9a\x80\xc2\x85", "id"},      // line separator, ogham space, NEL
      {"\xc3\xa9" "id" "\xc3\xa9", "\xc3\xa9" "id" "\xc3\xa9"},  // letters stay
      {"\xe2\x80\x8b" "id", "\xe2\x80\x8b" "id"},              // zero-width space is not white space
      {"id\xff", "id\xff"},                                    // ill-formed bytes stop the trim
      {"\xa0" "id \x80", "\xa0" "id \x80"},                    // bare continuation bytes too
      {"  ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

// One decoder serves the stores and the manifest reader: where UTF-8 first breaks, and what the
// lossy form makes of each maximal bad run (one U+FFFD per run, as the Unicode practice has it).
TEST(Text, Utf8FaultAndLossyForm) {
  constexpr auto npos = std::string_view::npos;
  struct Case {
    std::string_view in;
    std::size_t fault;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", npos, ""},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", npos, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", npos, "\xf4\x8f\xbf\xbf"},                      // U+10FFFF
      {"x\xc0\xaf", 1, "x\xef\xbf\xbd\xef\xbf\xbd"},                       // overlong: two bad bytes
      {"\xe0\x80\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},       // overlong three-byte form
      {"ab\xed\xa0\x80", 2, "ab\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},   // a surrogate
      {"\xf4\x90\x80\x80", 0,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},              // above U+10FFFF
      {"\xe2\x82z", 0, "\xef\xbf\xbdz"},                                      // a cut sequence is one run
      {"ok\xf0\x9f\x98", 2, "ok\xef\xbf\xbd"},                               // cut by the end
      {"\x80\xff", 0, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_fault(c.in), c.fault) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.fault == npos) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// The one reader of stored and received numbers, at each edge of its grammar and range.
TEST(Text, ParseDecimalTakesDigitsOnlyAndRefusesOverflow) {
  using P = PlusSign;
  struct Case {
    std::string_view in;
    P plus;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint16_t> u16;
  };
  const Case cases[] = {
      {"0", P::Refused, 0, 0},
      {"42", P::Refused, 42, 42},
      {"007", P::Refused, 7, 7},  // leading zeros are digits too
      {"65535", P::Refused, 65535, 65535},
      {"65536", P::Refused, 65536, std::nullopt},
      {"18446744073709551615", P::Refused, 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", P::Refused, std::nullopt, std::nullopt},
      {"99999999999999999999999", P::Refused, std::nullopt, std::nullopt},
      {"+7", P::Refused, std::nullopt, std::nullopt},
      {"+7", P::Allowed, 7, 7},
      {"+", P::Allowed, std::nullopt, std::nullopt},
      {"++7", P::Allowed, std::nullopt, std::nullopt},
      {"+-7", P::Allowed, std::nullopt, std::nullopt},
      {"-0", P::Allowed, std::nullopt, std::nullopt},
      {"-1", P::Refused, std::nullopt, std::nullopt},
      {"", P::Allowed, std::nullopt, std::nullopt},
      {" 7", P::Refused, std::nullopt, std::nullopt},
      {"7 ", P::Refused, std::nullopt, std::nullopt},
      {"7\n", P::Refused, std::nullopt, std::nullopt},
      {"0x1f", P::Refused, std::nullopt, std::nullopt},
      {"1e3", P::Refused, std::nullopt, std::nullopt},
      {"4.2", P::Refused, std::nullopt, std::nullopt},
      {"1_000", P::Refused, std::nullopt, std::nullopt},
      {"\xd9\xa3", P::Refused, std::nullopt, std::nullopt},  // a digit, but not an ASCII one
      {std::string_view("1\0" "2", 3), P::Refused, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_decimal(c.in, c.plus), c.u64) << c.in;
    EXPECT_EQ(parse_decimal<std::uint16_t>(c.in, c.plus), c.u16) << c.in;
  }
}

}  // namespace
}  // namespace kiv::store
