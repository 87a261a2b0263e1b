#pragma once
// Small thread-safe wait primitives for the network host's coroutines.
//
// asio's own timers and channels may not be touched from several threads at once; these may:
// every operation takes a plain mutex for a few instructions, and a waiter is completed by
// posting its handler to its own executor, never by running it inline. close() fails every
// present and future wait, so a host that shuts down can free a coroutine parked here.
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/thread_pool.hpp>

#include "kiv/net/endpoint/completion.hpp"

namespace kiv::net {

// A mutex for coroutines: lock() completes with true once the caller owns it, or false when the
// mutex was closed (the caller then owns nothing). Waiters are served in arrival order.
class AsyncMutex {
 public:
  template <class Token>
  auto async_lock(const asio::any_io_executor& ex, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this, ex](auto handler) { lock_impl(detail::make_completion<bool>(std::move(handler), ex)); }, token);
  }
  // Takes the mutex when it is free, without waiting; false when it is held or closed.
  bool try_lock();
  // Hands the mutex to the next waiter, if any.
  void unlock();
  void close();

 private:
  void lock_impl(detail::Completion<bool> done);

  std::mutex mu_;
  bool locked_ = false;
  bool closed_ = false;
  std::deque<detail::Completion<bool>> waiters_;
};

// A one-waiter wake-up: wait() completes with true at the next notify() (or at once when one
// came since the last wait), with false once closed.
class AsyncSignal {
 public:
  template <class Token>
  auto async_wait(const asio::any_io_executor& ex, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this, ex](auto handler) { wait_impl(detail::make_completion<bool>(std::move(handler), ex)); }, token);
  }
  void notify();
  void close();

 private:
  void wait_impl(detail::Completion<bool> done);

  std::mutex mu_;
  bool notified_ = false;
  bool closed_ = false;
  std::optional<detail::Completion<bool>> waiter_;
};

// Runs `f` on `pool` and completes with its result on `ex`, the caller's runtime: for work that
// may block (file reads), which must not hold a runtime worker. Awaited as a named object:
//   const RunOff off{pool, ex, f};
//   R r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(off, asio::use_awaitable);
// (g++ 12 mishandles the lifetime of temporaries inside a co_await.)
template <class F>
struct RunOff {
  using Result = std::invoke_result_t<F&>;
  asio::thread_pool& pool;
  asio::any_io_executor ex;
  F f;

  template <class Handler>
  void operator()(Handler&& handler) const {
    asio::post(pool, [f = f, done = detail::make_completion<Result>(std::forward<Handler>(handler), ex)]() mutable {
      done(f());
    });
  }
};

}  // namespace kiv::net
