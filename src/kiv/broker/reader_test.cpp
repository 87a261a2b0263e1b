/*
 * Checks the cursor-request matcher and the loop built on it without a console or a reader thread.
 * The table feeds sequences of chunks to dsr_request_count and compares the count of each call and
 * the state left at the end. The loop tests put a scripted read in place of the console and record
 * what the reply and chunk callbacks receive, so the order of events can be compared as one list.
 */
#include "kiv/broker/reader.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/platform/bytes_test.hpp"

namespace kiv::broker {
namespace {

using kiv::platform::testing::bytes;

TEST(CursorRequest, MatcherTable) {
  struct Case {
    const char* label;
    std::vector<std::string> chunks;
    std::vector<std::size_t> counts;  // per chunk
    // Bytes of the request matched when the last chunk ends: 3 after "x ESC [ 6", where just the n
    // is missing, and 0 once a request completes.
    DsrMatchState end_state;
  };
  const Case cases[] = {
      {"whole request", {"\x1b[6n"}, {1}, 0},
      {"split before n", {"ab\x1b[6", "n cd"}, {0, 1}, 0},
      {"one byte per chunk", {"\x1b", "[", "6", "n"}, {0, 0, 0, 1}, 0},
      {"second escape restarts", {"\x1b\x1b[6n"}, {1}, 0},
      {"two in one chunk", {"\x1b[6n\x1b[6n"}, {2}, 0},
      {"repeated across chunks", {"\x1b[6n x \x1b[", "6n\x1b[6nz"}, {1, 2}, 0},
      {"false start clears", {"\x1b[6x"}, {0}, 0},
      {"false start, then a request", {"\x1b[\x1b[6n", "\x1b[6\x1b[6n"}, {1, 1}, 0},
      {"lone escape is kept", {"\x1b"}, {0}, 1},
      {"partial match carried", {"x\x1b[6"}, {0}, 3},
      {"other report not counted", {"\x1b[5n\x1b[1;1R"}, {0}, 0},
      {"no escape", {"plain text 6n"}, {0}, 0},
  };
  for (const auto& c : cases) {
    // Lives across the case's chunks: after "ab ESC [ 6" it is 3, so the n that opens the next
    // chunk completes the request.
    DsrMatchState state = 0;
    std::vector<std::size_t> got;
    for (const auto& chunk : c.chunks) got.push_back(dsr_request_count(state, bytes(chunk)));
    EXPECT_EQ(got, c.counts) << c.label;
    EXPECT_EQ(state, c.end_state) << c.label;
  }
}

// The loop over a scripted source: replies come after the read that
// completes a request and before that chunk is handed on.
TEST(CursorRequest, LoopRepliesBeforeHandingTheChunkOn) {
  // The first request is split, so its reply comes before "n b", not before the chunk that began
  // it. The third entry holds two requests and gets one reply call with 2.
  std::deque<std::string> script{"a\x1b[6", "n b", "\x1b[6n\x1b[6n", std::string(kPtyReadChunk, 'x'), "tail"};
  std::vector<std::string> events;
  std::size_t offered = 0;
  auto read = [&](std::span<std::uint8_t> buf) -> platform::IoResult<std::size_t> {
    offered = buf.size();
    if (script.empty()) return 0;
    std::string next = std::move(script.front());
    script.pop_front();
    // Nothing bounds this copy, so a script entry may hold at most kPtyReadChunk bytes; the run of
    // x fills the buffer exactly.
    std::copy(next.begin(), next.end(), buf.begin());
    return next.size();
  };
  pty_reader_loop(read, [&](std::size_t n) { events.push_back("reply " + std::to_string(n)); },
                  [&](std::span<const std::uint8_t> chunk) {
                    events.push_back(chunk.size() > 100 ? "big " + std::to_string(chunk.size())
                                                        : std::string(chunk.begin(), chunk.end()));
                  });
  EXPECT_EQ(offered, kPtyReadChunk);
  const std::vector<std::string> want{"a\x1b[6", "reply 1", "n b", "reply 2", "\x1b[6n\x1b[6n", "big 8192", "tail"};
  EXPECT_EQ(events, want);
}

TEST(CursorRequest, LoopEndsSilentlyOnReadError) {
  int reads = 0;
  int chunks = 0;
  auto read = [&](std::span<std::uint8_t>) -> platform::IoResult<std::size_t> {
    ++reads;
    return std::unexpected(platform::IoError{platform::IoErrorKind::Other, "boom"});
  };
  pty_reader_loop(read, [](std::size_t) { FAIL(); }, [&](std::span<const std::uint8_t>) { ++chunks; });
  // A single read shows that the loop returns on the error instead of trying again.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace kiv::broker
