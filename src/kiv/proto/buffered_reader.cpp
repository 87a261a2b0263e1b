/*
 * Serves length-prefixed frames out of one buffer whose unread bytes lie between pos_ and len_.
 * next_body() fills until the header and then the body are present and returns a view into the
 * buffer; read_frame() parses that view, or falls back to the unbuffered codec reading through
 * read() when the frame cannot fit. Both routes advance consumed_, so it counts the same bytes
 * either way.
 */
#include "kiv/proto/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/json/record.hpp"

namespace kiv::proto::codec {

BufferedReader::BufferedReader(ByteReader& in, std::size_t capacity)
    : in_(in), owned_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), buf_(owned_.get()), capacity_(capacity) {}

BufferedReader::BufferedReader(ByteReader& in, std::span<std::uint8_t> storage, std::size_t grow_to)
    : in_(in), buf_(storage.data()), capacity_(storage.size()), grow_to_(grow_to) {}

// Only unread bytes are carried over, to the front. They fit because next_body() calls this only
// while grow_to_ exceeds capacity_; afterwards the two are equal, so it happens at most once.
void BufferedReader::grow() {
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grow_to_);
  std::memcpy(bigger.get(), buf_ + pos_, len_ - pos_);
  len_ -= pos_;
  pos_ = 0;
  owned_ = std::move(bigger);
  buf_ = owned_.get();
  capacity_ = grow_to_;
}

IoResult<std::size_t> BufferedReader::read(std::span<std::uint8_t> buf) {
  if (pos_ == len_) {
    // Bypassing is allowed only with nothing buffered; otherwise the caller would get later bytes
    // before earlier ones.
    if (buf.size() >= capacity_) {
      auto n = in_.read(buf);
      if (n) consumed_ += *n;
      return n;
    }
    auto n = in_.read(std::span(buf_, capacity_));
    if (!n) return std::unexpected(std::move(n.error()));
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), len_ - pos_);
  std::memcpy(buf.data(), buf_ + pos_, n);
  pos_ += n;
  consumed_ += n;
  return n;
}

bool BufferedReader::frame_buffered() const {
  constexpr std::size_t kHeader = 4;
  if (len_ - pos_ < kHeader) return false;
  const std::uint8_t* h = buf_ + pos_;
  const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  // The check above keeps this subtraction from wrapping. With 13 bytes unread and a length of 10,
  // 9 are present, so the frame is not whole.
  return len_ - pos_ - kHeader >= len;
}

IoResult<std::optional<std::string_view>> BufferedReader::next_body() {
  constexpr std::size_t kHeader = 4;
  if (auto r = fill(kHeader); !r) return std::unexpected(std::move(r.error()));
  const std::uint8_t* h = buf_ + pos_;
  const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                            (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  if (len > kMaxFrameBody) return std::unexpected(frame_too_large(len));
  if (kHeader + len > capacity_) {
    // Nothing has been consumed yet, header included, so the caller can still read the frame from
    // its first byte.
    if (kHeader + len > grow_to_ || grow_to_ <= capacity_) return std::nullopt;
    grow();
  }
  if (auto r = fill(kHeader + len); !r) return std::unexpected(std::move(r.error()));
  // Computed only now, because grow() and fill() can both move the bytes that h pointed to.
  const char* body = reinterpret_cast<const char*>(buf_ + pos_ + kHeader);
  pos_ += kHeader + len;
  consumed_ += kHeader + len;
  return std::string_view(body, len);
}

IoResult<Envelope> BufferedReader::parse(std::string_view body) {
  auto env = json::from_text<Envelope>(body);
  if (!env) return std::unexpected(IoError{IoErrorKind::InvalidData, env.error().text()});
  return std::move(*env);
}

IoResult<Envelope> BufferedReader::read_frame() {
  auto body = next_body();
  if (!body) return std::unexpected(std::move(body.error()));
  // codec::read_frame gets this reader, not in_, so it sees the buffered header and body start
  // before fresh bytes.
  if (!*body) return codec::read_frame(*this);
  return parse(**body);
}

// Until `n` (at most the capacity) unread bytes are buffered. A drained buffer starts again at
// its front, so a stream of small frames keeps touching the same few bytes; what is unread moves
// to the front when the rest would not fit behind it. End of stream first is UnexpectedEof.
IoResult<void> BufferedReader::fill(std::size_t n) {
  if (len_ - pos_ >= n) return {};
  if (pos_ == len_) {
    pos_ = 0;
    len_ = 0;
  } else if (capacity_ - pos_ < n) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  while (len_ - pos_ < n) {
    // Asks for all the free room, not just the missing bytes; this is the read-ahead. After an
    // error, what has arrived stays buffered and pos_ is unchanged, so a later call can carry on.
    auto got = in_.read(std::span(buf_ + len_, capacity_ - len_));
    if (!got) {
      if (got.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    len_ += *got;
  }
  return {};
}

}  // namespace kiv::proto::codec
