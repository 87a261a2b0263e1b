/*
 * Pins the wire form of the message builders. One test compares each listed envelope with literal
 * JSON text, which fixes key order and the difference between a missing key and null. The other
 * checks the hand-built byte payloads against their records' general conversion, then compares the
 * frame built in place with the one the codec makes from the envelope.
 */
#include "kiv/proto/builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/proto/b64.hpp"

namespace kiv::proto {
namespace {

using json::Value;

// The span borrows the text's memory, so the text must outlive it; the string literals used here
// do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Builders, KindAndPayloadOfEveryBuilder) {
  Value addr = *json::parse(R"({"id":"ab","addrs":[]})");
  struct Case {
    Envelope env;
    std::string_view kind;
    const char* payload;
  };
  const Case cases[] = {
      {msg::size_event(1, 24, 80), "size", R"({"session_id":1,"rows":24,"cols":80})"},
      {msg::output_event(1, 2, bytes_of("hi")), "output", R"({"session_id":1,"seq":2,"data_b64":"aGk="})"},
      {msg::output_event(1, 0, {}), "output", R"({"session_id":1,"seq":0,"data_b64":""})"},
      {msg::applied_event(1, 5, false), "applied", R"({"session_id":1,"op_id":5,"applied_now":false})"},
      {msg::viewer_evicted_event(1), "viewer_evicted", R"({"session_id":1})"},
      {msg::displaced_event(1, ""), "displaced", R"({"session_id":1,"by":""})"},
      {msg::net_dialed_event(3, "ab", {}, true, Value()),
       "net-dialed",
       R"({"conn_id":3,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {msg::net_dialed_event(3, "ab", 7, false, addr),
       "net-dialed",
       R"({"conn_id":3,"remote_id_hex":"ab","op_id":7,"applied_now":false,"remote_addr":{"id":"ab","addrs":[]}})"},
      {msg::subscribed_reply(3, SubscribeOutcome::busy_controlled("viewer cap reached")),
       "subscribed",
       R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})"},
      {msg::subscribed_reply(3, SubscribeOutcome::took_control()),
       "subscribed",
       R"({"session_id":3,"role":"took_control"})"},
      {msg::net_stream_eof_event(2, 5000), "net-stream-eof", R"({"stream_id":2,"next_seq":5000})"},
      {msg::net_stream_data_event(2, 9, bytes_of("x")),
       "net-stream-data",
       R"({"stream_id":2,"seq":9,"data_b64":"eA=="})"},
      {msg::endpoint_injected_event("ep", true), "endpoint-injected", R"({"endpoint":"ep","delivered":true})"},
      {msg::net_presence_event({0, "connected", 1, "ab"}),
       "net-presence-event",
       R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})"},
      {msg::exit_event(4, {}), "exit", R"({"session_id":4,"code":null})"},
      {msg::exit_event(4, -1), "exit", R"({"session_id":4,"code":-1})"},
      {msg::error_event("no such session 9"), "error", R"({"message":"no such session 9"})"},
  };
  // Comparing dumped text rather than trees makes a changed key order fail too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.env.protocol_version, 1u) << c.kind;
    EXPECT_EQ(c.env.kind, c.kind);
    EXPECT_EQ(json::dump_compact(c.env.payload), c.payload) << c.kind;
  }
}

// The byte builders assemble their payload by hand; it must equal the record's general form
// and read back to the same bytes.
TEST(Builders, BytePayloadsMatchTheirRecords) {
  // 8192 is 3 * 2730 + 2, so the base64 text ends in a padded group.
  std::vector<std::uint8_t> chunk(8192);
  // 131 is odd, so each run of 256 indexes yields all 256 byte values: 7, 138, 13 and so on.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);

  Envelope out = msg::output_event(7, 41, chunk);
  EXPECT_EQ(out.payload, json::to_value(OutputEvent{7, 41, encode_b64(chunk)}));
  auto ev = json::from_value<OutputEvent>(out.payload);
  ASSERT_TRUE(ev.has_value());
  // The round trip catches an encoding fault that the comparison above would miss, since both of
  // its sides use the same encoder.
  EXPECT_EQ(decode_b64(ev->data_b64), chunk);

  Envelope data = msg::net_stream_data_event(2, 3, chunk);
  EXPECT_EQ(data.payload, json::to_value(NetStreamData{2, 3, encode_b64(chunk)}));

  // The frame built in place is the envelope's frame, whatever the buffer held before.
  codec::EncodedFrame frame;
  // The filler is longer than any frame built below (8192 bytes encode to 10924 characters), so a
  // missed clear would leave '#' in the body.
  frame.body.assign(100000, '#');
  // One frame object serves all three sizes in turn, which also covers reuse after a shorter body.
  const std::vector<std::uint8_t> bytes[] = {{}, {'x'}, chunk};
  for (const auto& b : bytes) {
    // The stream id is the largest 64-bit value, so a signed or floating-point conversion on
    // either path would show.
    ASSERT_TRUE(msg::net_stream_data_frame(frame, 18446744073709551615ull, 3, b));
    auto want = codec::encode_frame(msg::net_stream_data_event(18446744073709551615ull, 3, b));
    ASSERT_TRUE(want);
    EXPECT_EQ(frame.body, want->body);
    EXPECT_EQ(frame.header, want->header);
  }
}

}  // namespace
}  // namespace kiv::proto
