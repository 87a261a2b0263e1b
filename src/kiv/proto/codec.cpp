/*
 * Moves envelopes between JSON text and length-prefixed frames on a byte stream. Reading takes the
 * 4-byte header, checks the length, then reads and parses exactly that many bytes. Writing
 * serializes and checks the size first, then passes the bytes to write_all2 and flushes, so a
 * refused frame leaves the stream untouched. read_exact and write_all2 absorb short transfers and
 * interruptions for the functions above them. An in-memory stream implements both interfaces.
 */
#include "kiv/proto/codec.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "kiv/json/held.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"

namespace kiv::proto {

IoResult<std::size_t> MemoryStream::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), remaining());
  // Returning early also keeps memcpy away from the null pointers that an empty vector or span may
  // hold.
  if (n == 0) return 0;
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<std::size_t> MemoryStream::write(std::span<const std::uint8_t> buf) {
  // Appending leaves pos_ alone, so unread bytes stay next in line. `buf` must not view data_
  // itself, since insert may move the storage.
  data_.insert(data_.end(), buf.begin(), buf.end());
  return buf.size();
}

namespace codec {
namespace {

// Fills `buf` completely; end of stream first is UnexpectedEof.
IoResult<void> read_exact(ByteReader& in, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = in.read(buf);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // The buffer is not empty here, so a count of 0 can only mean end of stream.
    if (*n == 0) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    buf = buf.subspan(*n);
  }
  return {};
}

IoError write_zero() { return IoError{IoErrorKind::WriteZero, "failed to write whole buffer"}; }

// Writes all of `a` then all of `b`, gathering both into one call while both remain.
IoResult<void> write_all2(ByteWriter& out, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  while (!a.empty() || !b.empty()) {
    auto n = a.empty() ? out.write(b) : out.write2(a, b);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // Without this check a stream that accepts nothing would keep the loop running forever.
    if (*n == 0) return std::unexpected(write_zero());
    std::size_t k = *n;
    // The count covers both spans, so it is charged to `a` first. With 4 and 10 bytes left and 7
    // accepted, `a` is used up and `b` keeps its last 7.
    const std::size_t from_a = std::min(k, a.size());
    a = a.subspan(from_a);
    k -= from_a;
    b = b.subspan(std::min(k, b.size()));
  }
  return {};
}

}  // namespace

IoError frame_too_large(std::uint64_t len) {
  return IoError{IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len)};
}

namespace {

static_assert(kMaxFrameBody <= json::kMaxHeldText, "the largest body must fit the room alone");

IoResult<Envelope> read_one_frame(ByteReader& in, bool held) {
  std::array<std::uint8_t, 4> header{};
  if (auto r = read_exact(in, header); !r) return std::unexpected(std::move(r.error()));
  // Each byte is widened before its shift because a plain uint8_t would promote to signed int,
  // which a top byte of 128 or more would overflow. The bytes 1, 0, 0, 0 give 16777216, the
  // largest length accepted.
  const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (len > kMaxFrameBody) return std::unexpected(frame_too_large(len));

  // Declared outside the `if` so the room is held through the parse, and before `body` so that the
  // buffer is freed before the room is given back.
  json::HeldRoom room;
  if (held && len >= json::kUngatedText) {
    room = json::HeldRoom(len);
    if (room.waited()) in.waited();
  }
  // Not zero-filled: the read overwrites every byte before anything looks at it.
  auto body = std::make_unique_for_overwrite<std::uint8_t[]>(len);
  if (auto r = read_exact(in, std::span(body.get(), len)); !r) return std::unexpected(std::move(r.error()));
  // A zero length gets this far with an empty text, which the parser refuses, so it ends as
  // InvalidData.
  auto env = json::from_text<Envelope>(std::string_view(reinterpret_cast<const char*>(body.get()), len));
  if (!env) return std::unexpected(IoError{IoErrorKind::InvalidData, env.error().text()});
  // `env` is an expected, so without the move its envelope would be copied.
  return std::move(*env);
}

}  // namespace

IoResult<Envelope> read_frame(ByteReader& in) { return read_one_frame(in, false); }

IoResult<Envelope> read_frame_held(ByteReader& in) { return read_one_frame(in, true); }

IoResult<EncodedFrame> encode_frame(const Envelope& env) { return frame_body(json::to_compact(env)); }

std::string envelope_head(std::string_view kind, std::size_t payload_size) {
  std::string out;
  // The fixed text and the kind's quotes take 42 of the 48 bytes.
  out.reserve(48 + kind.size() + payload_size);
  out += R"({"protocol_version":)";
  out += std::to_string(kProtocolVersion);
  out += R"(,"kind":)";
  json::write_string(out, kind);
  out += R"(,"payload":)";
  return out;
}

IoResult<EncodedFrame> frame_body(std::string body) {
  EncodedFrame f;
  f.body = std::move(body);
  // Measured on f.body because `body` has just been moved from.
  const std::size_t len = f.body.size();
  if (len > kMaxFrameBody) return std::unexpected(frame_too_large(len));
  f.header = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
              static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return f;
}

IoResult<void> write_encoded(ByteWriter& out, const EncodedFrame& frame) {
  auto body = std::span(reinterpret_cast<const std::uint8_t*>(frame.body.data()), frame.body.size());
  if (auto r = write_all2(out, frame.header, body); !r) return r;
  return out.flush();
}

IoResult<void> write_frame(ByteWriter& out, const Envelope& env) {
  auto frame = encode_frame(env);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_encoded(out, *frame);
}

IoResult<void> write_frames(ByteWriter& out, std::span<const Envelope> envs) {
  // Frames are gathered here before the first write, so one oversized envelope keeps the whole
  // batch off the stream. An empty batch only flushes.
  std::string bytes;
  for (const auto& env : envs) {
    auto frame = encode_frame(env);
    if (!frame) return std::unexpected(std::move(frame.error()));
    bytes.append(frame->header.begin(), frame->header.end());
    bytes.append(frame->body);
  }
  const auto all = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto r = write_all2(out, all, {}); !r) return r;
  return out.flush();
}

IoResult<void> write_stream_send_frame(ByteWriter& out, std::string& scratch, std::uint64_t stream,
                                       std::span<const std::uint8_t> data, std::optional<std::uint64_t> op_id,
                                       bool finish) {
  constexpr std::size_t kHeader = 4;
  std::string& b = scratch;
  b.clear();
  b.reserve(kHeader + 128 + b64_encoded_len(data.size()));
  // Holds the place of the length, unknown until the body is complete, so header and body leave as
  // one contiguous buffer.
  b.append(kHeader, '\0');
  auto at = std::back_inserter(b);
  fmt::format_to(at, R"({{"protocol_version":{},"kind":"net-stream-send","payload":{{"stream_id":{},"data_b64":")",
                 kProtocolVersion, stream);
  encode_b64_append(data, b);
  b += '"';
  if (op_id) fmt::format_to(std::back_inserter(b), R"(,"op_id":{})", *op_id);
  // This is a plain literal, not a format string, so both braces are written: one closes the
  // payload, the other the envelope.
  b += finish ? R"(,"finish":true}})" : R"(,"finish":false}})";
  const std::size_t len = b.size() - kHeader;
  if (len > kMaxFrameBody) return std::unexpected(frame_too_large(len));
  // The shifts run 24, 16, 8, 0, giving big-endian order: a length of 300 is stored as 0, 0, 1,
  // 44.
  for (std::size_t i = 0; i < kHeader; ++i) b[i] = static_cast<char>(len >> (8 * (kHeader - 1 - i)));
  if (auto r = write_all2(out, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), {}); !r) return r;
  return out.flush();
}

}  // namespace codec
}  // namespace kiv::proto
