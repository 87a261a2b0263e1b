#pragma once
// The frame codec: one Envelope per frame, a 4-byte big-endian body length followed by the
// compact JSON body, bodies of at most kMaxFrameBody bytes.
//
// The codec works over two tiny stream interfaces so the same code serves a whole connection,
// either half of a split one, and an in-memory buffer (tests, fuzzing). It keeps no state; after
// a failed read the stream may sit inside a frame and must not be read again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/io_error.hpp"
#include "kiv/json/plain.hpp"
#include "kiv/proto/frame.hpp"

namespace kiv::proto {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

// A readable byte stream. read returns the count read, 0 only at end of stream (or for an
// empty buffer); it may fail with Interrupted, which callers retry.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Its reader paused for a while without reading (a large body waiting for its room): a bound
  // on the time the stream may take starts again. Nothing by default.
  virtual void waited() {}
};

// A writable byte stream. write returns the count accepted; Interrupted is retried by callers.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<std::size_t> write(std::span<const std::uint8_t> buf) = 0;
  // Writes from `a` then `b` in one go where the stream can (a socket's gathering send); the
  // count covers both. The default writes from the first non-empty one only.
  virtual IoResult<std::size_t> write2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.empty() ? write(b) : write(a);
  }
  // Writes from the parts in order in one go where the stream can; the count covers them all.
  // The default writes from the first non-empty part only.
  virtual IoResult<std::size_t> writev(std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto& p : parts) {
      if (!p.empty()) return write(p);
    }
    return 0;
  }
  // Writes what the stream takes from `a` then `b` without waiting; 0 when it takes nothing
  // now. The default never writes: a stream that cannot tell waits for its writer thread.
  virtual IoResult<std::size_t> write2_now(std::span<const std::uint8_t>, std::span<const std::uint8_t>) {
    return 0;
  }
  virtual IoResult<void> flush() { return {}; }
};

// An in-memory stream: writes append, reads consume from the front.
class MemoryStream final : public ByteReader, public ByteWriter {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;

  const std::vector<std::uint8_t>& data() const { return data_; }
  std::size_t position() const { return pos_; }   // bytes consumed by reads
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

namespace codec {

// Largest body a frame may carry, on reading and writing alike (16 MiB); it bounds what one
// peer can make us allocate for a frame.
inline constexpr std::size_t kMaxFrameBody = 16777216;

// InvalidData "frame too large: {} bytes".
IoError frame_too_large(std::uint64_t len);

// Reads exactly one frame and nothing beyond it. End of stream before or inside the frame is
// UnexpectedEof; a length above the limit is refused before any body byte is read or any
// memory set aside; a body that is not one Envelope is InvalidData with the reader's text.
IoResult<Envelope> read_frame(ByteReader& in);
// read_frame for frames from a client: a body of json::kUngatedText bytes or more first takes its
// room among the process's held texts (json/held.hpp), waiting for it with its bytes left in the
// stream, and gives it back once parsed. After a wait it calls in.waited(), so a bound on the
// frame's time starts again from the grant.
IoResult<Envelope> read_frame_held(ByteReader& in);

// Writes one whole frame and flushes. An oversized body fails before any byte is written.
IoResult<void> write_frame(ByteWriter& out, const Envelope& env);
// Writes the frames back to back in one send where the stream takes them whole, so that a
// reader finds them together (a request behind its hello), and flushes. An oversized body
// fails before any byte is written.
IoResult<void> write_frames(ByteWriter& out, std::span<const Envelope> envs);

// A frame serialized once and checked against the limit, to be written to many streams
// (fan-out to several subscribers) without serializing again.
struct EncodedFrame {
  std::array<std::uint8_t, 4> header{};
  std::string body;
};
IoResult<EncodedFrame> encode_frame(const Envelope& env);
// A frame around a body already serialized; fails when the body is over the limit.
IoResult<EncodedFrame> frame_body(std::string body);
IoResult<void> write_encoded(ByteWriter& out, const EncodedFrame& frame);

// The start of an envelope's compact text, up to its payload: `{"protocol_version":1,"kind":..,"payload":`,
// with room reserved for `payload_size` more bytes.
std::string envelope_head(std::string_view kind, std::size_t payload_size);

// The frame of Envelope::make(kind, json::to_value(record)), byte for byte, written straight
// from the record: no tree is built for the envelope or its payload.
template <class T>
IoResult<EncodedFrame> encode_record_frame(std::string_view kind, const T& record) {
  std::string body = envelope_head(kind, json::compact_size_hint(record) + 1);
  json::append_compact(body, record);
  body.push_back('}');
  return frame_body(std::move(body));
}

// Writes encode_record_frame(kind, record) and flushes.
template <class T>
IoResult<void> write_record_frame(ByteWriter& out, std::string_view kind, const T& record) {
  auto frame = encode_record_frame(kind, record);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_encoded(out, *frame);
}

// The frame of encode_record_frame("net-stream-send", NetStreamSendReq{stream, encode_b64(data),
// op_id, finish}), byte for byte, built in `scratch` (its storage kept for the next one) with the
// base64 written in place: no copy of the data's text and, once `scratch` has grown, no
// allocation. Written and flushed as write_record_frame does.
IoResult<void> write_stream_send_frame(ByteWriter& out, std::string& scratch, std::uint64_t stream,
                                       std::span<const std::uint8_t> data, std::optional<std::uint64_t> op_id,
                                       bool finish);

// The payload of a body `{"protocol_version":..,"kind":<kind>,"payload":{..}}` read straight
// from its text as T, in json::plain's subset (keys in any order). None when the body is not
// such a plain envelope of that kind; the caller then parses it as usual, which accepts or
// refuses it. Whatever this reads, the parse and the payload's typed read give the same.
template <class T>
std::optional<T> read_plain_payload(std::string_view body, std::string_view kind) {
  json::plain::Scanner s(body);
  if (!s.lit('{')) return std::nullopt;
  bool version = false, named = false, carried = false;
  T out{};
  for (;;) {
    std::string_view key;
    if (!s.string(key) || !s.lit(':')) return std::nullopt;
    if (key == "protocol_version" && !version) {
      std::uint32_t v = 0;
      if (!json::plain::value(s, v)) return std::nullopt;
      version = true;
    } else if (key == "kind" && !named) {
      std::string_view k;
      if (!s.string(k) || k != kind) return std::nullopt;
      named = true;
    } else if (key == "payload" && !carried) {
      if (!json::plain::object(s, out)) return std::nullopt;
      carried = true;
    } else {
      return std::nullopt;
    }
    if (s.lit('}')) break;
    if (!s.lit(',')) return std::nullopt;
  }
  if (!version || !named || !carried || !s.at_end()) return std::nullopt;
  return out;
}

}  // namespace codec
}  // namespace kiv::proto
