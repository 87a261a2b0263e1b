/*
 * Exercises the JSON reader and writers from the outside: text goes through `parse`, and the
 * checks look at the value built, the error text with its position, or the `SourceMap` filled
 * beside it. The writer cases build a value or parse one, write it out and compare bytes, so
 * several of them rely on both directions agreeing. Two cases watch resources instead of results.
 * One bounds the thread's CPU time on very wide objects, the other bounds the process's peak
 * memory on texts chosen to build large trees, with slack taken from the platform test helpers.
 */
#include "kiv/json/json.hpp"

#include <time.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/memory_test.hpp"

namespace kiv::json {
namespace {

// Success comes back as the plain word "ok", so a text that was wrongly accepted shows up as an
// ordinary mismatch against the wanted error text.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok";
  return r.error().text();
}

TEST(Parse, SyntaxErrorsCarryTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Two kinds of bad string byte are placed differently. A raw control character is reported at
  // its own column, while invalid UTF-8 is reported at the closing quote: with 11 letters, the bad
  // byte and 14 more letters, the quote is byte 1 + 26 + 1 = 28.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // Bad bytes past a long ASCII run, in a word's middle and in the tail, and after an escape.
      {"\"abcdefghijk\xffmnopqrstuvwxyz\"", "invalid unicode code point at line 1 column 28"},
      {"\"abcdefghijklmnop\xc3\"", "invalid unicode code point at line 1 column 19"},
      {"\"ab\\u00e9cd\xe9\"", "invalid unicode code point at line 1 column 13"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

TEST(Parse, DepthLimitIs127Levels) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // Each level adds five bytes, so the 128th opening brace is byte 127 * 5 + 1 = 636. The text
  // never closes its objects; the depth error has to come before the end of the text is noticed.
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 636");
}

// Pins both edges of each integer kind: 2^64-1 is still unsigned and -2^63 still signed, while
// 2^64 falls over to a double. `-0` must be a double as well, because an integer could not keep
// its sign.
TEST(Parse, NumbersKeepTheirKind) {
  auto v = parse("[0, 18446744073709551615, -1, -9223372036854775808, 1.5, 1e2, -0, 18446744073709551616]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(a[2].type(), Value::value_t::number_integer);
  EXPECT_EQ(a[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
}

TEST(Parse, StringsDecodeEscapesAndUtf8) {
  auto v = parse(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀", "abcdefghijklmnopé\nqrstuvwxyz😀"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)[3].get<std::string>(), "abcdefghijklmnop\xc3\xa9\nqrstuvwxyz\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[0].get<std::string>(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
}

// There are three members for two keys: both occurrences of `a` carry slot 0, the first points
// through `shadow` at the replaced 1, and the last has shadow -1, which marks it as the one whose
// value the object holds.
TEST(Parse, RepeatedKeyKeepsLastValueInFirstPlaceAndMapSeesAll) {
  SourceMap map;
  auto v = parse(R"({"a":1,"b":2,"a":3})", &map);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"a":3,"b":2})");
  ASSERT_EQ(map.containers.size(), 1u);
  ASSERT_EQ(map.members.size(), 3u);
  EXPECT_EQ(map.members[0].slot, 0u);
  EXPECT_EQ(map.members[2].slot, 0u);
  ASSERT_GE(map.members[0].shadow, 0);
  EXPECT_EQ(map.shadowed[static_cast<std::size_t>(map.members[0].shadow)], Value(1));
  EXPECT_EQ(map.members[2].shadow, -1);
}

// Past the width where keys are indexed, repeats still keep the first place, the last value
// and every earlier value in the map.
TEST(Parse, WideObjectRepeatsKeepOrderAndShadows) {
  constexpr int kKeys = 40;
  std::string text = "{";
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kKeys; ++k) {
      const int key = pass == 0 ? k : kKeys - 1 - k;  // the repeats in reverse order
      text += fmt::format("\"k{}\":{},", key, pass * 1000 + key);
    }
  }
  // The last comma becomes the closing brace, which keeps the building loop free of a special case
  // for the final member. The same trick is used by the builders further down.
  text.back() = '}';
  SourceMap map;
  auto v = parse(text, &map);
  ASSERT_TRUE(v) << v.error().text();
  const auto& obj = v->get_ref<const Value::object_t&>();
  ASSERT_EQ(obj.size(), static_cast<std::size_t>(kKeys));
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(obj.begin()[k].first, fmt::format("k{}", k));
    EXPECT_EQ(obj.begin()[k].second, Value(1000 + k));
  }
  ASSERT_EQ(map.members.size(), static_cast<std::size_t>(2 * kKeys));
  for (int k = 0; k < kKeys; ++k) {
    const auto& first = map.members[static_cast<std::size_t>(k)];
    // The second pass runs backwards, so key k repeats at member 79 - k: k39 at index 40 and k0 at
    // index 79. A slot that followed source order instead of first insertion would fail here.
    const auto& repeat = map.members[static_cast<std::size_t>(2 * kKeys - 1 - k)];
    EXPECT_EQ(first.slot, static_cast<std::uint32_t>(k));
    EXPECT_EQ(repeat.slot, static_cast<std::uint32_t>(k));
    ASSERT_GE(first.shadow, 0);
    EXPECT_EQ(map.shadowed[static_cast<std::size_t>(first.shadow)], Value(k));
    EXPECT_EQ(repeat.shadow, -1);
  }
}

// The CPU time this thread has used: unlike the wall clock it does not grow while a loaded
// machine runs other work.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A peer's line can hold a very wide object: parsing it stays linear. The bound is generous;
// a search of every earlier key per key takes about a minute here.
TEST(Parse, WideObjectsParseInLinearTime) {
  constexpr int kWide = 200'000;
  auto distinct = [] {
    std::string t = "{";
    for (int k = 0; k < kWide; ++k) t += fmt::format("\"key{}\":{},", k, k);
    t.back() = '}';
    return t;
  };
  auto one_key = [] {
    std::string t = "{";
    for (int k = 0; k < kWide; ++k) t += fmt::format("\"key\":{},", k);
    t.back() = '}';
    return t;
  };
  auto twice = [] {  // every key, then every key again: each repeat far from the first
    std::string t = "{";
    // 400,000 members cycle through 100,000 keys, so each key occurs four times, always 100,000
    // members after its previous occurrence. That is why the expected object size is kWide / 2.
    for (int k = 0; k < 2 * kWide; ++k) t += fmt::format("\"key{}\":{},", k % (kWide / 2), k);
    t.back() = '}';
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t keys;
  };
  const Case cases[] = {
      {"distinct keys", distinct(), kWide},
      {"one key repeated", one_key(), 1},
      {"every key repeated", twice(), kWide / 2},
  };
  for (const auto& c : cases) {
    // A map is passed so that the recording of members and replaced values is timed too, not just
    // the building of the tree.
    SourceMap map;
    const auto start = thread_cpu_time();
    auto v = parse(c.text, &map);
    const auto took = thread_cpu_time() - start;
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->size(), c.keys) << c.name;
    EXPECT_LT(took, platform::generous(std::chrono::seconds(5))) << c.name;
  }
}

// `unit` repeated inside `open`..`close` up to `size` bytes, the units joined by commas.
std::string filled(std::string_view open, std::string_view unit, std::string_view close, std::size_t size) {
  std::string t(open);
  t.reserve(size);
  while (t.size() + unit.size() + 1 + close.size() <= size) {
    t += unit;
    t += ',';
  }
  t.pop_back();
  t += close;
  return t;
}

// The shapes that build the most per byte of text cost what the bound allows and no more (the
// worst are refused on the way); records of the same size whose bulk is strings still read.
TEST(Parse, TreeCostIsBoundedByTheTextSize) {
  constexpr std::size_t kSize = std::size_t{4} << 20;
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* name;
    std::string text;
    bool refused = true;
  };
  // Small numbers are the one shape not expected to be refused. Nothing is asserted about its
  // result, with or without a map; only its peak memory is checked.
  const Case hostile[] = {
      {"empty arrays", filled("[", "[]", "]", kSize)},
      {"empty objects", filled("[", "{}", "]", kSize)},
      {"nested arrays", filled("[", nested, "]", kSize)},
      {"small numbers", filled("[", "0", "]", kSize), false},
      {"one key repeated", filled("{", R"("":[])", "}", kSize)},
      {"short keys", filled("[", R"({"a":0,"b":[]})", "]", kSize)},
  };
  for (const auto& c : hostile) {
    // Guards the test itself: the longest unit is 200 bytes, so a text can fall short of kSize by
    // about that much and no more.
    ASSERT_GE(c.text.size(), kSize - 256) << c.name;
    for (bool with_map : {false, true}) {
      SourceMap map;
      const double before = platform::testing::status_mib("VmRSS");
      // The high-water mark must be reset after the resident size is sampled and before the parse,
      // or an earlier case's peak would be counted against this one.
      platform::testing::reset_peak();
      auto r = parse(c.text, with_map ? &map : nullptr);
      const double peak = platform::testing::status_mib("VmHWM") - before;
      if (c.refused) {
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, kTooCostly) << c.name;
        // `parse_plain` returns no error, so all that can be checked is that it refuses the same
        // text.
        Value plain;
        EXPECT_FALSE(parse_plain(c.text, plain)) << c.name;
      }
      // AddressSanitizer keeps what is freed in quarantine, so there the peak says nothing.
      if (platform::kSanitizerSlowdown == 1) {
        // For a 4 MiB text the bound is 16 * 4 + 1 = 65 MiB, so the peak may rise by less than
        // 97.5 MiB. The factor leaves room for what the charged cost does not count exactly.
        EXPECT_LT(peak, 1.5 * static_cast<double>(tree_cost_bound(kSize) >> 20)) << c.name << " map " << with_map;
      }
    }
  }

  const std::string payload(kSize - 100, 'A');
  const Case fine[] = {
      {"one long string", R"({"kind":"input","data_b64":")" + payload + R"(","op_id":1})"},
      {"strings of 40 bytes", filled("[", "\"" + std::string(38, 'x') + "\"", "]", kSize)},
      {"objects of a few fields", filled("[", R"({"id":123456,"name":"session-1","rows":24,"cols":80})", "]", kSize)},
  };
  for (const auto& c : fine) {  // as the typed reader reads them first: without a map
    auto r = parse(c.text);
    EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text());
  }
  // Only the string-heavy text is required to read with a map as well, because map entries are
  // charged to the same bound and weigh most on texts made of many small values.
  SourceMap map;
  EXPECT_TRUE(parse(fine[0].text, &map).has_value());
}

// Plain runs are skipped in blocks: a byte that ends the run must be seen at any offset in a
// block and in the tail after the last whole block, when reading and when writing.
TEST(Parse, SpecialByteAtEveryOffsetOfAPlainRun) {
  // The zero byte is built by count because a "\0" literal would be taken as an empty string. 0x1f
  // and 0x7f sit on either side of the printable range: the first must be escaped, the second may
  // stand raw.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80"};
  for (std::size_t at = 0; at <= 40; ++at) {
    for (const std::string& sp : specials) {
      const std::string text = std::string(at, 'a') + sp + std::string(40 - at, 'b');
      const std::string written = dump_compact(Value(text));
      auto back = parse(written);
      ASSERT_TRUE(back) << at << " " << written << ": " << back.error().text();
      EXPECT_EQ(back->get<std::string>(), text) << at;
      // Raw in a JSON text, a control character is an error at its own column; the rest reads as is.
      const std::string raw = "\"" + text + "\"";
      const bool control = static_cast<unsigned char>(sp[0]) < 0x20;
      if (sp == "\"" || sp == "\\" || sp == "\n") continue;  // escaped, or a new line for the column
      if (control) {
        // The opening quote is column 1 and the letters fill columns 2 to at + 1, which puts the
        // control character at column at + 2.
        EXPECT_EQ(parse_error(raw),
                  fmt::format("control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}", at + 2))
            << at;
      } else {
        auto r = parse(raw);
        ASSERT_TRUE(r) << at << ": " << r.error().text();
        EXPECT_EQ(r->get<std::string>(), text) << at;
      }
    }
    const std::string bad = "\"" + std::string(at, 'a') + "\xff" + std::string(40 - at, 'b') + "\"";
    // The column does not depend on `at`: the error is placed at the closing quote, after one
    // quote, 40 letters and the bad byte, so at 1 + 40 + 1 + 1 = 43.
    EXPECT_EQ(parse_error(bad), fmt::format("invalid unicode code point at line 1 column {}", 43)) << at;
  }
}

TEST(Write, CompactKeepsOrderAndRoundTripsBytes) {
  // These texts are already in the writer's own form, which is why bytes can be compared. An equal
  // number spelled another way, such as 1E20, would read but come back as 1e20.
  const std::string texts[] = {
      R"({"z":1,"a":[true,false,null],"m":{"y":"x","b":{}},"e":[]})",
      R"([-5,0,18446744073709551615,1.5,100.0,1e20,1.5e-7,0.001,-0.0])",
      R"("\"\\\n\u0001\u001f")",
  };
  for (const auto& t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(dump_compact(*v), t);
  }
}

TEST(Write, Doubles) {
  struct Case {
    double d;
    std::string_view want;
  };
  // The pairs 1e15 and 1e16, and 1e-5 and 1e-6, hold the points where the output changes from
  // plain digits to an exponent. Plain whole values keep `.0`, so they read back as doubles and
  // not integers.
  const Case cases[] = {{1.5, "1.5"},     {100.0, "100.0"},    {1e16, "1e16"},   {1e15, "1000000000000000.0"},
                        {0.0, "0.0"},     {-0.0, "-0.0"},      {1e-5, "0.00001"}, {1e-6, "1e-6"},
                        {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"}, {1.8446744073709552e19, "1.8446744073709552e19"}};
  for (const auto& c : cases) {
    std::string out;
    write_double(out, c.d);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(dump_compact(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(Write, InvalidUtf8IsReplacedNotThrown) {
  // The literals are split because a hex escape would otherwise swallow the following `b` or `c`
  // as more digits. The cut-off sequence e2 82 yields one replacement character, not one per byte.
  Value v = std::string("a\xff" "b\xe2\x82" "c\xf0\x9f\x98\x80");
  EXPECT_EQ(dump_compact(v), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xf0\x9f\x98\x80\"");
}

// Empty containers stay on one line at any level, without a line feed between their brackets.
TEST(Write, PrettyTwoSpacesNoFinalNewline) {
  auto v = parse(R"({"a":1,"b":[1,{"c":null}],"d":{},"e":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_pretty(*v),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": {},\n  \"e\": []\n}");
  EXPECT_EQ(dump_pretty(Value::object()), "{}");
}

TEST(Describe, ValuesAsReaderTextsShowThem) {
  EXPECT_EQ(describe(Value()), "null");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value(5u)), "integer `5`");
  EXPECT_EQ(describe(Value(-1)), "integer `-1`");
  EXPECT_EQ(describe(Value(1.5)), "floating point `1.5`");
  // A whole-valued double keeps its `.0` here, so a message can tell it from the integer 24.
  EXPECT_EQ(describe(Value(24.0)), "floating point `24.0`");
  EXPECT_EQ(describe(Value("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
}

}  // namespace
}  // namespace kiv::json
