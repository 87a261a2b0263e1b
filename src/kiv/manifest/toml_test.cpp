/*
 * Runs TOML documents through `parse` and compares the outcome with a tree built in memory or with
 * the complete rendered error. Most tests are tables of cases: `read` folds both outcomes of the
 * reader into one variant, and `check` picks the comparison by which alternative the case expects.
 * Trees are compared by data alone, so key order and spans have a test of their own that looks at
 * them directly. Further tests pin the nesting budget, the memory taken by the longest documents,
 * and errors rendered without a position.
 */
#include "kiv/manifest/toml.hpp"

#include <malloc.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/memory_test.hpp"

namespace kiv::manifest::toml {
namespace {

// Leaves `order` empty and the spans unknown; such a table still equals a parsed one because
// equality ignores both. `emplace` keeps the first of two equal keys, so a key repeated in an
// expectation would be dropped without notice.
Table tab(std::initializer_list<std::pair<const char*, Value>> kv) {
  Table t;
  for (const auto& [k, v] : kv) t.entries.emplace(k, v);
  return t;
}
// An empty list gives an empty array, not the empty table that a default `Value` holds.
Value arr(std::initializer_list<Value> items) { return Value(Array(items)); }

// The parsed tree, or the rendered error.
std::variant<Table, std::string> read(std::string_view text) {
  // Rendering the error lets one string comparison cover message, line, column, source line and
  // carets together. The key path is not covered, as it is printed only for errors without a
  // position.
  auto r = parse(text);
  if (!r) return r.error().text();
  return std::move(*r);
}

// `line_no` is passed as text because its digits set the gutter width. `carets` is the number
// really drawn, after the cut at the line's end, which can be smaller than the length of the
// error's span.
std::string render_error(std::string_view line_no, std::string_view line, std::size_t column,
                         std::size_t carets, std::string_view message) {
  // One blank wider than the number, to match the blank before `|`: line "11" gets a gutter of
  // three. The `column` blanks after the bar are one separator plus `column - 1`, so column 1 puts
  // the caret under the first character.
  const std::string gutter(line_no.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line_no,
                     column, gutter, line_no, line, gutter, std::string(column, ' '),
                     std::string(carets, '^'), message);
}

// `text` is a view, so it must point at storage that outlives the case, as string literals do. The
// alternative held by `want` says whether the document should be read or refused.
struct Case {
  const char* name;
  std::string_view text;
  std::variant<Table, std::string> want;
};

// A failed ASSERT returns from this function alone, so the remaining cases of the calling loop
// still run. `name` goes into each message because the line reported is the same for all cases.
void check(const Case& c) {
  const auto got = read(c.text);
  if (const auto* want = std::get_if<std::string>(&c.want)) {
    const auto* err = std::get_if<std::string>(&got);
    ASSERT_NE(err, nullptr) << c.name << ": read although it should fail";
    EXPECT_EQ(*err, *want) << c.name;
  } else {
    const auto* table = std::get_if<Table>(&got);
    // The streamed text is evaluated only when the assertion fails, and then `got` does hold the
    // string; on the passing path `std::get<std::string>` would throw.
    ASSERT_NE(table, nullptr) << c.name << ": " << std::get<std::string>(got);
    EXPECT_TRUE(*table == std::get<Table>(c.want)) << c.name;
  }
}

// The error names the key segment that clashes and the table that already has it, at the later
// occurrence. Repeating `[a.b]` blames `b` in table `a` at column 4, while `a.b = 2` after `a = 1`
// blames `a` in the root, since the clash is met at the first segment. For a quoted key the carets
// cover the quotes but the message shows the bare name.
TEST(TomlParse, DuplicateKeysInEveryForm) {
  // The first case spells its expected text out in full instead of calling `render_error`, so the
  // layout is pinned once independently of the helper the other cases share.
  const Case cases[] = {
      {"repeated key in a table", "[x]\na = 1\na = 2",
       "TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | a = 2\n"
       "  | ^\n"
       "duplicate key `a` in table `x`\n"},
      {"repeated key in the root", "a = 1\n\"a\" = 2",
       render_error("2", "\"a\" = 2", 1, 3, "duplicate key `a` in document root")},
      {"repeated header", "[a]\nb = 1\n[ a ]",
       render_error("3", "[ a ]", 3, 1, "duplicate key `a` in document root")},
      {"repeated nested header", "[a.b]\n[a.b]",
       render_error("2", "[a.b]", 4, 1, "duplicate key `b` in table `a`")},
      {"dotted key into a value", "a = 1\na.b = 2",
       render_error("2", "a.b = 2", 1, 1, "duplicate key `a` in document root")},
      {"dotted key into a closed inline table", "t = {x = 1}\nt.y = 2",
       render_error("2", "t.y = 2", 1, 1, "duplicate key `t` in document root")},
      {"header into a closed inline table", "t = {x = {}}\n[t.x]",
       render_error("2", "[t.x]", 2, 1, "duplicate key `t` in document root")},
      {"repeated key inside an inline table", "[s]\nt = {x = 1, 'x' = 2}",
       render_error("2", "t = {x = 1, 'x' = 2}", 13, 3, "duplicate key `x` in table `s.t`")},
      {"table array over a static array", "x = [1]\n[[x]]",
       render_error("2", "[[x]]", 3, 1, "duplicate key `x` in document root")},
      {"table over a table array", "[[x]]\n[x]",
       render_error("2", "[x]", 2, 1, "duplicate key `x` in document root")},
      {"table array over a table", "[x.y]\n[[x]]",
       render_error("2", "[[x]]", 3, 1, "duplicate key `x` in document root")},
      {"header over a dotted table", "[a]\nb.c = 1\n[a.b]",
       render_error("3", "[a.b]", 4, 1, "duplicate key `b` in table `a`")},
      {"dotted key into a header table", "[a.b]\n[a]\nb.c = 1",
       render_error("3", "b.c = 1", 1, 1, "duplicate key `b` in table `a`")},
      {"dotted key repeating a value", "a.b = 1\na.b = 2",
       render_error("2", "a.b = 2", 3, 1, "duplicate key `b` in table `a`")},
      {"key repeated in a table array element", "[[p]]\nn = 1\nn = 2",
       render_error("3", "n = 2", 1, 1, "duplicate key `n` in table `p`")},
      // What TOML allows beside them.
      {"header after its sub-table", "[a.b]\nc = 1\n[a]\nd = 2",
       tab({{"a", tab({{"b", tab({{"c", 1}})}, {"d", 2}})}})},
      {"sub-table of a dotted table", "[a]\nb.c = 1\n[a.b.d]\ne = 2",
       tab({{"a", tab({{"b", tab({{"c", 1}, {"d", tab({{"e", 2}})}})}})}})},
      {"dotted keys extend their own table", "a.b = 1\na.c = 2",
       tab({{"a", tab({{"b", 1}, {"c", 2}})}})},
      {"each table array element has its keys", "[[p]]\nn = 1\n[p.q]\n[[p]]\nn = 2\n[p.q]",
       tab({{"p", arr({tab({{"n", 1}, {"q", tab({})}}), tab({{"n", 2}, {"q", tab({})}})})}})},
  };
  for (const auto& c : cases) check(c);
}

TEST(TomlParse, StringsAndNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worth knowing before editing: in the multi-line basic string the first line break is dropped,
  // CRLF becomes a line feed, a backslash at the line's end swallows blanks and breaks up to
  // `three`, and of five closing quotes two are content. The smallest integer has to be accepted
  // although its digits alone exceed the maximum. A float too small for a double, 5e-400, becomes
  // 0.0, but one too large is refused.
  const Case cases[] = {
      {"basic string escapes",
       R"(s = "tab\tq\"b\\ \b\f\n\r \u00e9 \U0001F600")",
       tab({{"s", "tab\tq\"b\\ \b\f\n\r \xC3\xA9 \xF0\x9F\x98\x80"}})},
      {"literal string", "s = 'C:\\dir\\ \"x\"'", tab({{"s", "C:\\dir\\ \"x\""}})},
      {"multi-line basic string",
       "s = \"\"\"\none\r\ntwo \\\n   \n  three\"\"\"\"\"", tab({{"s", "one\ntwo three\"\""}})},
      {"multi-line literal string", "s = '''\n\\n 'q' ''\n'''''",
       tab({{"s", "\\n 'q' ''\n''"}})},
      {"surrogate escape", R"(s = "a\uD800")",
       render_error("1", R"(s = "a\uD800")", 7, 6, "escape is not a Unicode scalar value")},
      {"unknown escape", R"(s = "\q")", render_error("1", R"(s = "\q")", 6, 2, "invalid escape sequence")},
      {"control character", "s = \"a\x01\"",
       render_error("1", "s = \"a\x01\"", 7, 1, "control character in a string")},
      {"integers in every base",
       "d = -1_000\np = +7\nh = 0xdead_BEEF\no = 0o7_55\nb = 0b1_0\nmin = -9223372036854775808\n"
       "max = 0x7FFFFFFFFFFFFFFF",
       tab({{"d", -1000}, {"p", 7}, {"h", 0xdeadbeef}, {"o", 0755}, {"b", 2},
            {"min", std::numeric_limits<std::int64_t>::min()},
            {"max", std::numeric_limits<std::int64_t>::max()}})},
      {"2^63", "n = 9223372036854775808",
       render_error("1", "n = 9223372036854775808", 5, 19, "integer out of range")},
      {"hex beyond i64", "n = 0x8000000000000000",
       render_error("1", "n = 0x8000000000000000", 5, 18, "integer out of range")},
      {"leading zero", "n = 012", render_error("1", "n = 012", 5, 3, "leading zero in a number")},
      {"underscore not between digits", "n = 1__0", render_error("1", "n = 1__0", 5, 4, "invalid number")},
      {"signed hex", "n = +0x1", render_error("1", "n = +0x1", 5, 4, "invalid number")},
      {"floats", "a = 1.5e3\nb = -2E-2\nc = 6.626_070e-34\nd = +inf\ne = -inf\nf = 1e1_0\ng = 5e-400",
       tab({{"a", 1500.0}, {"b", -0.02}, {"c", 6.626070e-34}, {"d", inf}, {"e", -inf},
            {"f", 1e10}, {"g", 0.0}})},
      {"nan", "a = nan\nb = -nan", tab({{"a", std::nan("")}, {"b", std::nan("")}})},
      {"float overflow", "f = -1.8e308",
       render_error("1", "f = -1.8e308", 5, 8, "floating point number out of range")},
      {"fraction without digits", "f = 1.e5", render_error("1", "f = 1.e5", 5, 4, "invalid number")},
  };
  for (const auto& c : cases) check(c);
}

// Faults in a date or time mark the whole token when it is complete, as the ten characters of
// `1979-02-29`, but point just past the text when it is cut short: `d = 1979-05-27T` has 15
// characters and fails at column 16.
TEST(TomlParse, DateTimesArraysAndInlineTables) {
  const LocalDate date{1979, 5, 27};
  // An offset carries its sign through the minutes, so -07:30 is -(7 * 60 + 30) = -450. Fractions
  // are scaled to nanoseconds, .5 giving 500000000, and digits past the ninth are cut, not
  // rounded. A trailing comma is accepted in an array but refused in an inline table, at the
  // closing brace.
  const Case cases[] = {
      {"the four date-time kinds",
       "o = 1979-05-27T07:32:00.999999999-07:30\nz = 1979-05-27 07:32:00Z\n"
       "l = 1979-05-27t07:32:00.5\nd = 1979-05-27\nt = 00:32:00.123456789123",
       tab({{"o", OffsetDateTime{date, {7, 32, 0, 999999999}, -450}},
            {"z", OffsetDateTime{date, {7, 32, 0, 0}, 0}},
            {"l", LocalDateTime{date, {7, 32, 0, 500000000}}},
            {"d", date},
            {"t", LocalTime{0, 32, 0, 123456789}}})},
      {"leap day of a leap year", "d = 2000-02-29", tab({{"d", LocalDate{2000, 2, 29}}})},
      {"1979-02-29", "d = 1979-02-29", render_error("1", "d = 1979-02-29", 5, 10, "invalid date")},
      {"date-time cut short", "d = 1979-05-27T", render_error("1", "d = 1979-05-27T", 16, 1, "invalid time")},
      {"hour 24", "t = 24:00:00", render_error("1", "t = 24:00:00", 5, 8, "invalid time")},
      {"arrays and inline tables",
       "a = [ 1, 'two', [3.0], { x = { y = true } }, ]\nb = [\n  # note\n  {},\n]\n"
       "c = { p.q = 1, p.r = 2 }",
       tab({{"a", arr({1, "two", arr({3.0}), tab({{"x", tab({{"y", true}})}})})},
            {"b", arr({tab({})})},
            {"c", tab({{"p", tab({{"q", 1}, {"r", 2}})}})}})},
      {"arrays of tables",
       "[[fruit]]\nname = 'apple'\n[[fruit.variety]]\nname = 'red'\n[[fruit.variety]]\n"
       "name = 'green'\n[[fruit]]\nname = 'plum'",
       tab({{"fruit", arr({tab({{"name", "apple"},
                                {"variety", arr({tab({{"name", "red"}}), tab({{"name", "green"}})})}}),
                           tab({{"name", "plum"}})})}})},
      {"trailing comma in an inline table", "t = {a = 1,}",
       render_error("1", "t = {a = 1,}", 12, 1, "trailing comma in an inline table")},
      {"newline in an inline table", "t = {a = 1\n}",
       render_error("1", "t = {a = 1", 11, 1, "expected `,` or `}` in the inline table")},
  };
  for (const auto& c : cases) check(c);
}

// Columns count scalar values, not bytes: in the line with the two multi-byte characters, `x` is
// the 13th byte but stands in column 10.
TEST(TomlParse, TextEncodingAndPositions) {
  // The byte-order mark is a literal of its own because a hex escape takes every hex digit that
  // follows: joined to `a = 1`, the `a` would become part of `\xBF`. In the unterminated string
  // the span runs on into the next line, yet three carets are drawn, for columns 5 to 7 of a
  // seven-character line.
  const Case cases[] = {
      {"byte-order mark and CRLF", "\xEF\xBB\xBF" "a = 1\r\n[t]\r\nb = 'x' # c\r\n",
       tab({{"a", 1}, {"t", tab({{"b", "x"}})}})},
      {"a multi-byte character is one column", "k = \"\xC3\xA9\xE2\x82\xAC\" x",
       render_error("1", "k = \"\xC3\xA9\xE2\x82\xAC\" x", 10, 1,
                    "expected a newline after the expression")},
      {"carets stop at the line's end", "a = 1\ns = \"\"\"\nab",
       render_error("2", "s = \"\"\"", 5, 3, "unterminated multi-line string")},
      {"fault past the last character", "a =", render_error("1", "a =", 4, 1, "expected a value")},
      {"invalid UTF-8", "a = 'x\xC0\xAF'", render_error("1", "a = 'x\xC0\xAF'", 7, 1, "invalid UTF-8")},
      {"encoded surrogate", "a = '\xED\xA0\x80'", render_error("1", "a = '\xED\xA0\x80'", 6, 1, "invalid UTF-8")},
      {"bare carriage return", "a = 1\rb = 2",
       render_error("1", "a = 1\rb = 2", 6, 1, "carriage return without line feed")},
      {"two-digit line number", "\n\n\n\n\n\n\n\n\na = 1\nb",
       render_error("11", "b", 2, 1, "expected `=` after the key")},
  };
  for (const auto& c : cases) check(c);
}

TEST(TomlParse, NestingStopsAt128Levels) {
  // n arrays nested in one another under the key `a`, the innermost empty; with the root table
  // that is n + 1 levels.
  const auto arrays = [](std::size_t n) {
    return "a = " + std::string(n, '[') + std::string(n, ']');
  };
  EXPECT_TRUE(parse(arrays(126)));  // the root and 126 arrays: 127 levels
  auto r = parse(arrays(127));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The error points at the bracket that goes too deep: four characters of `a = `, then the 127th
  // `[`, so column 131.
  EXPECT_EQ(r.error().position->column, 4 + 127);

  // 201 segments, well past the budget whether they form a key or a header.
  std::string dotted = "a", inline_tables = "x = ";
  for (int i = 0; i < 200; ++i) dotted += ".a";
  // The braces are left open, so the limit has to be reported before the end of the text is. At
  // three bytes each the 80000 units make 240004 bytes, which stays below the 262144 of
  // `kMaxDocument`; a larger count would be refused for its length with another message.
  for (int i = 0; i < 80000; ++i) inline_tables += "{a=";
  // The last document mixes arrays and an inline table, showing that both kinds draw on one
  // budget.
  for (const std::string& text : {dotted + " = 1", "[" + dotted + "]", "[[" + dotted + "]]",
                                  inline_tables, "x = [{a = [" + std::string(100000, '[')}) {
    auto deep = parse(text);
    ASSERT_FALSE(deep) << text.substr(0, 20);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded") << text.substr(0, 20);
  }
  // A header of `segments` one-letter keys; the loop starts at 1 because `k` already holds the
  // first.
  const auto header = [](std::size_t segments, bool array) {
    std::string k = "a";
    for (std::size_t i = 1; i < segments; ++i) k += ".a";
    return array ? "[[" + k + "]]" : "[" + k + "]";
  };
  // The root and 126 tables make 127 levels, the deepest that is read.
  EXPECT_TRUE(parse(header(126, false)));
  EXPECT_FALSE(parse(header(127, false)));
  // An element of a table array sits one level below its array.
  EXPECT_TRUE(parse(header(125, true)));
  // With 125 segments the levels are the root, 124 tables, the array at 126 and its element at
  // 127. One segment more puts the element at 128.
  EXPECT_FALSE(parse(header(126, true)));
}

TEST(TomlParse, KeysKeepFirstAppearanceOrderWhileMapsGoByBytes) {
  // `a` first appears inside `[a.b]`, so the later `[a]` must not add it to the order again or
  // move its span. The offsets and lines asserted further down are counted in this text; any edit
  // to it shifts them.
  auto r = parse("[a.b]\nz = 1\n[a]\ny = 2\n\"\xC3\xA9\" = 3\nB = 4\n[[x]]\nq = 1\n[[x]]\np = 2\n"
                 "[d]\nm.k = 1\nm.c = 2\nl = 3");
  ASSERT_TRUE(r) << r.error().text();
  // Returns the names in document order and in map order, so each assertion checks both and also
  // shows that neither list misses or repeats a key.
  const auto names = [](const Table& t) {
    std::vector<std::string> order, map;
    for (const auto& k : t.order) order.push_back(k.name);
    for (const auto& [k, v] : t.entries) map.push_back(k);
    return std::pair{order, map};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(*r), std::pair(V{"a", "x", "d"}, V{"a", "d", "x"}));
  // The references taken from here on point into `r`, which therefore has to stay alive and
  // unchanged. The pointers are dereferenced directly, so the document must keep these keys with
  // these types.
  const Table& a = *r->find("a")->get_if<Table>();
  // Map order goes by bytes: `B` is 0x42, `b` 0x62, `y` 0x79, and the accented letter starts with
  // 0xC3.
  EXPECT_EQ(names(a), std::pair(V{"b", "y", "\xC3\xA9", "B"}, V{"B", "b", "y", "\xC3\xA9"}));
  const Array& x = *r->find("x")->get_if<Array>();
  ASSERT_EQ(x.size(), 2u);
  // Every element of a table array keeps its own order, so the second holds `p` without the first
  // one's `q`.
  EXPECT_EQ(names(*x[1].get_if<Table>()).first, V{"p"});
  // `m` has no header; it arises from the dotted keys `m.k` and `m.c` and still records their
  // order.
  const Table& m = *r->find("d")->get_if<Table>()->find("m")->get_if<Table>();
  EXPECT_EQ(names(m), std::pair(V{"k", "c"}, V{"c", "k"}));

  // Each key's span is its first appearance; a value's span is its text.
  EXPECT_EQ(r->order[0].span, (Span{1, 1, 2, 1}));   // `a` of [a.b]
  // The three lines before it take 6, 6 and 4 bytes, so `y` sits at offset 16.
  EXPECT_EQ(a.order[1].span, (Span{16, 4, 1, 1}));   // `y`
  EXPECT_EQ(a.find("y")->span, (Span{20, 4, 5, 1}));
  // Offset and column drift apart here: the quoted key is four bytes but three scalar values, so
  // its value is seven bytes into the line at column 7 counted from 1.
  EXPECT_EQ(a.find("\xC3\xA9")->span, (Span{29, 5, 7, 1}));
  EXPECT_EQ(a.order[2].span.length, 3u);              // `"é"`: three scalar values
  EXPECT_EQ(x[1].span.line, 9u);                      // the element's [[x]] header

  // Equality looks at data only.
  Table built = tab({{"d", tab({{"m", tab({{"c", 2}, {"k", 1}})}, {"l", 3}})}});
  // The built side has neither order nor spans and lists its keys differently, yet must be equal.
  EXPECT_TRUE(*r->find("d")->get_if<Table>() == *built.find("d")->get_if<Table>());
}

// `head`, then `unit` until the document is `size` bytes long, padded with blanks before `tail`.
std::string filled(std::string_view head, std::string_view unit, std::string_view tail, std::size_t size) {
  // `unit` must not be empty, or the loop would not end, and `head` and `tail` together must fit
  // into `size`, because the padding is an unsigned subtraction.
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= size) out += unit;
  // Less than one unit is left to pad. For `0,` between `a = [` and `]` with its line feed, 262137
  // bytes are free: 131068 units and one blank.
  out.append(size - out.size() - tail.size(), ' ');
  out += tail;
  return out;
}

// The documents that build the most per byte, at the longest length read, take a bounded
// amount of memory; one byte more is refused before anything is built.
TEST(TomlParse, LongestDocumentsBuildBoundedTrees) {
  // Fifty arrays from a hundred bytes. Inside the outer array they reach level 52, far from the
  // nesting limit.
  const std::string nested = std::string(50, '[') + std::string(50, ']');
  struct Shape {
    const char* name;
    std::string text;
  };
  // The units end in a comma, which is valid because arrays allow a trailing one.
  const Shape shapes[] = {
      {"empty arrays", filled("a = [", "[],", "]\n", kMaxDocument)},
      {"empty inline tables", filled("a = [", "{},", "]\n", kMaxDocument)},
      {"one-key inline tables", filled("a = [", "{a=0},", "]\n", kMaxDocument)},
      {"nested arrays", filled("a = [", nested + ",", "]\n", kMaxDocument)},
      {"tiny integers", filled("a = [", "0,", "]\n", kMaxDocument)},
      {"array of tables", filled("", "[[t]]\n", "", kMaxDocument)},
  };
  for (const auto& c : shapes) {
    ::malloc_trim(0);
    // Freed pages are handed back first, so that memory left from the previous shape does not
    // raise this baseline and hide part of the growth. The document's text already exists here and
    // is not counted as part of the tree.
    const double before = platform::testing::status_mib("VmRSS");
    platform::testing::reset_peak();
    // The tree is a temporary and gone after this statement, which is why the peak is read
    // afterwards and not the current size.
    EXPECT_TRUE(parse(c.text).has_value()) << c.name;
    const double peak = platform::testing::status_mib("VmHWM") - before;
    // AddressSanitizer keeps what is freed in quarantine, so there the peak says nothing.
    if (platform::kSanitizerSlowdown == 1) {
      // 48 MiB for a 256 KiB document allows 192 bytes per byte of text.
      EXPECT_LT(peak, 48.0) << c.name << ": MiB over idle";
    }

    // The added blank would be valid TOML, so the length alone causes the refusal.
    auto longer = parse(c.text + " ");
    ASSERT_FALSE(longer.has_value()) << c.name;
    EXPECT_EQ(longer.error().text(), fmt::format("document of {} bytes is longer than the {} bytes a TOML document "
                                                 "may have\n",
                                                 kMaxDocument + 1, kMaxDocument));
  }
}

TEST(TomlError, WithoutAPositionIsTheMessageAndThePath) {
  // The initialisers follow the member order: message, position, path, source line.
  EXPECT_EQ((ReadError{"missing field `name`", std::nullopt, {"adapter", "x"}, {}}).text(),
            "missing field `name`\nin `adapter.x`\n");
  EXPECT_EQ((ReadError{"boom", std::nullopt, {}, {}}).text(), "boom\n");
  // error_at finds the source line of a span in the document.
  const std::string doc = "a = 1\nkind = 'mock'\n";
  auto r = parse(doc);
  ASSERT_TRUE(r);
  // The span of a string value includes its quotes: `'mock'` starts at column 8 and is six long.
  // The same text that was parsed must be passed, since the span is looked up in it.
  EXPECT_EQ(error_at(doc, r->find("kind")->span, "unknown variant").text(),
            render_error("2", "kind = 'mock'", 8, 6, "unknown variant"));
  EXPECT_FALSE(error_at(doc, Span{}, "m").position);
}

}  // namespace
}  // namespace kiv::manifest::toml
