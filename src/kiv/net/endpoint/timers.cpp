// After every input: a connection's events, its writes and flushes, and its timer.

#include "kiv/net/endpoint/endpoint_internal.hpp"

namespace kiv::net {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void Endpoint::Internal::after_io(Endpoint& ep, const CorePtr& core) {
  if (core->dead) return;
  core->flush_posted = false;
  handle_events(ep, core);
  write(ep, core);
  handle_events(ep, core);
  if (core->pending_close && (!core->q->has_unsent() || quic::now_ns() >= core->pending_close->until)) {
    const auto pc = *std::exchange(core->pending_close, std::nullopt);
    core->q->close(pc.code, pc.reason, quic::now_ns());
  }
  auto st = core->q->state();
  if (st >= quic::Conn::State::Closing) {
    // Out of the tables before anyone hears of the close.
    const bool report = !core->close_reported;
    retire(ep, core);
    if (report) report_close(ep, core);
    return;
  }
  if (!core->owing && core->q->owed_stream_credit() > 0) owe_credit(ep, core);
  if (auto now_remote = core->q->remote_addr(); !(now_remote == core->remote_addr) && !now_remote.empty()) {
    set_remote(ep, core, now_remote);
  }
  arm(ep, core);
}

void Endpoint::Internal::write(Endpoint& ep, const CorePtr& core) {
  UdpSocket& s = *ep.sockets_[core->sock];
  if (!s.backlog.empty()) {
    s.blocked.push_back(core);
    return;
  }
  Sink sink(ep, s, core);
  core->q->write(quic::now_ns(), sink, ep.tx_scratch_);
}

void Endpoint::Internal::schedule_flush(Endpoint& ep, const CorePtr& core) {
  if (core->flush_posted || core->dead) return;
  core->flush_posted = true;
  // Through the io_context's queue, deferred as completions are: those made before this run
  // first, so what they write leaves in the same flush, and on the same worker.
  asio::defer(ep.io_, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)] {
    auto self = w.lock();
    if (!self) return;
    asio::dispatch(self->strand_, locked(*self, [w, wc] {
      auto self = w.lock();
      auto c = wc.lock();
      if (self && c) after_io(*self, c);
    }));
  });
}

void Endpoint::Internal::arm(Endpoint& ep, const CorePtr& core) {
  quic::Timestamp exp = core->q->expiry();
  if (core->pending_close) exp = std::min(exp, core->pending_close->until);
  quic::Timestamp now = quic::now_ns();
  if (exp > now && exp - now <= kShortWaitNs && core->inline_expiries < kInlineExpiryRounds &&
      !ep.strand_.running_in_this_thread()) {
    // Nearly due, mostly the pacing time of what this thread just sent: waiting it out here
    // costs less than arming the timer, whose re-arm wakes a worker to cancel the old wait
    // and whose firing wakes one again, mostly to send nothing.
    while ((now = quic::now_ns()) < exp) cpu_relax();
  }
  if (exp <= now) {
    // Already due (mostly the pacing time of what was just sent): a post costs no timer syscalls.
    if (core->expiry_posted) return;
    // A writer's thread holds the lock outside the strand, and its post would wake a worker,
    // nearly always for nothing: it takes the expiry itself, a few rounds deep at most.
    if (core->inline_expiries < kInlineExpiryRounds && !ep.strand_.running_in_this_thread()) {
      ++core->inline_expiries;
      core->q->on_expiry(now);
      after_io(ep, core);
      --core->inline_expiries;
      return;
    }
    core->expiry_posted = true;
    asio::post(ep.strand_, locked(ep, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)] {
      auto self = w.lock();
      auto c = wc.lock();
      if (!self || !c || c->dead) return;
      c->expiry_posted = false;
      c->q->on_expiry(quic::now_ns());
      after_io(*self, c);
    }));
    return;
  }
  if (exp == quic::kNever || exp >= core->armed) return;
  core->armed = exp;
  core->timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  core->timer.async_wait(asio::bind_executor(
      ep.strand_, locked(ep, [w = ep.weak_from_this(), wc = std::weak_ptr<ConnCore>(core)](std::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        auto self = w.lock();
        auto c = wc.lock();
        if (!self || !c || c->dead) return;
        c->armed = quic::kNever;
        c->q->on_expiry(quic::now_ns());
        after_io(*self, c);
      })));
}

void Endpoint::Internal::handle_events(Endpoint& ep, const CorePtr& core) {
  std::vector<quic::Event> events;
  while (!core->q->events().empty()) {
    events.clear();
    std::swap(events, core->q->events());
    for (auto& e : events) {
      switch (e.kind) {
        case quic::EventKind::Established:
          on_established(ep, core);
          break;
        case quic::EventKind::StreamOpened:
          core->streams.try_emplace(e.stream);
          core->incoming.push_back(e.stream);
          serve_accept_bi(core);
          break;
        case quic::EventKind::StreamReadable:
          if (core->heard && core->q->heard() && !core->heard->load(std::memory_order_relaxed)) {
            core->heard->store(true, std::memory_order_relaxed);
          }
          try_read(ep, core, e.stream);
          report_stream_closed(core, e.stream);
          break;
        case quic::EventKind::StreamWritable:
          try_writes(ep, core, e.stream);
          report_stream_closed(core, e.stream);
          break;
        case quic::EventKind::StreamsAvailable:
          try_opens(core);
          break;
        case quic::EventKind::CidAdded:
          core->cids.emplace_back(e.cid);
          ep.by_cid_.insert_or_assign(core->cids.back(), core);
          break;
        case quic::EventKind::CidRemoved:
          if (auto it = ep.by_cid_.find(e.cid); it != ep.by_cid_.end() && it->second == core) ep.by_cid_.erase(it);
          std::erase(core->cids, detail::CidKey(e.cid));
          break;
      }
    }
  }
}

}  // namespace kiv::net
