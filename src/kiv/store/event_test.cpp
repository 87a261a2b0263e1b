/*
 * Compares the escape functions and format_event with literal expected strings, one table row per
 * case.
 */
#include "kiv/store/event.hpp"

#include <gtest/gtest.h>

namespace kiv::store {
namespace {

TEST(Event, FormatsTypeAttributesAndBody) {
  const EventAttr notify[] = {{"from", "alice"}, {"notif_id", "n1"}, {"subnet", "home"}};
  // The same attributes in another order must come out in that order, which shows that nothing is
  // sorted.
  const EventAttr reordered[] = {{"subnet", "home"}, {"from", "alice"}};
  // Key and value hold the same special characters: the key must appear raw, the value with
  // entities.
  const EventAttr quoted_key[] = {{"k\"&", "v\"&"}};
  const EventAttr line_feed[] = {{"from", "a\nb\r"}};
  struct Case {
    std::string_view type;
    std::span<const EventAttr> attrs;
    std::string_view body;
    std::string_view want;
  };
  const Case cases[] = {
      {"notify", {}, "", R"(<EVENT type="notify"></EVENT>)"},
      {"notify", notify, "hi", R"(<EVENT type="notify" from="alice" notif_id="n1" subnet="home">hi</EVENT>)"},
      {"notify", reordered, "", R"(<EVENT type="notify" subnet="home" from="alice"></EVENT>)"},
      {"x", quoted_key, "", R"(<EVENT type="x" k"&="v&quot;&amp;"></EVENT>)"},
      {"a<b", {}, "", R"(<EVENT type="a&lt;b"></EVENT>)"},
      {"shell_close", line_feed, "", "<EVENT type=\"shell_close\" from=\"a\nb\r\"></EVENT>"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_event(c.type, c.attrs, c.body), c.want);
}

TEST(Event, Escapes) {
  struct Case {
    std::string_view in, attr, body;
  };
  // Text that already looks like an entity is escaped again, so no input passes as markup. LF CR
  // is two breaks, since only a CR directly followed by LF forms a pair. The two bytes of the
  // accented letter pass through unchanged.
  const Case cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"one\r\ntwo", "one\r\ntwo", "one<br>two"},
      {"one\rtwo", "one\rtwo", "one<br>two"},
      {"one\ntwo", "one\ntwo", "one<br>two"},
      {"one\n\rtwo", "one\n\rtwo", "one<br><br>two"},
      {"end\n", "end\n", "end<br>"},
      {"\r\r\n\n", "\r\r\n\n", "<br><br><br>"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_attr(c.in), c.attr) << c.in;
    EXPECT_EQ(escape_body(c.in), c.body) << c.in;
  }
  // The body follows the body rules inside a whole record too: CR LF gives one break and the final
  // LF another.
  EXPECT_EQ(format_event("t", {}, "a\r\nb\n"), "<EVENT type=\"t\">a<br>b<br></EVENT>");
}

}  // namespace
}  // namespace kiv::store
