// The coroutine wait primitives' locked parts (coro_wait.hpp).

#include "kiv/net/host/coro_wait.hpp"

namespace kiv::net {

// Both primitives settle their state under mu_ and complete a waiter only after releasing it. A
// caller that cannot finish at once is parked until unlock, notify or close moves its completion
// out and calls it.
void AsyncMutex::lock_impl(detail::Completion<bool> done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    done(false);
    return;
  }
  if (!locked_) {
    locked_ = true;
    lock.unlock();
    done(true);
    return;
  }
  waiters_.push_back(std::move(done));
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || closed_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  // After close() the flag still clears, but lock_impl and try_lock test closed_ as well, so
  // nobody gets in.
  if (waiters_.empty() || closed_) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next(true);  // ownership passes on: locked_ stays set
}

void AsyncMutex::close() {
  std::deque<detail::Completion<bool>> waiters;
  {
    std::lock_guard lock(mu_);
    // locked_ is left alone: a current holder keeps ownership until its own unlock().
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(false);
}

void AsyncSignal::wait_impl(detail::Completion<bool> done) {
  std::unique_lock lock(mu_);
  if (closed_ || notified_) {
    // Closing outranks a stored notify, so the wait then yields false.
    const bool ok = !closed_;
    notified_ = false;
    lock.unlock();
    done(ok);
    return;
  }
  waiter_ = std::move(done);
}

void AsyncSignal::notify() {
  std::optional<detail::Completion<bool>> w;
  {
    std::lock_guard lock(mu_);
    if (!waiter_) {
      // Notifies do not add up: three with nobody waiting let one later wait through.
      notified_ = true;
      return;
    }
    w.swap(waiter_);
  }
  (*w)(true);
}

void AsyncSignal::close() {
  std::optional<detail::Completion<bool>> w;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    w.swap(waiter_);
  }
  if (w) (*w)(false);
}

}  // namespace kiv::net
