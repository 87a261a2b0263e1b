// The viewport helpers every attach scenario stands on: the operator's read loop over a brain
// whose broker the test plays, and the byte counting the scenarios judge their logs by.
#include "fixture.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "kiv/net/attach/attach_record.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/codec.hpp"

namespace kiv::scenarios {
namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each row checks the number of matches, then the bytes up to the end of the first one. Where the
// prefix is empty, prefix_through_needle has to fail, so an empty needle counts as not found, just
// like a missing one.
TEST(Fixture, CountAndPrefixThroughNeedle) {
  struct Case {
    std::string_view log, needle;
    std::size_t count;
    std::string_view prefix;  // empty: the needle is missing
  };
  const Case cases[] = {
      {"aaaa", "aa", 2, "aa"},                    // non-overlapping
      {"aaa", "aa", 1, "aa"},
      {"abc", "", 0, ""},                          // an empty needle counts nothing
      {"ab", "abc", 0, ""},                        // longer than the log
      {"xMARKyyMARK", "MARK", 2, "xMARK"},         // the prefix ends at the first occurrence
      {"MAR", "MARK", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.log) + " / " + std::string(c.needle));
    EXPECT_EQ(count(bytes(c.log), c.needle), c.count);
    if (c.prefix.empty()) {
      try {
        (void)prefix_through_needle(bytes(c.log), c.needle);
        ADD_FAILURE() << "no failure";
      } catch (const Failure& f) {
        // Both sides are C strings, so EXPECT_EQ would compare pointers instead of the texts.
        EXPECT_STREQ(f.what(), "the stop rule guarantees the needle rendered");
      }
    } else {
      EXPECT_EQ(text(prefix_through_needle(bytes(c.log), c.needle)), c.prefix);
    }
  }
}

// One event the test's broker sends to the operator.
struct Ev {
  // Out and OtherStream use seq and data as the record's number and text, and Error uses data as
  // its message. Other and Eof ignore both fields.
  enum Kind { Out, Other, OtherStream, Eof, Error } kind;
  std::uint64_t seq = 0;
  std::string data;
};

constexpr std::uint64_t kStream = 7;

TEST(Fixture, RenderUntilMarker) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::string viewport;  // on success
    std::string failure;   // empty: renders
  };
  // The rows fix how record numbers are handled: after record 0 the next one due is 1, so a second
  // 0 is dropped and a 2 fails with left 2, right 1. The whole record that completes the marker is
  // kept, which is why the first row expects the trailing "!".
  const std::vector<Case> cases = {
      {"marker split over two records", {{Ev::Out, 0, "MAR"}, {Ev::Out, 1, "KER!"}}, "MARKER!", ""},
      {"a replayed record is dropped",
       {{Ev::Out, 0, "ab"}, {Ev::Out, 0, "ab"}, {Ev::Out, 1, "MARKER"}},
       "abMARKER",
       ""},
      {"other records and streams are ignored",
       {{Ev::Other, 0, ""}, {Ev::OtherStream, 0, "MARKER"}, {Ev::Out, 0, "MARKER"}},
       "MARKER",
       ""},
      {"a forward gap fails at once", {{Ev::Out, 0, "a"}, {Ev::Out, 2, "MARKER"}}, "",
       "no forward gap in the viewport: left: 2, right: 1"},
      {"the stream ends first", {{Ev::Out, 0, "MARK"}, {Ev::Eof, 0, ""}}, "", "stream ended before the marker rendered"},
      {"an error event", {{Ev::Error, 0, "boom"}}, "", "operator broker error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Brain op = Brain::over_direct(proto::transport::Connection(platform::LocalStream(platform::Fd(fds[0]))), 1);
    proto::transport::Connection peer{platform::LocalStream(platform::Fd(fds[1]))};
    // These numbers count frames, not records, and an output record travels in two frames. In the
    // replay row the records are numbered 0, 0, 1 while their frames run from 0 to 5, so only the
    // record number shows the repeat.
    std::map<std::uint64_t, std::uint64_t> frame_seq;  // per stream, as the broker numbers them
    auto data_frame = [&](std::uint64_t stream, const std::string& line) {
      auto env = proto::msg::net_stream_data_event(stream, frame_seq[stream]++, bytes_of(line));
      ASSERT_TRUE(proto::codec::write_frame(peer, env).has_value());
    };
    // All of a row's frames are written before the operator starts to read on this same thread, so
    // they have to fit in the socket's buffer; a row with very large data could block here.
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Ev::Out:
        case Ev::OtherStream: {
          const auto line = net::ndjson::encode_record(
              net::AttachRecord{net::AttachRecord::Output{e.seq, proto::encode_b64(bytes_of(e.data))}});
          // Split inside the line: the line buffer must join the halves.
          const auto stream = e.kind == Ev::Out ? kStream : kStream + 1;
          data_frame(stream, line.substr(0, line.size() / 2));
          data_frame(stream, line.substr(line.size() / 2));
          break;
        }
        case Ev::Other:
          data_frame(kStream, net::ndjson::encode_record(net::AttachRecord{net::AttachRecord::Exit{0}}));
          break;
        case Ev::Eof:
          ASSERT_TRUE(proto::codec::write_frame(peer, proto::msg::net_stream_eof_event(kStream, 0)).has_value());
          break;
        case Ev::Error:
          ASSERT_TRUE(proto::codec::write_frame(peer, proto::msg::error_event(e.data)).has_value());
          break;
      }
    }
    // The caller holds the read state between calls, so each row needs fresh values; with expected
    // at 0, the first output record due is number 0.
    net::ndjson::LineBuffer line_buffer;
    std::uint64_t expected = 0;
    Bytes viewport;
    try {
      render_until_marker(op, kStream, line_buffer, expected, viewport, "MARKER");
      EXPECT_EQ(c.failure, "");
      EXPECT_EQ(text(viewport), c.viewport);
    } catch (const Failure& f) {
      // A row that should render but throws arrives here with an empty c.failure, so the mismatch
      // shows the message.
      EXPECT_EQ(f.what(), c.failure);
    }
  }
}

}  // namespace
}  // namespace kiv::scenarios
