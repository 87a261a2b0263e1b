#pragma once
// How an asynchronous operation of the endpoint or of the host's wait primitives completes: a
// handler wrapped so that it runs on its own executor, never inline in the code that completes
// it. Apart from endpoint.hpp so that the wait primitives need not include the endpoint.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace kiv::net::detail {

template <class T>
using Completion = std::move_only_function<void(T)>;

// Wraps an asio completion handler so that invoking it posts to the endpoint's runtime and from
// there dispatches the handler, with its argument, to the handler's associated executor, keeping
// that executor busy until then. Posting straight to the handler's executor would send handlers
// without one of their own (a future's promise) to asio's process-wide thread pool, whose
// threads outlive every runtime. Deferred rather than posted: made on a runtime thread, the
// completion runs on that thread once its current handler returns, instead of waking the other
// worker for it (elsewhere it is an ordinary post). So no handler on the runtime may block
// waiting for a completion it makes.
template <class T, class Handler>
Completion<T> make_completion(Handler&& handler, const asio::any_io_executor& fallback) {
  auto ex = asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked);
  return [h = std::forward<Handler>(handler), ex = std::move(ex), io = fallback](T value) mutable {
    // Boxed: g++ 12 misreads a std::expected moved through two lambdas as maybe-uninitialized.
    asio::defer(io, [h = std::move(h), ex = std::move(ex), v = std::make_unique<T>(std::move(value))]() mutable {
      asio::dispatch(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(*v)); });
    });
  };
}

}  // namespace kiv::net::detail
