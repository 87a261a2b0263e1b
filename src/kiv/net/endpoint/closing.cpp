// Closing connections: a close asked for, its report to every waiter, and the closing table
// that answers a closed connection's late packets.

#include "kiv/net/endpoint/endpoint_internal.hpp"

#include <new>

namespace kiv::net {

namespace detail {

ClosedPtr Closed::make(std::span<const CidKey> ids, std::span<const std::uint8_t> datagram, const SocketAddr& remote,
                       std::size_t sock, quic::Timestamp deadline) {
  void* mem = ::operator new(sizeof(Closed) + ids.size_bytes() + datagram.size());
  ClosedPtr c(new (mem) Closed{remote, sock, deadline, 0, static_cast<std::uint32_t>(ids.size()),
                               static_cast<std::uint32_t>(datagram.size())});
  auto* tail = reinterpret_cast<unsigned char*>(c.get() + 1);
  std::uninitialized_copy(ids.begin(), ids.end(), reinterpret_cast<CidKey*>(tail));
  if (!datagram.empty()) std::memcpy(tail + ids.size_bytes(), datagram.data(), datagram.size());
  return c;
}

void Closed::Free::operator()(Closed* c) const {
  c->~Closed();
  ::operator delete(c);
}

}  // namespace detail

void Endpoint::Internal::answer_closed(Endpoint& ep, detail::Closed& c) {
  ++c.seen;
  const auto dg = c.datagram();
  if (dg.empty() || !std::has_single_bit(c.seen)) return;
  std::size_t done = 0;
  send_datagrams(*ep.sockets_[c.sock], c.remote, dg.data(), dg.size(), dg.size(), done);
}

void Endpoint::Internal::retire(Endpoint& ep, const CorePtr& core) {
  const quic::Timestamp now = quic::now_ns();
  if (core->q->state() == quic::Conn::State::Closing) {
    // Its first sending, unless it has left already (the socket was full, say).
    Sink sink(ep, *ep.sockets_[core->sock], nullptr);
    core->q->write(now, sink, ep.tx_scratch_);
  }
  // Taken before destroy() lets go of its ids.
  const quic::Timestamp deadline = core->q->close_deadline();
  detail::ClosedPtr entry;
  if (core->q->state() != quic::Conn::State::Closed && deadline > now && !core->cids.empty()) {
    entry = detail::Closed::make(core->cids, core->q->close_datagram(), core->q->close_remote(), core->sock, deadline);
  }
  destroy(ep, core);
  if (!entry) return;
  if (ep.closing_.size() >= kMaxClosing) forget_oldest_closed(ep);
  detail::Closed* kept = ep.closing_.emplace_back(std::move(entry)).get();
  for (const auto& cid : kept->ids()) ep.closing_by_cid_.insert_or_assign(cid, kept);
  ep.closing_count_.store(ep.closing_.size(), std::memory_order_relaxed);
  arm_closing(ep);
}

void Endpoint::Internal::forget_oldest_closed(Endpoint& ep) {
  const detail::Closed* c = ep.closing_.front().get();
  for (const auto& cid : c->ids()) {
    auto m = ep.closing_by_cid_.find(cid);
    if (m != ep.closing_by_cid_.end() && m->second == c) ep.closing_by_cid_.erase(m);
  }
  ep.closing_.pop_front();
  ep.closing_count_.store(ep.closing_.size(), std::memory_order_relaxed);
  if (!ep.closing_.empty()) return;
  // A churn has ended: the table's own arrays go too, and the allocator may give all of it back.
  ep.closing_by_cid_ = {};
  ep.closing_.shrink_to_fit();
  report_unfinished_gone(ep);
}

void Endpoint::Internal::arm_closing(Endpoint& ep) {
  if (ep.closing_.empty() || ep.closing_armed_ != quic::kNever) return;
  if (!ep.closing_timer_) ep.closing_timer_ = std::make_unique<asio::steady_timer>(ep.io_);
  const quic::Timestamp due = ep.closing_.front()->deadline;
  const quic::Timestamp now = quic::now_ns();
  ep.closing_armed_ = due;
  ep.closing_timer_->expires_after(std::chrono::nanoseconds(due > now ? due - now : 0));
  ep.closing_timer_->async_wait(
      asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this()](std::error_code ec) {
                            auto self = w.lock();
                            if (!self || ec == asio::error::operation_aborted) return;
                            self->closing_armed_ = quic::kNever;
                            const quic::Timestamp now = quic::now_ns();
                            while (!self->closing_.empty() && self->closing_.front()->deadline <= now) {
                              forget_oldest_closed(*self);
                            }
                            arm_closing(*self);
                          })));
}

void Endpoint::Internal::report_close(Endpoint& ep, const CorePtr& core) {
  core->close_reported = true;
  CloseInfo info = core->q->close_info().value_or(CloseInfo{CloseInfo::Kind::Transport, false, 0, "connection closed"});
  {
    std::lock_guard lock(core->mu);
    core->close = info;
  }
  const std::string text = info.text();
  leave_half_open(ep, *core);
  std::shared_ptr<void> place;
  {
    std::lock_guard lock(core->mu);
    place.swap(core->place);
  }
  place.reset();  // outside the conn's lock: the application's release takes its own
  if (!core->established) {
    if (core->connect_done) std::exchange(core->connect_done, nullptr)(std::unexpected(EndpointError::connect(text)));
  }
  for (auto& d : std::exchange(core->accept_waiters, {})) d(std::unexpected(QuicError{text}));
  for (auto& w : std::exchange(core->open_waiters, {})) w.done(std::unexpected(QuicError{text}));
  for (auto& [sid, sc] : core->streams) {
    try_read(ep, core, sid);
    try_writes(ep, core, sid);
    report_stream_closed(core, sid);
  }
  for (auto& d : std::exchange(core->closed_waiters, {})) d(info);
}

void Endpoint::Internal::close_conn(Endpoint& ep, const CorePtr& core, std::uint64_t code, std::string_view reason) {
  if (core->dead || core->q->state() >= quic::Conn::State::Closing || core->pending_close) return;
  // What was written before the close leaves before it: the flush of a write just queued may
  // still be on its way here, and pacing may hold it a moment. Before its handshake a conn
  // carries nothing of ours, and a dial's losers are closed at once.
  if (core->established) {
    write(ep, core);
    if (core->q->has_unsent()) {
      core->pending_close = ConnCore::PendingClose{code, std::string(reason), quic::now_ns() + kCloseFlushNs};
      arm(ep, core);
      return;
    }
  }
  core->q->close(code, reason, quic::now_ns());
  after_io(ep, core);
}

}  // namespace kiv::net
