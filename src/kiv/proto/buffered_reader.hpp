#pragma once
// Frames read through a read-ahead buffer: one system call per buffer of small frames instead of
// two per frame (header, body), and a frame that fits the buffer parsed where it lies.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/proto/codec.hpp"

namespace kiv::proto::codec {

// Reads ahead into a buffer of `capacity` bytes, or into `storage` the caller keeps alive; large
// reads bypass it. With `grow_to`, the first frame that does not fit `storage` moves the reader
// to a buffer of that size of its own, so a connection of small frames keeps only a few bytes
// and one that sends large ones still reads them a few at a time. Unlike read_frame it may
// read beyond the frame it returns, so a stream read through it is read only through it from
// then on.
class BufferedReader final : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& in, std::size_t capacity = 64 * 1024);
  BufferedReader(ByteReader& in, std::span<std::uint8_t> storage, std::size_t grow_to = 0);

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
  void waited() override { in_.waited(); }

  // Bytes handed out so far: the wire size of the frames read.
  std::uint64_t consumed() const { return consumed_; }
  // Bytes read ahead and not handed out yet.
  std::size_t buffered() const { return len_ - pos_; }
  // Whether a whole frame is read ahead, so next_body returns it without reading.
  bool frame_buffered() const;

  // read_frame over this reader, except that a frame which fits the buffer is parsed where it
  // lies: no copy of its body and no allocation for it.
  IoResult<Envelope> read_frame();

  // The next frame's body where it lies in the buffer, consumed; valid until the next read.
  // None when the frame is larger than the buffer can become: read_frame reads it then.
  IoResult<std::optional<std::string_view>> next_body();
  // A body as read_frame parses it.
  static IoResult<Envelope> parse(std::string_view body);

 private:
  IoResult<void> fill(std::size_t n);
  void grow();

  ByteReader& in_;
  std::unique_ptr<std::uint8_t[]> owned_;
  std::uint8_t* buf_;
  std::size_t capacity_;
  std::size_t grow_to_ = 0;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace kiv::proto::codec
