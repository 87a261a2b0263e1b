/*
 * Checks the splitting of templates, the filling of their keys and the exact wording of each
 * RuntimeError alternative. The tests are mostly tables of an input and its wanted result, run by
 * one loop that compares row by row. Expansion is checked through expand_command_template, with a
 * few direct calls to substitute_keys where the two differ. Error texts are compared whole, so a
 * change of wording in text() must be matched here.
 */
#include "kiv/runtime/command.hpp"

#include <gtest/gtest.h>

namespace kiv::runtime {
namespace {

using Tokens = std::vector<std::string>;

TEST(CommandTemplate, Tokenizes) {
  struct Case {
    std::string_view tmpl;
    Tokens want;
  };
  // Some literals are split after a hex escape because a following b would be read as one more hex
  // digit. Quotes in the middle of a word join rather than separate, so a"b c"d is the single
  // token ab cd.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a\"b c\"d", {"ab cd"}},
      {"a \"b  c", {"a", "b  c"}},                    // unclosed: quotes to the end
      {"a \t\n  b", {"a", "b"}},
      {"a\xc2\xa0" "b", {"a", "b"}},                  // U+00A0 separates outside quotes
      {"\"a\xc2\xa0" "b\"", {"a\xc2\xa0" "b"}},       // and is kept inside them
      {"a\xe3\x80\x80" "b", {"a", "b"}},              // U+3000
      {"it's C:\\dir {x}", {"it's", "C:\\dir", "{x}"}},  // no escapes; braces ordinary here
      {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_template(c.tmpl), c.want) << c.tmpl;
}

TEST(CommandTemplate, ExpandsAndSubstitutes) {
  // The values are chosen to tempt a second pass: one holds blanks and quotes, one looks like a
  // placeholder and one is empty. The empty string is a key like the others, found by {}.
  const SubstitutionMap map = {{"id", "a1"},     {"name", "my \"quoted\" agent"}, {"", "empty-key"},
                               {"v", "{id}"},    {"blank", ""}};
  struct Case {
    std::string_view tmpl;
    // The alternative a row holds also decides whether the loop expects success or failure.
    std::variant<Tokens, std::string> want;  // the tokens, or the error text
  };
  // In {na me} the blank splits first, so the token {na has no closing brace and the key reported
  // is na. The two rows after it show the cut at 16 characters, not bytes: sixteen two-byte
  // letters keep 32 bytes.
  const Case cases[] = {
      {"run --id {id} --name {name}", Tokens{"run", "--id", "a1", "--name", "my \"quoted\" agent"}},
      {"run x{id}y {}", Tokens{"run", "xa1y", "empty-key"}},
      {"run {v} }", Tokens{"run", "{id}", "}"}},  // a value is not scanned again
      {"run {blank} z", Tokens{"run", "", "z"}},
      {"", Tokens{}},
      {"run {id} {nope}", "no value for substitution key {nope} in command: run {id} {nope}"},
      {"run {na me}", "no value for substitution key {na} in command: run {na me}"},
      {"run {abcdefghijklmnopqrstuvwxyz", "no value for substitution key {abcdefghijklmnop} in command: run {abcdefghijklmnopqrstuvwxyz"},
      {"run {\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "no value for substitution key {\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9} in command: run {\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto r = expand_command_template(c.tmpl, map);
    if (const auto* want = std::get_if<Tokens>(&c.want)) {
      // The message is evaluated only when the assertion fails, so error() is not called on a
      // result that holds tokens. A failed ASSERT also leaves the test before r is dereferenced.
      ASSERT_TRUE(r) << c.tmpl << ": " << r.error().text();
      EXPECT_EQ(*r, *want) << c.tmpl;
      // Filling must keep the token count, even for a value with blanks or an empty one.
      EXPECT_EQ(r->size(), tokenize_template(c.tmpl).size()) << c.tmpl;
    } else {
      ASSERT_FALSE(r) << c.tmpl;
      EXPECT_EQ(r.error().text(), std::get<std::string>(c.want));
    }
  }
  // The third token fails: the template is named; substitute_keys names its own text.
  auto third = expand_command_template("a b {x} d", map);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "no value for substitution key {x} in command: a b {x} d");
  // Called directly, substitute_keys does no splitting, so the quotes of its input stay in both
  // the error text and the filled text.
  auto direct = substitute_keys("\"q\" {x}", map);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "no value for substitution key {x} in command: \"q\" {x}");
  // Comparing the expected with a plain value is false when it holds an error, so this checks
  // success as well.
  EXPECT_EQ(substitute_keys("\"{id}\" {name}", map), "\"a1\" my \"quoted\" agent");
}

TEST(RuntimeError, Texts) {
  using namespace std::chrono;
  struct Case {
    RuntimeError error;
    std::string_view want;
  };
  // The Timeout rows reach all four units and both forms, with and without a fraction. The one
  // with a single nanosecond over a second guards the leading zeros of the fraction; 1500
  // microseconds must move up to 1.5ms.
  const Case cases[] = {
      {{RuntimeError::Timeout{seconds(5), "sleep 600"}}, "bounded invocation timed out after 5s (killed): sleep 600"},
      {{RuntimeError::Timeout{milliseconds(1500), "c"}}, "bounded invocation timed out after 1.5s (killed): c"},
      {{RuntimeError::Timeout{nanoseconds(1'000'000'001), "c"}}, "bounded invocation timed out after 1.000000001s (killed): c"},
      {{RuntimeError::Timeout{milliseconds(250), "c"}}, "bounded invocation timed out after 250ms (killed): c"},
      {{RuntimeError::Timeout{microseconds(1500), "c"}}, "bounded invocation timed out after 1.5ms (killed): c"},
      {{RuntimeError::Timeout{microseconds(2), "c"}}, "bounded invocation timed out after 2\xc2\xb5s (killed): c"},
      {{RuntimeError::Timeout{nanoseconds(7), "c"}}, "bounded invocation timed out after 7ns (killed): c"},
      {{RuntimeError::MissingSubstitution{"k", "run {k}"}}, "no value for substitution key {k} in command: run {k}"},
      {{RuntimeError::EmptyCommand{}}, "command template produced an empty command"},
      {{RuntimeError::NoSessionRole{"notif"}}, "manifest declares no [session.notif] role"},
      {{RuntimeError::Spawn{platform::IoError::from_errno(2)}},
       "failed to spawn session: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.want);
}

}  // namespace
}  // namespace kiv::runtime
