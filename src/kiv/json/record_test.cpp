/*
 * Checks typed reading and writing on a few demo types: a record, an enum and a tagged union with
 * its own codec. Their specialisations come first, because the tests instantiate codecs from them.
 * Reads from text are held to the exact message and column, reads from held values to the same
 * kind of message without a place. Writes are compared with fixed text and with the dump of the
 * Value tree, and one result is read back. The tests share no variables, so their order does not
 * matter.
 */
#include "kiv/json/record.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

// A record using every field kind, an enum and a hand-written tagged union, as record authors
// write them.
namespace demo {

enum class Color { Red, Green, Blue };

struct Job {
  std::uint32_t id = 0;                    // required
  std::optional<std::string> cwd;          // optional: left out when none
  std::optional<std::uint32_t> pid;        // optional, written as null
  bool ack = true;                         // defaulted
  Color color = Color::Red;                // enum, defaulted
  std::map<std::string, std::string> env;  // defaulted, left out when empty
  // Lets a test compare a whole record at once, so a wrongly read field shows up without a check
  // of its own.
  bool operator==(const Job&) const = default;
};

struct Circle {
  std::uint32_t radius = 0;
  bool operator==(const Circle&) const = default;
};
struct Square {
  std::uint32_t side = 0;
  bool operator==(const Square&) const = default;
};
// Tagged by "type": {"type":"circle","radius":2}.
struct Shape {
  // The active alternative is the tag, so no separate member can disagree with it.
  std::variant<Circle, Square> v;
  bool operator==(const Shape&) const = default;
};

// Needed because a defaulted field without a function takes bool{}, which is false; the = true in
// Job does not carry over when the key is absent.
inline bool default_ack() { return true; }

}  // namespace demo

template <>
struct kiv::json::EnumSchema<demo::Color> {
  static constexpr std::string_view name = "Color";
  // This is also the order in the error text: "one of `red`, `green`, `blue`".
  static constexpr std::array<std::pair<demo::Color, std::string_view>, 3> values{{
      {demo::Color::Red, "red"}, {demo::Color::Green, "green"}, {demo::Color::Blue, "blue"}}};
};

template <>
struct kiv::json::Schema<demo::Job> {
  using R = demo::Job;
  static constexpr std::string_view name = "Job";
  static constexpr bool array_form = true;
  // Field order is element order: in [1,null,null,true,"red",{}] the fourth element is ack. cwd
  // and pid pass true so that an array may stop right after id; the defaulted fields allow that by
  // themselves.
  static constexpr auto fields = std::make_tuple(  //
      json::field("id", &R::id),                   //
      json::optional("cwd", &R::cwd, true),        //
      json::optional_null("pid", &R::pid, true),   //
      json::defaulted("ack", &R::ack, &demo::default_ack),
      json::defaulted("color", &R::color),
      json::defaulted("env", &R::env).omit_when_empty());
};

template <>
struct kiv::json::Schema<demo::Circle> {
  // Without array_form the default of true holds, so [2] reads as a Circle on its own; through
  // Shape only an object is accepted.
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::make_tuple(json::field("radius", &demo::Circle::radius));
};
template <>
struct kiv::json::Schema<demo::Square> {
  static constexpr std::string_view name = "Square";
  static constexpr auto fields = std::make_tuple(json::field("side", &demo::Square::side));
};

// Has to follow the Circle and Square schemas: this is a full specialisation, so
// n.read<demo::Circle>() is compiled right here and needs them.
template <>
struct kiv::json::Codec<demo::Shape> {
  static Result<demo::Shape> read(const Node& n) {
    if (!n.value().is_object()) return std::unexpected(n.invalid_type("struct Shape"));
    // Looked up by key, so the tag may stand anywhere in the object. It is only inspected through
    // value(), never taken, so t stays intact even when the tree is owned.
    auto tag = n.find("type");
    if (!tag) return std::unexpected(n.missing_field("type"));
    if (!tag->value().is_string()) return std::unexpected(tag->invalid_type("variant identifier"));
    const std::string& t = tag->value().get_ref<const Value::string_t&>();
    // The variant's own fields are read from the same object; "type" is skipped as unknown.
    if (t == "circle") {
      auto c = n.read<demo::Circle>();
      if (!c) return std::unexpected(c.error());
      return demo::Shape{*c};
    }
    if (t == "square") {
      auto s = n.read<demo::Square>();
      if (!s) return std::unexpected(s.error());
      return demo::Shape{*s};
    }
    return std::unexpected(tag->unknown_variant(t, expecting_variants({"circle", "square"})));
  }
  static void write(Value& out, const demo::Shape& s) {
    out = Value::object();
    std::visit(
        [&](const auto& x) {
          out["type"] = std::is_same_v<std::decay_t<decltype(x)>, demo::Circle> ? "circle" : "square";
          Value body = to_value(x);
          // Runs after the tag is set, which puts "type" first in the output. A variant field
          // named "type" would overwrite the tag.
          for (auto& [k, v] : body.items()) out[k] = std::move(v);
        },
        s.v);
  }
};

namespace kiv::json {
namespace {

using demo::Color;
using demo::Job;

// Turns success and failure into one string, so a table row can state either outcome.
std::string text_error(std::string_view text) {
  auto r = from_text<Job>(text);
  return r ? "ok" : r.error().text();
}

TEST(Record, ReadErrorsFromTextAreExactAndPlaced) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Columns count from 1. A scalar's error sits on its last character: 1.5 in {"id":1.5} ends at
  // column 9. A container's sits just before its bracket: in {"id": [1]} the bracket is at column
  // 8 and the error at 7. A missing field is placed on the closing brace, and a repeated key just
  // before its colon, hence 12 without the extra space and 13 with it. The null rows show that a
  // defaulted field takes its default when absent, not when null.
  const Case cases[] = {
      {R"({"cwd":"x"})", "missing field `id` at line 1 column 11"},
      {"{\n  \"cwd\": \"x\"\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"id" :2})", "duplicate field `id` at line 1 column 13"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"id":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 9"},
      {R"({"id": [1]})", "invalid type: sequence, expected u32 at line 1 column 7"},
      {R"({"id":1,"ack":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"id":1,"env":null})", "invalid type: null, expected a map at line 1 column 18"},
      {R"({"id":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"id":1,"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 21"},
      {R"({"id":1,"color":{}})", "invalid value: map, expected map with a single key at line 1 column 16"},
      {R"({"id":1,"color":{"red":null,"blue":null}})",
       "invalid value: map, expected map with a single key at line 1 column 16"},
      {R"({"id":1,"color":{"red":1}})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"id":1,"color":5})", "invalid type: integer `5`, expected string or map at line 1 column 17"},
      {"[]", "invalid length 0, expected struct Job with 6 elements at line 1 column 2"},
      {R"([1,null,null,true,"red",{},5])", "trailing characters at line 1 column 28"},
      {R"("x")", "invalid type: string \"x\", expected struct Job at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Job at line 1 column 4"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      // Faults are met in text order: the type error before the repeat, before trailing text.
      {R"({"id":"a","id":2})", "invalid type: string \"a\", expected u32 at line 1 column 9"},
      {R"({"id":1.5} x)", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
      // A repeat deep inside: its replaced value is still read, and its fault still reported.
      {R"({"id":1,"env":{"A":1,"A":"x"}})", "invalid type: integer `1`, expected a string at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.want) << c.text;
}

TEST(Record, AbsentFieldsTakeTheirKindsDefaults) {
  // x matches no field, so neither its contents nor its repeat is an error, and null for cwd reads
  // as none.
  auto j = from_text<Job>(R"({"x":[1,{"y":2}],"x":0,"id":7,"cwd":null})");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, (Job{7, std::nullopt, std::nullopt, true, Color::Red, {}}));

  // The single element fills id; the other five fields may all end the array and take their
  // defaults.
  auto a = from_text<Job>("[7]");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, (Job{7, std::nullopt, std::nullopt, true, Color::Red, {}}));

  // {"green":null} is the object form of an enum value. The repeated A is no error, unlike a
  // repeated record field, because env has free keys and keeps the last value.
  auto g = from_text<Job>(R"({"id":1,"color":{"green":null},"env":{"A":"1","B":"x","A":"2"}})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->color, Color::Green);
  EXPECT_EQ(g->env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x"}}));
}

TEST(Record, HeldValueErrorsHaveNoPosition) {
  auto read = [](std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    // *v is an lvalue, so the overload that copies is chosen.
    auto r = from_value<Job>(*v);
    return r ? std::string("ok") : r.error().text();
  };
  // From text this array gives "trailing characters" at its seventh element; a held value has no
  // place to point at, so the length is named instead.
  EXPECT_EQ(read(R"([1,null,null,true,"red",{},5])"), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read(R"({"id":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read(R"({"ack":false})"), "missing field `id`");
  EXPECT_EQ(read(R"([])"), "invalid length 0, expected struct Job with 6 elements");
  EXPECT_EQ(read(R"({"id":1,"id":2})"), "ok");  // repeats inside a held value keep the last
}

TEST(Record, IntegersAreRangeCheckedNeverTruncated) {
  struct Case {
    std::string_view text;
    std::string_view u16, i32, u64;
  };
  // 65535 and 65536 sit on either side of the u16 limit, and 2147483648 is one above the i32
  // maximum. 18446744073709551616 is 2^64, too large for an integer, so it is held as a double and
  // fails on type rather than range. 1e2 is floating point by its notation, though its value is
  // whole.
  const Case cases[] = {
      {"65535", "ok", "ok", "ok"},
      {"65536", "invalid value: integer `65536`, expected u16", "ok", "ok"},
      {"-1", "invalid value: integer `-1`, expected u16", "ok", "invalid value: integer `-1`, expected u64"},
      {"2147483648", "invalid value: integer `2147483648`, expected u16",
       "invalid value: integer `2147483648`, expected i32", "ok"},
      {"-2147483648", "invalid value: integer `-2147483648`, expected u16", "ok",
       "invalid value: integer `-2147483648`, expected u64"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16",
       "invalid value: integer `18446744073709551615`, expected i32", "ok"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u16",
       "invalid type: floating point `1.8446744073709552e19`, expected i32",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"24.5", "invalid type: floating point `24.5`, expected u16", "invalid type: floating point `24.5`, expected i32",
       "invalid type: floating point `24.5`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u16", "invalid type: floating point `100.0`, expected i32",
       "invalid type: floating point `100.0`, expected u64"},
  };
  auto held = [](auto r) { return r ? std::string("ok") : r.error().text(); };
  for (const auto& c : cases) {
    // One v serves three reads, because passing it by name picks the overload that does not move
    // out of it.
    Value v = *parse(c.text);
    EXPECT_EQ(held(from_value<std::uint16_t>(v)), c.u16) << c.text;
    EXPECT_EQ(held(from_value<std::int32_t>(v)), c.i32) << c.text;
    EXPECT_EQ(held(from_value<std::uint64_t>(v)), c.u64) << c.text;
  }
  // The table shows only that a limit is accepted; these two lines check that the number itself
  // arrives unchanged.
  EXPECT_EQ(*from_value<std::uint64_t>(*parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*from_value<std::int32_t>(*parse("-2147483648")), INT32_MIN);
}

TEST(Record, WritersKeepDeclaredOrderAndKinds) {
  // Covers the ways an unset member is written: cwd is left out, pid becomes null and the empty
  // env is left out.
  Job j{3, std::nullopt, std::nullopt, false, Color::Blue, {}};
  EXPECT_EQ(to_compact(j), R"({"id":3,"pid":null,"ack":false,"color":"blue"})");
  j.cwd = "/tmp";
  j.pid = 42;
  // Keys sort by unsigned byte: B is 0x42, a is 0x61, b is 0x62, and the last key starts with
  // 0xc3, so it comes after the ASCII ones.
  j.env = {{"b", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a", "4"}};
  const std::string want = R"({"id":3,"cwd":"/tmp","pid":42,"ack":false,"color":"blue",)"
                           "\"env\":{\"B\":\"3\",\"a\":\"4\",\"b\":\"1\",\"\xc3\xa9\":\"2\"}}";
  EXPECT_EQ(to_compact(j), want);
  // Holds the tree writer to the same bytes as the direct writer above, so a change to only one of
  // them shows here.
  EXPECT_EQ(dump_compact(to_value(j)), want);
  EXPECT_EQ(to_pretty(j), dump_pretty(to_value(j)));
  EXPECT_EQ(to_pretty(Job{1, {}, {}, true, Color::Red, {}}),
            "{\n  \"id\": 1,\n  \"pid\": null,\n  \"ack\": true,\n  \"color\": \"red\"\n}");
  auto back = from_text<Job>(want);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, j);
}

TEST(Record, TaggedUnionCodec) {
  // The tag comes second in the input and first in the output, so reading must not depend on key
  // order.
  auto c = from_text<demo::Shape>(R"({"radius":2,"type":"circle"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, demo::Shape{demo::Circle{2}});
  EXPECT_EQ(to_compact(*c), R"({"type":"circle","radius":2})");
  EXPECT_EQ(from_text<demo::Shape>(R"({"type":"oval"})").error().text(),
            "unknown variant `oval`, expected `circle` or `square` at line 1 column 14");
  // Raised by Square's reader on the same object, so the place is that object's closing brace,
  // column 17.
  EXPECT_EQ(from_text<demo::Shape>(R"({"type":"square"})").error().text(), "missing field `side` at line 1 column 17");
  EXPECT_EQ(from_value<demo::Shape>(Value::array()).error().text(), "invalid type: sequence, expected struct Shape");
}

TEST(Record, ExpectationTexts) {
  EXPECT_EQ(expecting_variants({"a"}), "`a`");
  EXPECT_EQ(expecting_variants({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expecting_variants({"a", "b", "c"}), "one of `a`, `b`, `c`");
  // A count of 1 takes the singular "element".
  EXPECT_EQ(expecting_length("struct KillReq", 1), "struct KillReq with 1 element");
  EXPECT_EQ(expecting_length("struct Hello", 2), "struct Hello with 2 elements");
  EXPECT_EQ(expecting_struct<Job>(), "struct Job");
}

TEST(Record, OwnedReadsMoveStringsOut) {
  // Built from C++ values, so the 1 is held as a signed integer and takes the number_integer
  // branch of the codec, not the one parsed text uses. At 100 characters the string is longer than
  // common small-string buffers, so its text lives on the heap.
  Value v = Value::array({1, nullptr, nullptr, true, "red", Value::object({{"K", std::string(100, 'x')}})});
  // Do not rely on the contents of v after this call, as strings may have been moved out of it.
  auto j = from_value<Job>(std::move(v));
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->env.at("K"), std::string(100, 'x'));
}

}  // namespace
}  // namespace kiv::json
