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

}  // namespace
}  // namespace kiv::store
