#pragma once
// A sleep that another thread may cut short: for a newcomer waiting for a place, which the one
// who frees a place wakes, and which otherwise wakes itself when a place may have lost its
// protection.
#include <algorithm>
#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace kiv::net {

class Alarm : public std::enable_shared_from_this<Alarm> {
 public:
  static std::shared_ptr<Alarm> make(const asio::any_io_executor& ex) {
    return std::shared_ptr<Alarm>(new Alarm(ex));
  }
  // Completes at `until`, or earlier once woken (a wake that came before the sleep counts):
  // void(). One sleep at a time.
  template <class Token>
  auto async_sleep(std::chrono::steady_clock::time_point until, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [self = shared_from_this(), until](auto handler) {
          asio::dispatch(self->strand_, [self, until, h = std::move(handler)]() mutable {
            if (self->woken_) {
              self->woken_ = false;
              post_to(self->strand_, std::move(h));
              return;
            }
            self->timer_.expires_at(until);
            self->timer_.async_wait([self, h = std::move(h)](const std::error_code&) mutable {
              self->woken_ = false;
              post_to(self->strand_, std::move(h));
            });
          });
        },
        token);
  }
  // From any thread.
  void wake() {
    asio::post(strand_, [self = shared_from_this()] {
      self->woken_ = true;
      self->timer_.cancel();
    });
  }

 private:
  explicit Alarm(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}
  template <class H>
  static void post_to(const asio::strand<asio::any_io_executor>& fallback, H&& h) {
    auto ex = asio::get_associated_executor(h, fallback);
    asio::post(ex, std::forward<H>(h));
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool woken_ = false;  // on the strand
};

}  // namespace kiv::net

namespace kiv::net {

// A round trip above this counts as this much: a peer cannot buy a long protection by slowing
// its own handshake.
inline constexpr std::chrono::milliseconds kAllowedRttCap{1'000};

// How long a peer's next step may take before its place is no longer protected: the local
// floor (scheduling on either side) and `round_trips` of the connection's own round trip.
inline std::chrono::nanoseconds step_allowance(std::chrono::milliseconds floor, std::chrono::nanoseconds rtt,
                                               int round_trips) {
  return floor + round_trips * std::min<std::chrono::nanoseconds>(rtt, kAllowedRttCap);
}

}  // namespace kiv::net
