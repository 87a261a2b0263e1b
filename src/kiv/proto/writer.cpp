#include "kiv/proto/writer.hpp"

#include <algorithm>
#include <span>

namespace kiv::proto {

ConnectionWriter::ConnectionWriter(transport::SendHalf half)
    : shutdown_(half.shutdown_handle()) {
  out_ = std::make_unique<transport::SendHalf>(std::move(half));
}

ConnectionWriter::ConnectionWriter(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {}

IoResult<void> ConnectionWriter::write_event(const Envelope& env) {
  auto frame = codec::encode_frame(env);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_encoded(*frame);
}

IoResult<void> ConnectionWriter::write_encoded(const codec::EncodedFrame& frame) {
  std::lock_guard lock(mu_);
  if (broken_) {
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "connection writer failed earlier"});
  }
  if (auto r = write_tail(); !r) return r;
  auto r = codec::write_encoded(*out_, frame);
  if (!r) broken_ = true;
  return r;
}

IoResult<void> ConnectionWriter::write_encoded_many(std::span<const codec::EncodedFrame* const> frames) {
  std::lock_guard lock(mu_);
  if (broken_) {
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "connection writer failed earlier"});
  }
  if (auto r = write_tail(); !r) return r;
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(frames.size() * 2);
  for (const codec::EncodedFrame* f : frames) {
    parts.emplace_back(f->header);
    parts.emplace_back(reinterpret_cast<const std::uint8_t*>(f->body.data()), f->body.size());
  }
  std::span<std::span<const std::uint8_t>> left(parts);
  while (!left.empty()) {
    if (left.front().empty()) {
      left = left.subspan(1);
      continue;
    }
    auto n = out_->writev(left);
    if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
    if (!n || *n == 0) {
      broken_ = true;
      return std::unexpected(n ? IoError{IoErrorKind::BrokenPipe, "connection closed"} : std::move(n.error()));
    }
    for (std::size_t k = *n; k > 0;) {
      const std::size_t take = std::min(k, left.front().size());
      left.front() = left.front().subspan(take);
      k -= take;
      if (left.front().empty()) left = left.subspan(1);
    }
  }
  if (auto r = out_->flush(); !r) {
    broken_ = true;
    return r;
  }
  return {};
}

ConnectionWriter::TryWrite ConnectionWriter::try_write_encoded(const codec::EncodedFrame& frame) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || broken_ || !tail_.empty()) return TryWrite::Refused;
  std::span<const std::uint8_t> head(frame.header);
  auto body = std::span(reinterpret_cast<const std::uint8_t*>(frame.body.data()), frame.body.size());
  std::size_t sent = 0;
  const std::size_t total = head.size() + body.size();
  while (sent < total) {
    auto n = sent < head.size() ? out_->write2_now(head.subspan(sent), body)
                                : out_->write2_now({}, body.subspan(sent - head.size()));
    if (!n) {
      // The stream may have stopped inside the frame; the caller's next write reports it.
      broken_ = true;
      return TryWrite::Refused;
    }
    if (*n == 0) break;
    sent += *n;
  }
  if (sent == total) return TryWrite::Sent;
  if (sent == 0) return TryWrite::Refused;
  // Begun: no other frame may go out before its end.
  if (sent < head.size()) tail_.assign(head.begin() + static_cast<std::ptrdiff_t>(sent), head.end());
  const std::size_t body_from = sent < head.size() ? 0 : sent - head.size();
  tail_.insert(tail_.end(), body.begin() + static_cast<std::ptrdiff_t>(body_from), body.end());
  return TryWrite::Started;
}

IoResult<void> ConnectionWriter::flush_tail() {
  std::lock_guard lock(mu_);
  if (broken_) {
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "connection writer failed earlier"});
  }
  return write_tail();
}

IoResult<void> ConnectionWriter::write_tail() {
  if (tail_.empty()) return {};
  std::vector<std::uint8_t> rest = std::move(tail_);
  tail_.clear();
  std::span<const std::uint8_t> left(rest);
  while (!left.empty()) {
    auto n = out_->write(left);
    if (!n && n.error().kind == IoErrorKind::Interrupted) continue;
    if (!n || *n == 0) {
      broken_ = true;
      return std::unexpected(n ? IoError{IoErrorKind::BrokenPipe, "connection closed"} : std::move(n.error()));
    }
    left = left.subspan(*n);
  }
  return out_->flush();
}

}  // namespace kiv::proto
