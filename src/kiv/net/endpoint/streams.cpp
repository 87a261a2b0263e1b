// The strand's side of streams: accepts, opens, reads, and the writes queued by writers on
// other threads.

#include "kiv/net/endpoint/endpoint_internal.hpp"

namespace kiv::net {

// The callback is swapped for null before it runs, so a second report for the same stream finds
// none and returns.
void Endpoint::Internal::report_stream_closed(const CorePtr& core, std::int64_t sid) {
  auto it = core->streams.find(sid);
  if (it == core->streams.end() || !it->second.closed || !core->q->stream_closed(sid)) return;
  std::exchange(it->second.closed, nullptr)(true);
}

// Pairs the oldest incoming stream with the oldest waiter until either queue runs out. Both are
// popped before the callback runs, so a callback that accepts again finds the queues already
// advanced.
void Endpoint::Internal::serve_accept_bi(const CorePtr& core) {
  while (!core->accept_waiters.empty() && !core->incoming.empty()) {
    std::int64_t sid = core->incoming.front();
    core->incoming.pop_front();
    auto done = std::move(core->accept_waiters.front());
    core->accept_waiters.pop_front();
    if (auto st = make_stream(core, sid)) {
      done(std::move(st));
    } else {
      done(std::unexpected(QuicError{"connection closed"}));
    }
  }
}

void Endpoint::Internal::try_opens(const CorePtr& core) {
  while (!core->open_waiters.empty()) {
    auto r = core->q->open_bidi();
    // Blocked leaves the waiter at the front with its deadline intact, for a later call or
    // expire_opens. Another error fails this waiter, and the loop goes on to the next.
    if (!r && r.error() == quic::Conn::OpenError::Blocked) return;
    auto done = std::move(core->open_waiters.front().done);
    core->open_waiters.pop_front();
    if (!r) {
      done(std::unexpected(QuicError{close_text(core)}));
      continue;
    }
    core->streams.try_emplace(*r);
    if (auto st = make_stream(core, *r)) {
      done(std::move(st));
    } else {
      done(std::unexpected(QuicError{"connection closed"}));
    }
  }
}

void Endpoint::Internal::expire_opens(Endpoint& ep, const CorePtr& core) {
  const quic::Timestamp now = quic::now_ns();
  auto& waiters = core->open_waiters;
  // Deadlines are mostly in order (most opens wait the same bound); one that is not waits for
  // those before it, never without bound.
  while (!waiters.empty() && waiters.front().deadline <= now) {
    auto done = std::move(waiters.front().done);
    waiters.pop_front();
    done(std::unexpected(QuicError{std::string(kStreamLimitText)}));
  }
  if (waiters.empty() || waiters.front().deadline == quic::kNever) return;
  const quic::Timestamp due = waiters.front().deadline;
  // An earlier timer is left alone: armed for 5 s with the front due at 8 s, it fires at 5, finds
  // nothing due and re-arms for 8.
  if (core->open_armed <= due) return;
  if (!core->open_timer) core->open_timer = std::make_unique<asio::steady_timer>(ep.io_);
  core->open_armed = due;
  core->open_timer->expires_after(std::chrono::nanoseconds(due - now));
  core->open_timer->async_wait(asio::bind_executor(
      ep.strand_, locked(ep, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)](std::error_code ec) {
        // Setting a new expiry cancels the older wait. That handler must leave open_armed alone,
        // since it already describes the newer wait.
        if (ec == asio::error::operation_aborted) return;
        auto self = w.lock();
        auto c = wc.lock();
        if (!self || !c || c->dead) return;
        // Without this reset the time just passed would still count as armed, and the check
        // against `due` would return before setting another timer.
        c->open_armed = quic::kNever;
        expire_opens(*self, c);
      })));
}

// An exact read gathers in op.acc across calls: for n = 10 with 4 bytes there, it keeps the 4 and
// next asks for 6. A plain read finishes with the first data it gets.
void Endpoint::Internal::try_read(Endpoint& ep, const CorePtr& core, std::int64_t sid) {
  auto it = core->streams.find(sid);
  if (it == core->streams.end() || !it->second.read) return;
  auto& op = *it->second.read;
  bool consumed = false;
  std::optional<ReadResult> result;
  while (!result) {
    std::size_t want = op.exact ? op.n - op.acc.size() : op.n;
    if (want == 0) {
      result = std::move(op.acc);
      break;
    }
    auto r = core->q->stream_read(sid, want);
    if (!r) {
      result = std::unexpected(QuicError{r.error()});
    } else if (r->fin) {
      if (op.exact) {
        result = std::unexpected(QuicError{fmt::format("stream ended after {} of {} bytes", op.acc.size(), op.n)});
      } else {
        // Empty bytes tell a plain reader that the stream has ended.
        result = quic::Bytes{};
      }
    } else if (r->data.empty()) {
      break;
    } else {
      consumed = true;
      if (!op.exact) {
        result = std::move(r->data);
      } else if (op.acc.empty()) {
        op.acc = std::move(r->data);
      } else {
        op.acc.insert(op.acc.end(), r->data.begin(), r->data.end());
      }
    }
  }
  // The slot is cleared before the callback runs, so a callback that starts another read finds it
  // free.
  if (result) {
    auto done = std::move(op.done);
    it->second.read.reset();
    done(std::move(*result));
  }
  if (consumed) schedule_flush(ep, core);  // the window update goes out
}

// Moves the writers' queue into the connection and tells whether there was anything to move. The
// lock covers the swap and the resets but not the stream writes, so writers are not held up by
// them.
bool Endpoint::Internal::take_gate(const CorePtr& core, std::int64_t sid, detail::SendGate& g) {
  std::deque<quic::Bytes> queued;
  {
    std::lock_guard lock(g.mu);
    queued.swap(g.queued);
    g.queued_bytes = 0;
    g.drain_posted = false;
  }
  // Taken whatever the stream's state now: they were accepted while it could send.
  for (auto& b : queued) core->q->stream_write(sid, std::move(b));
  return !queued.empty();
}

// Copies the stream's state to where writers on other threads can read it under the lock. The
// first error stays; later ones do not replace it.
void Endpoint::Internal::update_gate(const CorePtr& core, std::int64_t sid, detail::SendGate& g, std::size_t completed) {
  auto err = core->q->stream_write_error(sid);
  const std::size_t buffered = core->q->stream_buffered(sid);
  std::lock_guard lock(g.mu);
  g.buffered = buffered;
  if (err && !g.error) g.error = std::move(err);
  g.async_writes -= completed;
}

void Endpoint::Internal::drain_gate(Endpoint& ep, const CorePtr& core, std::int64_t sid) {
  auto it = core->streams.find(sid);
  if (it == core->streams.end()) return;
  if (!take_gate(core, sid, *it->second.gate)) return;
  update_gate(core, sid, *it->second.gate, 0);
  after_io(ep, core);  // one flush for the whole batch
}

// Bytes queued in the gate go in first, then the waiting async writes in order, up to the buffer
// limit. Completions are counted and taken off the gate's tally in one go at the end.
void Endpoint::Internal::try_writes(Endpoint& ep, const CorePtr& core, std::int64_t sid) {
  auto it = core->streams.find(sid);
  if (it == core->streams.end()) return;
  auto& writes = it->second.writes;
  bool queued = take_gate(core, sid, *it->second.gate);
  std::size_t completed = 0;
  while (!writes.empty()) {
    auto& op = writes.front();
    // An empty write without fin succeeds even on a failed stream, because this comes before the
    // error check.
    if (op.data.empty() && !op.fin) {
      auto done = std::move(op.done);
      writes.pop_front();
      done(WriteResult{});
      ++completed;
      continue;
    }
    if (auto err = core->q->stream_write_error(sid)) {
      completed += writes.size();
      for (auto& w : std::exchange(writes, {})) w.done(std::unexpected(QuicError{*err}));
      break;
    }
    if (op.fin) {
      core->q->stream_finish(sid);
    } else {
      // The limit is tested before the write, so one operation may carry the buffer past it. A
      // held operation keeps its data and its place at the front.
      if (core->q->stream_buffered(sid) >= kSendBufferLimit) break;
      core->q->stream_write(sid, std::move(op.data));
    }
    queued = true;
    auto done = std::move(op.done);
    writes.pop_front();
    done(WriteResult{});
    ++completed;
  }
  update_gate(core, sid, *it->second.gate, completed);
  if (queued) schedule_flush(ep, core);
}

}  // namespace kiv::net
