#pragma once
// Line framing of attach streams: every record is one compact JSON line ended by a line feed.
//
// Stream data arrives in chunks whose borders have nothing to do with lines, so a receiver keeps
// one LineBuffer per stream and passes every chunk through feed_lines. Invalid lines are skipped
// without a report; only a line too long to ever be one record is an error, after which the
// caller ends the stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/attach/attach_record.hpp"
#include "kiv/platform/io_error.hpp"

namespace kiv::net::ndjson {

using LineBuffer = std::vector<std::uint8_t>;

// Longest line accepted, its line feed not counted: the local pipe's frame limit, so an attach
// line never holds more than one frame could carry.
inline constexpr std::size_t kMaxLine = 16777216;

// The record's line: "kind" first, then every field in order (a request always carries its
// intent, an exit its code, null when none), and one line feed.
std::string encode_record(const AttachRecord& record);

// One line without its line feed: exactly one JSON object or array with optional whitespace
// around it. None when the line is not a valid record.
std::optional<AttachRecord> parse_line(std::string_view line);

// Appends `chunk` to `buffer` and returns every record it completed, in order; an unfinished
// last line stays in the buffer. A line (finished or not) longer than kMaxLine is InvalidData;
// the buffer is emptied then and the stream should be ended.
platform::IoResult<std::vector<AttachRecord>> feed_lines(LineBuffer& buffer, std::span<const std::uint8_t> chunk);

}  // namespace kiv::net::ndjson
