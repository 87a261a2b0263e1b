#include "kiv/proto/writer.hpp"

#include <algorithm>
#include <span>

namespace kiv::proto {

ConnectionWriter::ConnectionWriter(transport::SendHalf half)
    : shutdown_(half.shutdown_handle()) {
  out_ = std::make_unique<transport::SendHalf>(std::move(half));
}

ConnectionWriter::ConnectionWriter(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {}

ConnectionWriter::~ConnectionWriter() {
  // Every release serves the slot, so nothing should be left in it; if something is, it still
  // hears that it was not written.
  if (Handoff* h = handoff_.exchange(nullptr)) {
    h->done(TryWrite::Refused);
    delete h;
  }
}

class ConnectionWriter::Hold {
 public:
  explicit Hold(ConnectionWriter& w) : w_(w) { w_.mu_.lock(); }
  Hold(ConnectionWriter& w, std::adopt_lock_t) : w_(w) {}
  ~Hold() { w_.release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ConnectionWriter& w_;
};

void ConnectionWriter::release() {
  for (;;) {
    std::unique_ptr<Handoff> h(handoff_.exchange(nullptr, std::memory_order_acq_rel));
    const TryWrite r = h && h->wanted() ? try_write_locked(h->frame()) : TryWrite::Refused;
    mu_.unlock();
    if (h) h->done(r);
    // A frame handed over after the exchange found the lock still held, and its thread has
    // gone; whoever holds the lock next serves it, so only a free lock needs taking here. The
    // look is an exchange, not a load: either it finds the frame, or it comes before the hand-over
    // in the slot's order, and then the hand-over's own exchange sees the unlock above and takes
    // the lock itself.
    Handoff* none = nullptr;
    if (handoff_.compare_exchange_strong(none, nullptr, std::memory_order_acq_rel, std::memory_order_acquire) ||
        !mu_.try_lock()) {
      return;
    }
  }
}

void ConnectionWriter::try_write_or_hand_over(std::unique_ptr<Handoff> h) {
  if (mu_.try_lock()) {
    const TryWrite r = h->wanted() ? try_write_locked(h->frame()) : TryWrite::Refused;
    release();
    h->done(r);
    return;
  }
  Handoff* expected = nullptr;
  if (!handoff_.compare_exchange_strong(expected, h.get(), std::memory_order_acq_rel)) {
    h->done(TryWrite::Refused);  // another frame waits already
    return;
  }
  h.release();
  // The holder may have let go before the frame was in place: then its exchange of the empty
  // slot came before ours, so its unlock is seen here and the lock is free now.
  if (mu_.try_lock()) release();
}

IoResult<void> ConnectionWriter::write_event(const Envelope& env) {
  auto frame = codec::encode_frame(env);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_encoded(*frame);
}

IoResult<void> ConnectionWriter::write_encoded(const codec::EncodedFrame& frame) {
  Hold hold(*this);
  if (broken_) {
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "connection writer failed earlier"});
  }
  if (auto r = write_tail(); !r) return r;
  auto r = codec::write_encoded(*out_, frame);
  if (!r) broken_ = true;
  return r;
}

IoResult<void> ConnectionWriter::write_encoded_many(std::span<const codec::EncodedFrame* const> frames) {
  Hold hold(*this);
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
  if (!mu_.try_lock()) return TryWrite::Refused;
  Hold hold(*this, std::adopt_lock);
  return try_write_locked(frame);
}

ConnectionWriter::TryWrite ConnectionWriter::try_write_locked(const codec::EncodedFrame& frame) {
  if (broken_ || !tail_.empty()) return TryWrite::Refused;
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
  Hold hold(*this);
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
