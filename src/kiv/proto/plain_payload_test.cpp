#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::proto {
namespace {

// What the usual way makes of a body: the envelope parsed, then its payload read as T when the
// kind is `kind`.
template <class T>
std::optional<T> read_usual(std::string_view body, std::string_view kind) {
  auto env = json::from_text<Envelope>(body);
  if (!env || env->kind != kind) return std::nullopt;
  auto r = json::from_value<T>(env->payload);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Whatever the plain reader takes, the usual way reads to the same record; what it declines
// is left to the usual way, which may accept or refuse it.
TEST(PlainPayload, ReadsOnlyWhatTheUsualWayReadsAlike) {
  struct Case {
    std::string_view body;
    bool plain;  // the plain reader takes it
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":3,"data_b64":"YQ==","op_id":9,"ack":true}})", true},
      {R"( { "payload" : { "ack" : false , "data_b64" : "" , "session_id" : 0 } , "kind" : "input" , "protocol_version" : 1 } )" "\n", true},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":18446744073709551615,"data_b64":"YQ==","op_id":null}})", true},
      // Left to the usual way: outside the subset, or not this kind at all.
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":18446744073709551616,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":4294967296,"kind":"input","payload":{"session_id":1,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":01,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1.0,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1e0,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":-0,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"Y\u0051=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ==","session_id":2}})", false},
      {R"({"protocol_version":1,"kind":"input","kind":"input","payload":{"session_id":1,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ==","extra":1}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ==","ack":null}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ==","ack":truex}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":[1,"YQ=="]})", false},
      {R"({"protocol_version":1,"kind":"input"})", false},
      {R"({"kind":"input","payload":{"session_id":1,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"inputs","payload":{"session_id":1,"data_b64":"YQ=="}})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ=="}}x)", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"YQ=="})", false},
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":"é"}})", false},
      {R"([1,"input",{"session_id":1,"data_b64":"YQ=="}])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto plain = codec::read_plain_payload<InputReq>(c.body, kind::input);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(plain, read_usual<InputReq>(c.body, kind::input));
    }
  }
}

// A long string is read in steps of many bytes: a byte outside the subset anywhere in it, on
// either side of a step's edge, still leaves the body to the usual way, and the string's end is
// found wherever it falls.
TEST(PlainPayload, LongStringsDeclineAnyByteOutsideTheSubset) {
  auto body = [](std::string_view text) {
    return std::string(R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"data_b64":")") +
           std::string(text) + R"("}})";
  };
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 70001}) {
    const std::string text(len, 'Q');
    const auto plain = codec::read_plain_payload<InputReq>(body(text), kind::input);
    ASSERT_TRUE(plain.has_value()) << len;
    EXPECT_EQ(plain->data_b64, text);
  }
  for (const char bad : {'\\', '\x01', '\x1f', '\x7f', '\x80', '\xff'}) {
    for (std::size_t at : {0, 7, 15, 16, 17, 31, 40}) {
      std::string text(48, 'Q');
      text[at] = bad;
      EXPECT_FALSE(codec::read_plain_payload<InputReq>(body(text), kind::input))
          << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

// The frames of a keystroke's way, as our own writers make them, are all read plain.
TEST(PlainPayload, TakesWhatOurWritersMake) {
  auto body = [](std::string_view kind, const auto& record) {
    auto f = codec::encode_record_frame(kind, record);
    EXPECT_TRUE(f);
    return f ? f->body : std::string();
  };
  const InputReq input{7, encode_b64(std::string_view("ls\r")), 12, false};
  EXPECT_EQ(codec::read_plain_payload<InputReq>(body(kind::input, input), kind::input), input);
  const InputReq no_op{7, "", std::nullopt, true};
  EXPECT_EQ(codec::read_plain_payload<InputReq>(body(kind::input, no_op), kind::input), no_op);
  const OutputEvent out{7, 41, encode_b64(std::string_view("a"))};
  EXPECT_EQ(codec::read_plain_payload<OutputEvent>(body(kind::output, out), kind::output), out);
  const AppliedEvent applied{7, 12, true};
  EXPECT_EQ(codec::read_plain_payload<AppliedEvent>(body(kind::applied, applied), kind::applied), applied);
  // An output body is not an "applied".
  EXPECT_FALSE(codec::read_plain_payload<AppliedEvent>(body(kind::output, out), kind::applied));
}

}  // namespace
}  // namespace kiv::proto
