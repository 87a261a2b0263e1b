/*
 * Exercises the frame codec over in-memory streams. It covers the size limit on both sides,
 * truncated and malformed input, and the exact bytes of frames written singly, batched or straight
 * from a record. Choppy, a stream that interrupts and moves one byte at a time, drives the retry
 * loops and returns chosen errors. Most expectations are built by frame_bytes or by the tree-based
 * encoder, so the shorter write paths are held to the same bytes.
 */
#include "kiv/proto/codec.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::proto {
namespace {

using codec::kMaxFrameBody;

// The declared length is independent of the body's real size, which lets a test announce more
// bytes than it supplies.
std::vector<std::uint8_t> frame_bytes(std::uint32_t len, std::string_view body) {
  std::vector<std::uint8_t> v(4 + body.size());
  v[0] = static_cast<std::uint8_t>(len >> 24);
  v[1] = static_cast<std::uint8_t>(len >> 16);
  v[2] = static_cast<std::uint8_t>(len >> 8);
  v[3] = static_cast<std::uint8_t>(len);
  std::copy(body.begin(), body.end(), v.begin() + 4);
  return v;
}
std::vector<std::uint8_t> frame_bytes(std::string_view body) {
  return frame_bytes(static_cast<std::uint32_t>(body.size()), body);
}

// An "output" envelope whose compact body is exactly `body_len` bytes.
Envelope envelope_of_size(std::size_t body_len) {
  // Measures everything but the payload's characters. Each 'x' then adds exactly one byte, as it
  // needs no escape. body_len must be at least this overhead, or the subtraction below wraps
  // around.
  const std::size_t overhead = json::to_compact(Envelope::make("output", std::string())).size();
  return Envelope::make("output", std::string(body_len - overhead, 'x'));
}

TEST(Codec, LimitIsInclusiveOnBothSides) {
  MemoryStream s;
  const Envelope max = envelope_of_size(kMaxFrameBody);
  ASSERT_TRUE(codec::write_frame(s, max));
  EXPECT_EQ(s.data().size(), 4 + kMaxFrameBody);
  // 16777216 is 0x01000000, so only the top header byte is set.
  EXPECT_EQ(std::vector(s.data().begin(), s.data().begin() + 4), (std::vector<std::uint8_t>{1, 0, 0, 0}));

  auto too_big = codec::write_frame(s, envelope_of_size(kMaxFrameBody + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(too_big.error().text(), "frame too large: 16777217 bytes");
  EXPECT_EQ(s.data().size(), 4 + kMaxFrameBody) << "nothing reached the stream";

  // A refused frame must not leave half a header behind, so a small frame is written after it and
  // both good frames are read back in order.
  const Envelope after = Envelope::make("sessions", nullptr);
  ASSERT_TRUE(codec::write_frame(s, after)) << "the stream still carries frames";
  auto got = codec::read_frame(s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, max);
  EXPECT_EQ(codec::read_frame(s).value(), after);
}

TEST(Codec, OversizedLengthRefusedBeforeReadingBody) {
  // The header announces one byte over the limit while the body is short. Reading on would give
  // UnexpectedEof, so InvalidData shows that the length was judged first.
  MemoryStream s(frame_bytes(kMaxFrameBody + 1, "{\"protocol_version\":1,\"kind\":\"x\"}"));
  auto r = codec::read_frame(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().text(), "frame too large: 16777217 bytes");
  EXPECT_EQ(s.position(), 4u) << "no body byte consumed";

  // The largest length a header can hold must be reported as unsigned, not as -1.
  MemoryStream huge(frame_bytes(0xFFFFFFFFu, ""));
  EXPECT_EQ(codec::read_frame(huge).error().text(), "frame too large: 4294967295 bytes");
}

TEST(Codec, EndOfStreamInsideAFrameIsUnexpectedEof) {
  const auto whole = frame_bytes(R"({"protocol_version":1,"kind":"sessions"})");
  // Cuts 0 to 3 end before or inside the header, 4 ends right after it, and the last two end
  // inside the body.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                          std::size_t{5}, whole.size() - 1}) {
    MemoryStream s(std::vector(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto r = codec::read_frame(s);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof) << cut;
  }
}

TEST(Codec, BodiesThatAreNotOneEnvelope) {
  struct Case {
    std::string_view body;
    std::string_view error_prefix;
  };
  // An empty prefix matches any message, so the first case checks only the error kind.
  for (auto [body, prefix] : {
           Case{"", ""},  // the empty body is not an envelope
           Case{R"({"protocol_version":1,"kind":"x"} y)", "trailing characters at line 1 column "},
           Case{R"({"protocol_version":1})", "missing field `kind`"},
           Case{"[1]", "invalid length 1, expected struct Envelope with 3 elements"},
       }) {
    MemoryStream s(frame_bytes(body));
    auto r = codec::read_frame(s);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << body;
    EXPECT_TRUE(r.error().text().starts_with(prefix)) << body << " -> " << r.error().text();
  }
  // JSON whitespace around the envelope is accepted as long as it is counted in the frame's
  // length.
  MemoryStream spaced(frame_bytes(" \n{\"protocol_version\":1,\"kind\":\"x\"}\t "));
  auto ok = codec::read_frame(spaced);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->kind, "x");
}

TEST(Codec, BackToBackFramesAndTheHelloBody) {
  MemoryStream s;
  const Envelope hello = Envelope::make("hello", json::to_value(Hello::make(Role::Brain)));
  // "a" comes after "session_id" although it sorts before it, so the byte comparison below also
  // checks that insertion order survives.
  const Envelope req = Envelope::make("subscribe", json::Value{{"session_id", 3}, {"a", 1}});
  ASSERT_TRUE(codec::write_frame(s, hello));
  ASSERT_TRUE(codec::write_frame(s, req));
  // The same bytes in a single send.
  struct Counted final : ByteWriter {
    // Only write is overridden. The default write2 forwards to it, so each transfer is counted
    // whichever call the codec uses.
    MemoryStream inner;
    int sends = 0;
    IoResult<std::size_t> write(std::span<const std::uint8_t> b) override {
      ++sends;
      return inner.write(b);
    }
  } together;
  const Envelope both[] = {hello, req};
  ASSERT_TRUE(codec::write_frames(together, both));
  EXPECT_EQ(together.sends, 1);
  EXPECT_EQ(together.inner.data(), s.data());

  // Spelled out by hand so that the expected bytes do not depend on the serializer under test.
  const std::string body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  auto expected = frame_bytes(body);
  auto second = frame_bytes(R"({"protocol_version":1,"kind":"subscribe","payload":{"session_id":3,"a":1}})");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(s.data(), expected);

  EXPECT_EQ(codec::read_frame(s).value(), hello);
  EXPECT_EQ(codec::read_frame(s).value(), req);
  EXPECT_EQ(s.remaining(), 0u);
  // The end of a stream between frames gives the same error kind as a cut inside one, so a caller
  // cannot tell them apart by kind.
  EXPECT_EQ(codec::read_frame(s).error().kind, IoErrorKind::UnexpectedEof) << "clean end between frames";
}

// A stream that is interrupted before every transfer and then moves one byte at a time.
struct Choppy final : ByteReader, ByteWriter {
  MemoryStream inner;
  // Shared by reads and writes. It is flipped before it is tested, so the first transfer is
  // interrupted and the second goes through.
  bool interrupt = true;
  std::deque<IoError> fail;  // errors to return before anything else
  bool accept_nothing = false;

  // Queued errors come first, then the refusal to accept, then the alternation of interruption and
  // one-byte transfer. The order lets a test's chosen error arrive on the very next call.
  template <class Span, class F>
  IoResult<std::size_t> step(Span buf, F f) {
    if (!fail.empty()) {
      auto e = fail.front();
      fail.pop_front();
      return std::unexpected(e);
    }
    if (accept_nothing) return 0;
    interrupt = !interrupt;
    if (!interrupt) return std::unexpected(IoError{IoErrorKind::Interrupted, ""});
    // The minimum keeps an empty buffer valid, since first(1) on an empty span is undefined.
    return f(buf.first(std::min<std::size_t>(1, buf.size())));
  }
  IoResult<std::size_t> read(std::span<std::uint8_t> b) override {
    return step(b, [&](auto s) { return inner.read(s); });
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> b) override {
    return step(b, [&](auto s) { return inner.write(s); });
  }
};

// A frame written straight from a record carries the bytes of the envelope built around its tree.
TEST(Codec, RecordFramesMatchTheEnvelopeOfTheirTree) {
  // A failed ASSERT in this lambda leaves only the lambda, so the remaining records are still
  // compared.
  auto same = [](std::string_view kind, const auto& record) {
    auto direct = codec::encode_record_frame(kind, record);
    auto via_tree = codec::encode_frame(Envelope::make(kind, json::to_value(record)));
    ASSERT_TRUE(direct && via_tree);
    EXPECT_EQ(direct->body, via_tree->body);
    EXPECT_EQ(direct->header, via_tree->header);
  };
  same(kind::input, InputReq{7, "YQ==", 42, true});
  same(kind::input, InputReq{7, std::string(300, 'A'), std::nullopt, false});
  same(kind::applied, AppliedEvent{1, 5, false});
  // A quote, a newline and a non-ASCII letter check that both paths escape text alike.
  same(kind::displaced, DisplacedEvent{3, "by \"x\"\n\u00e9"});
  same(kind::net_stream_send, NetStreamSendReq{4, "eA==", 9, false});
  same(kind::net_stream_send, NetStreamSendReq{4, "", std::nullopt, true});
  // A send without an op id leaves the key out rather than writing null.
  auto bare = codec::encode_record_frame(kind::net_stream_send, NetStreamSendReq{4, "eA==", std::nullopt, false});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":4,"data_b64":"eA==","finish":false}})");
}

// A stream send written from its raw bytes is the frame of its record, whatever the scratch held.
TEST(Codec, StreamSendFrameIsItsRecordsFrame) {
  struct Case {
    std::uint64_t stream;
    std::vector<std::uint8_t> data;
    std::optional<std::uint64_t> op_id;
    bool finish;
  };
  // The cases cover op_id present and absent, both values of finish, empty data, the largest
  // 64-bit numbers, and raw bytes that JSON would have to escape if they were not encoded.
  const Case cases[] = {
      {4, {'x'}, 9, false},
      {4, {}, std::nullopt, true},
      {18446744073709551615ull, {0, 0xff, '"', '\\', '\n'}, 18446744073709551615ull, true},
      {2, std::vector<std::uint8_t>(70001, 'q'), std::nullopt, false},
  };
  // Longer than the largest frame here: 70001 bytes encode to 93336 characters plus a short
  // envelope. Stale '#' bytes would therefore show in any case that failed to clear them.
  std::string scratch(100000, '#');
  for (const Case& c : cases) {
    auto want = codec::encode_record_frame(kind::net_stream_send,
                                           NetStreamSendReq{c.stream, encode_b64(c.data), c.op_id, c.finish});
    ASSERT_TRUE(want);
    // A fresh stream for each case, while the scratch carries over from one case to the next.
    MemoryStream out;
    ASSERT_TRUE(codec::write_stream_send_frame(out, scratch, c.stream, c.data, c.op_id, c.finish));
    std::vector<std::uint8_t> expected(want->header.begin(), want->header.end());
    expected.insert(expected.end(), want->body.begin(), want->body.end());
    EXPECT_EQ(out.data(), expected) << want->body.substr(0, 120);
  }
}

TEST(Codec, InterruptionsRetriedPartialTransfersCompleted) {
  Choppy c;
  const Envelope env = Envelope::make("input", json::Value{{"data_b64", "aGk="}});
  // Each byte costs two calls, one interrupted and one that moves it, so the header and body are
  // split at every possible point.
  ASSERT_TRUE(codec::write_frame(c, env));
  auto got = codec::read_frame(c);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, env);
}

TEST(Codec, StreamErrorsPassThroughAndZeroWriteIsWriteZero) {
  Choppy c;
  // The stream reports success with a count of 0, which the codec must turn into an error instead
  // of trying again.
  c.accept_nothing = true;
  auto w = codec::write_frame(c, Envelope::make("x", nullptr));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::WriteZero);

  Choppy e;
  // The write takes the first error and the read the second. This works only because neither
  // retries an error other than Interrupted; a retry would use up the queue early.
  e.fail.push_back(IoError{IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"});
  e.fail.push_back(IoError{IoErrorKind::ConnectionReset, "reset"});
  auto w2 = codec::write_frame(e, Envelope::make("x", nullptr));
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().text(), "Broken pipe (os error 32)");
  auto r = codec::read_frame(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionReset);
}

}  // namespace
}  // namespace kiv::proto
