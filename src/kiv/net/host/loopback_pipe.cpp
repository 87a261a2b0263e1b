// The loopback connection's in-memory pipe (loopback_pipe.hpp).

#include "kiv/net/host/loopback_pipe.hpp"

#include <algorithm>

namespace kiv::net {

namespace {
QuicError broken() { return QuicError{"broken pipe"}; }
}  // namespace

// Runs after a write is queued or bytes are taken, so a write is left waiting only while the ring
// is full. The caller invokes the returned completions after unlocking, so none runs under mu_.
std::vector<detail::Completion<WriteResult>> PipeBuffer::fill_locked() {
  std::vector<detail::Completion<WriteResult>> done;
  const std::size_t cap = ring_.size();
  while (!writers_.empty() && size_ < cap) {
    auto& w = writers_.front();
    // Each pass copies one contiguous piece, so a wrap takes two: with cap 8, head_ 6 and size_ 1,
    // one byte goes to index 7, the rest from index 0.
    while (w.off < w.data.size() && size_ < cap) {
      const std::size_t tail = (head_ + size_) % cap;
      const std::size_t room = std::min(cap - size_, cap - tail);
      const std::size_t n = std::min(room, w.data.size() - w.off);
      std::copy_n(w.data.begin() + static_cast<std::ptrdiff_t>(w.off), n,
                  ring_.begin() + static_cast<std::ptrdiff_t>(tail));
      w.off += n;
      size_ += n;
    }
    // The ring filled first: this write stays at the front with its offset, and later ones wait
    // behind it to keep byte order.
    if (w.off < w.data.size()) break;
    done.push_back(std::move(w.done));
    writers_.pop_front();
  }
  return done;
}

// Expects mu_ held. Unread bytes may wrap: with cap 8, head_ 6 and n 5, two come from the end and
// three from the start, leaving head_ at 3.
quic::Bytes PipeBuffer::take_locked(std::size_t max) {
  const std::size_t cap = ring_.size();
  const std::size_t n = std::min(max, size_);
  quic::Bytes out(n);
  const std::size_t first = std::min(n, cap - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(ring_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % cap;
  size_ -= n;
  return out;
}

void PipeBuffer::read_impl(std::size_t max, detail::Completion<ReadResult> done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    done(std::unexpected(broken()));
    return;
  }
  // One read waits at a time, and an empty result means end of stream, so a zero max is refused.
  if (reader_ || max == 0) {
    lock.unlock();
    done(std::unexpected(QuicError{"invalid pipe read"}));
    return;
  }
  if (size_ == 0 && write_shut_) {
    lock.unlock();
    done(quic::Bytes{});
    return;
  }
  if (size_ == 0) {
    reader_ = PendingRead{max, std::move(done)};
    return;
  }
  auto bytes = take_locked(max);
  auto wdone = fill_locked();
  lock.unlock();
  done(std::move(bytes));
  for (auto& w : wdone) w(WriteResult{});
}

void PipeBuffer::write_impl(quic::Bytes data, detail::Completion<WriteResult> done) {
  std::unique_lock lock(mu_);
  if (closed_ || write_shut_) {
    lock.unlock();
    done(std::unexpected(broken()));
    return;
  }
  if (data.empty()) {
    lock.unlock();
    done(WriteResult{});
    return;
  }
  writers_.push_back(PendingWrite{std::move(data), 0, std::move(done)});
  auto wdone = fill_locked();
  std::optional<PendingRead> r;
  quic::Bytes bytes;
  // A parked reader is served at once. Taking its bytes frees room, hence the second fill: with
  // cap 4, a 10-byte write and max 3, four go in, three leave, three more follow.
  if (reader_ && size_ > 0) {
    r.swap(reader_);
    bytes = take_locked(r->max);
    auto more = fill_locked();
    for (auto& m : more) wdone.push_back(std::move(m));
  }
  lock.unlock();
  if (r) r->done(std::move(bytes));
  for (auto& w : wdone) w(WriteResult{});
}

void PipeBuffer::shutdown_write() {
  std::optional<PendingRead> r;
  {
    std::lock_guard lock(mu_);
    write_shut_ = true;
    // Writes already queued still drain to later reads; only a reader with nothing left to come
    // gets the end now.
    if (size_ == 0 && writers_.empty()) r.swap(reader_);
  }
  if (r) r->done(quic::Bytes{});
}

// Bytes still in the ring are lost to readers, since read_impl checks closed_ first, and a partly
// copied write fails too.
void PipeBuffer::close() {
  std::optional<PendingRead> r;
  std::deque<PendingWrite> w;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    r.swap(reader_);
    w.swap(writers_);
  }
  if (r) r->done(std::unexpected(broken()));
  for (auto& pw : w) pw.done(std::unexpected(broken()));
}

std::pair<PipeEnd, PipeEnd> make_pipe_pair(std::size_t capacity) {
  auto ab = std::make_shared<PipeBuffer>(capacity);
  auto ba = std::make_shared<PipeBuffer>(capacity);
  // Crossed over: what the first end writes to ab, the second reads from it.
  return {PipeEnd{ba, ab}, PipeEnd{ab, ba}};
}

}  // namespace kiv::net
