#pragma once
// Line framing of attach streams: every record is one compact JSON line ended by a line feed.
//
// Stream data arrives in chunks whose borders have nothing to do with lines, so a receiver keeps
// one LineBuffer per stream and passes every chunk through feed_lines. Invalid lines are skipped
// without a report; only a line too long to ever be one record, or a long one still unfinished
// past its bound, is an error, after which the caller ends the stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/json/held.hpp"
#include "kiv/net/attach/attach_record.hpp"
#include "kiv/platform/io_error.hpp"

namespace kiv::net::ndjson {

// Longest line accepted, its line feed not counted: the local pipe's frame limit, so an attach
// line never holds more than one frame could carry.
inline constexpr std::size_t kMaxLine = 16777216;
static_assert(kMaxLine <= json::kMaxHeldText);

// How long an unfinished line that holds room may take to end, not counting its waits for more
// room: a peer that stalls half way through a long line gives its room back.
inline constexpr std::chrono::milliseconds kLongLineBound{10000};

// A stream's unfinished last line. Once it grows past json::kUngatedText bytes it holds room among
// the process's held texts (json/held.hpp) for its bytes, taken in doublings before they are
// (feed_lines waits for it, so its caller does not read the stream meanwhile), and given back
// when the line ends; from the first grant the line must end within its bound.
class LineBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  // `origin`: whose stream it is, so a peer's lines share that peer's part of the room.
  explicit LineBuffer(std::string origin = {}, std::chrono::milliseconds bound = kLongLineBound)
      : origin_(std::move(origin)), bound_(bound) {}

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  std::size_t room() const { return room_.size(); }
  // When the line must have ended; none while it holds no room.
  std::optional<Clock::time_point> deadline() const {
    return room_.held() ? std::optional(deadline_) : std::nullopt;
  }
  // Drops the unfinished line and gives its room back.
  void clear();

 private:
  friend platform::IoResult<std::vector<AttachRecord>> feed_lines(LineBuffer&, std::span<const std::uint8_t>);
  // Room for `more` bytes past the line's end, then appends them.
  void append(std::span<const std::uint8_t> more);

  std::vector<std::uint8_t> bytes_;
  json::HeldRoom room_;
  std::string origin_;
  std::chrono::milliseconds bound_;
  Clock::time_point deadline_{};
};

// The record's line: "kind" first, then every field in order (a request always carries its
// intent, an exit its code, null when none), and one line feed.
std::string encode_record(const AttachRecord& record);

// One line without its line feed: exactly one JSON object or array with optional whitespace
// around it. None when the line is not a valid record.
std::optional<AttachRecord> parse_line(std::string_view line);

// Appends `chunk` to `buffer` and returns every record it completed, in order; an unfinished
// last line stays in the buffer. A line (finished or not) longer than kMaxLine, or one that
// holds room and is still unfinished past its deadline, is InvalidData; the buffer is emptied
// then and the stream should be ended. May wait for the line's room.
platform::IoResult<std::vector<AttachRecord>> feed_lines(LineBuffer& buffer, std::span<const std::uint8_t> chunk);

}  // namespace kiv::net::ndjson
