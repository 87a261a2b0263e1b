#include "kiv/net/pairing/clock.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/pairing/ntp.hpp"

namespace kiv::net::pairing {

std::uint64_t SystemCeremonyClock::now() { return ntp::ceremony_now(); }
std::uint64_t SystemCeremonyClock::now_without_waiting() { return ntp::ceremony_now_without_waiting(); }

std::shared_ptr<CeremonyClock> system_ceremony_clock() { return std::make_shared<SystemCeremonyClock>(); }

namespace {

// The waiting coroutine's completion, taken once by whichever of the read and the bound comes
// first. The bound's timer owns `Keeper`: once the timer's handler is gone (it ran, or its
// runtime shut down) the completion is gone with it, so the reading thread never posts to a
// runtime that no longer exists.
struct Slot {
  std::mutex mu;
  net::detail::Completion<std::uint64_t> done;

  template <class Read>
  void finish(Read read) {
    std::lock_guard lock(mu);
    if (done) std::exchange(done, nullptr)(read());  // only posts: safe under the lock
  }
};

struct Keeper {
  std::shared_ptr<Slot> slot;
  explicit Keeper(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
  Keeper(const Keeper&) = delete;
  ~Keeper() {
    net::detail::Completion<std::uint64_t> dropped;
    std::lock_guard lock(slot->mu);
    dropped = std::exchange(slot->done, nullptr);
  }
};

// The initiation of one read. A named object, not a temporary inside the co_await: g++ 12
// mishandles the lifetime of temporaries there.
struct StartRead {
  std::shared_ptr<CeremonyClock> clock;
  asio::steady_timer* timer;  // the waiting frame's, so it goes with the frame
  asio::any_io_executor ex;
  asio::any_io_executor reads;

  template <class Handler>
  void operator()(Handler&& handler) const {
    // This object lives in the waiting frame, which may be gone as soon as the timer is armed
    // (its handler can run and resume the waiter on another worker), so nothing of it is read
    // after that. The timer comes first: the waiter cannot resume, and its timer go, before.
    auto c = clock;
    auto read_on = reads ? reads : ex;
    auto slot = std::make_shared<Slot>();
    slot->done = net::detail::make_completion<std::uint64_t>(std::forward<Handler>(handler), ex);
    timer->async_wait([c, keeper = std::make_shared<Keeper>(slot)](const std::error_code&) {
      keeper->slot->finish([&] { return c->now_without_waiting(); });
    });
    asio::post(read_on, [slot = std::move(slot), c = std::move(c)] {
      const std::uint64_t t = c->now();
      slot->finish([t] { return t; });
    });
  }
};

}  // namespace

asio::awaitable<std::uint64_t> async_now(std::shared_ptr<CeremonyClock> clock, std::chrono::milliseconds bound,
                                         asio::any_io_executor reads) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, bound);
  const StartRead start{std::move(clock), &timer, ex, std::move(reads)};
  const std::uint64_t t =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::uint64_t)>(start, asio::use_awaitable);
  co_return t;
}

}  // namespace kiv::net::pairing
