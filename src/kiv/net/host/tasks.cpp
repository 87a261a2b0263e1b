// The bounded operations a broker thread asks of the host: dialing, opening a stream, sending.

#include "kiv/net/host/host_internal.hpp"
#include "kiv/net/seedproof/exchange.hpp"

namespace kiv::net {

asio::awaitable<IoResult<DialResult>> dial_task(std::shared_ptr<Endpoint> ep, std::shared_ptr<NetShared> sh,
                                                EndpointAddr addr, std::shared_ptr<SeedSource> seeds,
                                                std::optional<SeedProofHooks> hooks, store::NodePublicKey own_key,
                                                json::Value own_addr, std::shared_ptr<Bounded<DialResult>> b) {
  auto r = co_await ep->async_dial(std::move(addr), asio::use_awaitable);
  if (!r) co_return std::unexpected(other(r.error().message()));
  std::shared_ptr<Connection> conn = *r;
  // An expired bound releases the connection being set up; that fails whatever it waits on.
  b->on_abort([weak = std::weak_ptr<Connection>(conn)] {
    if (auto c = weak.lock()) c->close(0, {});
  });
  if (b->expired()) co_return std::unexpected(other("abandoned"));
  std::optional<SubnetSet> proven;
  if (seeds) {
    auto seed_list = co_await read_seeds(*sh, seeds);
    auto outcome = co_await seedproofx::run(conn, own_key, seedproof::SeedProofRole::Dialer, std::move(seed_list),
                                            std::move(hooks), std::move(own_addr));
    if (!outcome.member) {
      // A proof the peer cut short by closing (its caps, say) failed for that, not for the seed.
      if (auto info = conn->close_info(); info && info->by_peer && info->code != 0) {
        co_return std::unexpected(other(info->text()));
      }
      co_return std::unexpected(other(std::string(kNotMemberText)));
    }
    proven = std::move(outcome.current);
  }
  if (!b->commit()) co_return std::unexpected(other("abandoned"));
  co_return register_connection(sh, std::move(conn), std::move(proven), false, nullptr, true);
}

asio::awaitable<IoResult<std::uint64_t>> open_task(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                                   std::uint64_t conn_id, Peer peer,
                                                   std::shared_ptr<Bounded<std::uint64_t>> b) {
  // The peer's credit comes within a round trip of a stream of its ending; a peer that gives
  // none holds us no longer than this.
  auto r = co_await conn->async_open_bi(kOpenCreditWait, asio::use_awaitable);
  if (!r) co_return std::unexpected(other(r.error().text));
  if (!b->commit()) co_return std::unexpected(other("abandoned"));
  std::shared_ptr<Stream> s = *r;
  co_return register_stream(sh, conn_id, std::move(peer), s, s, true);
}

// Hands the send lock on exactly once, whichever of the task and the bound gets there first.
struct SendLock {
  std::shared_ptr<StreamEntry> entry;
  std::atomic<bool> held{true};
  void release() {
    if (held.exchange(false)) entry->send.mu.unlock();
  }
};

asio::awaitable<IoResult<void>> send_task(std::weak_ptr<NetShared> sh, std::shared_ptr<StreamEntry> entry,
                                          quic::Bytes data, bool finish, std::shared_ptr<Bounded<void>> b) {
  auto ex = co_await asio::this_coro::executor;
  const bool locked = co_await entry->send.mu.async_lock(ex, asio::use_awaitable);
  if (!locked) co_return std::unexpected(other("host is closing"));
  auto lock = std::make_shared<SendLock>();
  lock->entry = entry;
  b->on_abort([lock] { lock->release(); });
  if (b->expired()) {
    lock->release();
    co_return std::unexpected(other("abandoned"));
  }
  IoResult<void> result;
  bool finished = false;
  if (auto* s = std::get_if<std::shared_ptr<Stream>>(&entry->send.target)) {
    if (!data.empty()) {
      auto w = co_await (*s)->async_write(std::move(data), asio::use_awaitable);
      if (!w) result = std::unexpected(other(w.error().text));
    }
    if (result && finish && !b->expired()) {
      auto f = co_await (*s)->async_finish(asio::use_awaitable);
      if (!f) result = std::unexpected(other(f.error().text));
      finished = f.has_value();
    }
  } else {
    auto& pipe = std::get<std::shared_ptr<PipeBuffer>>(entry->send.target);
    if (!data.empty()) {
      auto w = co_await pipe->async_write(ex, std::move(data), asio::use_awaitable);
      if (!w) result = std::unexpected(IoError{platform::IoErrorKind::BrokenPipe, w.error().text});
    }
    if (result && finish && !b->expired()) {
      pipe->shutdown_write();
      finished = true;
    }
  }
  lock->release();
  // A finished or failed send side carries nothing more.
  if (finished || !result) stream_ended(sh, entry->id, [](StreamEntry& e) { e.send_done = true; });
  co_return result;
}

// A send whose bytes the stream takes at once, as most do: queued from the caller's thread, so
// the caller waits for no hop onto the runtime and back. Nothing when it must go the slow way
// (a finish, a pipe, a full send buffer, or another send holding the lock); `data` is then
// untouched.
std::optional<IoResult<void>> send_now(const std::shared_ptr<NetShared>& sh, StreamEntry& entry, quic::Bytes& data,
                                       bool finish) {
  auto* s = std::get_if<std::shared_ptr<Stream>>(&entry.send.target);
  if (s == nullptr || finish || data.empty() || !entry.send.mu.try_lock()) return std::nullopt;
  auto w = (*s)->try_write(data);
  entry.send.mu.unlock();
  if (!w) return std::nullopt;
  if (!*w) {
    stream_ended(sh, entry.id, [](StreamEntry& e) { e.send_done = true; });
    return std::unexpected(other(w->error().text));
  }
  return IoResult<void>{};
}

}  // namespace kiv::net
