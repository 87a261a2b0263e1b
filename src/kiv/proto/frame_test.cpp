/*
 * Pins the exact JSON bytes and the exact error texts of the envelope, the hello and the attach
 * intent, so a change in wording or key order fails here. Records are read in two ways: from_text
 * takes a body as text and its faults carry a line and column, while from_value decodes an already
 * parsed value and its faults carry no position. Small helpers fold each result into one string,
 * the error text on failure, so accepted and refused inputs are compared alike. The tests share no
 * state and can run in any order.
 */
#include "kiv/proto/frame.hpp"

#include <gtest/gtest.h>

#include "kiv/proto/attach_intent.hpp"

namespace kiv::proto {
namespace {

std::string env_error(std::string_view body) {
  auto r = json::from_text<Envelope>(body);
  return r ? "ok" : r.error().text();
}

TEST(Envelope, ClientHelloBodyIsExact) {
  auto env = Envelope::make("hello", json::to_value(Hello::make(Role::Brain)));
  const std::string want = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  EXPECT_EQ(json::to_compact(env), want);
  // Writing the record straight to text and going through a JSON value first are separate calls
  // that must agree byte for byte.
  EXPECT_EQ(json::dump_compact(json::to_value(env)), want);
  // A null payload is still written as a key, not left out.
  EXPECT_EQ(json::to_compact(Envelope::make("sessions", nullptr)), R"({"protocol_version":1,"kind":"sessions","payload":null})");
}

TEST(Envelope, ReadsBothForms) {
  auto a = json::from_text<Envelope>(R"({"protocol_version":1,"kind":"sessions"})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, Envelope::make("sessions", nullptr));

  // The array form goes by position. The payload comes last and has a default, so two elements are
  // enough; `[1]` is refused in ReadFaults because `kind` has none.
  auto b = json::from_text<Envelope>(R"([1,"sessions"])");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, Envelope::make("sessions", nullptr));

  // Key order does not matter, the unknown nested `extra` is skipped, and version 9 is read as
  // plain data: refusing a version is left to check_hello.
  auto c = json::from_text<Envelope>(R"({"kind":"spawn","protocol_version":9,"extra":[1,[2,{"x":null}]]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->kind, "spawn");
  EXPECT_EQ(c->protocol_version, 9u);
  EXPECT_TRUE(c->payload.is_null());

  auto d = json::from_text<Envelope>(R"([0,"x",{"a":1}])");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->protocol_version, 0u);
  EXPECT_EQ(json::dump_compact(d->payload), R"({"a":1})");
}

TEST(Envelope, ReadFaults) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Columns count from 1 and mark where the reader stood when it saw the fault: the closing quote
  // of the second `kind` (39), the closing brace for a missing key (37), the last digit of a bad
  // number (22). 4294967296 is one above the largest u32, so it is a bad value, while 1.5 is a bad
  // type.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 39"},
      {R"({"protocol_version":1,"payload":null})", "missing field `kind` at line 1 column 37"},
      {R"({"kind":"a"})", "missing field `protocol_version` at line 1 column 12"},
      {R"({"protocol_version":-1,"kind":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"protocol_version":1.5,"kind":"a"})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"protocol_version":4294967296,"kind":"a"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"protocol_version":1,"kind":5})", "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {R"([1,"x",null,5])", "trailing characters at line 1 column 13"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Envelope at line 1 column 7"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {R"({"protocol_version":1,"kind":"a"} {})", "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_error(c.body), c.want) << c.body;
}

TEST(Envelope, PayloadKeepsKeyOrderThroughReadAndWrite) {
  // The keys z, seq, a are not in alphabetical order, so a payload type that sorted its keys would
  // fail the comparison below.
  const std::string body = R"({"protocol_version":1,"kind":"output","payload":{"z":1,"seq":2,"a":{"y":[],"b":"x"}}})";
  auto env = json::from_text<Envelope>(body);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(json::to_compact(*env), body);
  // Inside the payload a repeated key is data, not a record fault: the last value wins.
  auto dup = json::from_text<Envelope>(R"({"protocol_version":1,"kind":"k","payload":{"a":1,"a":2}})");
  ASSERT_TRUE(dup) << dup.error().text();
  EXPECT_EQ(json::dump_compact(dup->payload), R"({"a":2})");
}

TEST(Envelope, PayloadDepthLimit) {
  // Builds a payload of `levels` nested empty arrays. The text before the first bracket is 43
  // characters long, so bracket number 127 sits at column 43 + 127 = 170, the position in the
  // refused case.
  auto body = [](int levels) {
    return R"({"protocol_version":1,"kind":"k","payload":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  EXPECT_EQ(env_error(body(126)), "ok");  // 127 levels with the envelope itself
  EXPECT_EQ(env_error(body(127)), "recursion limit exceeded at line 1 column 170");
}

TEST(Hello, Reading) {
  // Parses first and decodes second, so the texts below come from the value reader and end without
  // a line and column.
  auto read = [](std::string_view payload) {
    auto v = json::parse(payload);
    EXPECT_TRUE(v) << payload;
    auto r = json::from_value<Hello>(*v);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(read(R"({"role":"broker","protocol_version":1,"x":{}})"), "ok");
  EXPECT_EQ(read(R"([1,"brain"])"), "ok");
  // An enum may also be given as an object whose single key is the variant name; the empty object
  // further down is refused for lacking that key.
  EXPECT_EQ(read(R"({"protocol_version":1,"role":{"brain":null}})"), "ok");
  EXPECT_EQ(read(R"({"protocol_version":1,"role":"Brain"})"), "unknown variant `Brain`, expected `broker` or `brain`");
  EXPECT_EQ(read(R"({"protocol_version":1})"), "missing field `role`");
  EXPECT_EQ(read(R"([1])"), "invalid length 1, expected struct Hello with 2 elements");
  // One element too many is a length fault here, whereas the text reader reports trailing
  // characters for the same mistake in ReadFaults.
  EXPECT_EQ(read(R"([1,"brain",3])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read(R"("hi")"), "invalid type: string \"hi\", expected struct Hello");
  EXPECT_EQ(read(R"({"protocol_version":1,"role":null})"), "invalid type: null, expected string or map");
  EXPECT_EQ(read(R"({"protocol_version":1,"role":{}})"), "invalid value: map, expected map with a single key");
  auto h = json::from_value<Hello>(*json::parse(R"({"protocol_version":1,"role":"broker"})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, Hello::make(Role::Broker));
}

TEST(Hello, Check) {
  // This hello is wrong in both version and role; getting the version error shows that the version
  // is tested first.
  auto bad_version = check_hello(Hello{0, Role::Broker}, Role::Brain);
  ASSERT_FALSE(bad_version);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(bad_version.error(), (HandshakeError{HandshakeError::IncompatibleVersion{0, 1}}));
  EXPECT_EQ(bad_version.error().text(), "peer protocol version 0 below minimum supported 1");

  EXPECT_TRUE(check_hello(Hello{7, Role::Brain}, Role::Brain));

  // Hello::make stamps the current version, so only the role can fail. The expected role comes
  // first in the error and the peer's role second; swapping them would reverse the message.
  auto bad_role = check_hello(Hello::make(Role::Broker), Role::Brain);
  ASSERT_FALSE(bad_role);
  EXPECT_EQ(bad_role.error(), (HandshakeError{HandshakeError::UnexpectedRole{Role::Brain, Role::Broker}}));
  EXPECT_EQ(bad_role.error().text(), "expected peer role Brain, got Broker");
}

TEST(AttachIntent, Texts) {
  // An accepted value comes back as its wire text, which shows which intent was chosen as well as
  // that the read succeeded.
  auto read = [](json::Value v) {
    auto r = json::from_value<AttachIntent>(v);
    return r ? std::string(attach_intent_text(*r)) : r.error().text();
  };
  EXPECT_EQ(read("viewer"), "viewer");
  EXPECT_EQ(read("take"), "take");
  EXPECT_EQ(read(json::Value::object({{"control", nullptr}})), "control");
  // Variant names are case-sensitive. With three choices the text says "expected one of", where
  // the two roles above are joined by "or".
  EXPECT_EQ(read("Take"), "unknown variant `Take`, expected one of `viewer`, `control`, `take`");
  EXPECT_EQ(read(json::Value::object()), "invalid value: map, expected map with a single key");
  // Two valid names are refused with the same text as an empty object: exactly one key is
  // required.
  EXPECT_EQ(read(json::Value::object({{"viewer", nullptr}, {"take", nullptr}})),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(nullptr), "invalid type: null, expected string or map");
  EXPECT_EQ(read(1), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(attach_intent_default(), AttachIntent::Control);
  EXPECT_EQ(json::dump_compact(json::to_value(AttachIntent::Take)), R"("take")");
  // The two role texts differ only in the capital letter, so mixing them up would break the wire
  // form or the handshake messages.
  EXPECT_EQ(role_wire_text(Role::Brain), "brain");
  EXPECT_EQ(role_debug_name(Role::Broker), "Broker");
}

}  // namespace
}  // namespace kiv::proto
