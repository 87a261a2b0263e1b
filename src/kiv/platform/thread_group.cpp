#include "kiv/platform/thread_group.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kiv::platform {

struct ThreadGroup::State : std::enable_shared_from_this<State> {
  mutable std::mutex mu;
  std::condition_variable ended_cv;
  std::list<std::thread> live;   // the members still running, each its own slot
  std::vector<std::thread> ended;  // bodies returned, not joined yet
};

namespace {

// The group of the running thread; set for a member's whole body, which holds the state.
thread_local ThreadGroup::State* tl_group = nullptr;

std::atomic<ThreadStartSeam> g_start_seam{nullptr};

// Joins threads whose bodies have ended: each is at most a few instructions from its end.
void join_all(std::vector<std::thread>& done) {
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  done.clear();
}

IoResult<void> start_member(const std::shared_ptr<ThreadGroup::State>& state, std::string_view name,
                            std::move_only_function<void()> body) {
  name = name.substr(0, kThreadNameMax);
  if (const ThreadStartSeam seam = g_start_seam.load(std::memory_order_acquire)) {
    if (const int err = seam(name); err != 0) return std::unexpected(IoError::from_errno(err, "start a thread"));
  }
  std::vector<std::thread> done;
  {
    std::lock_guard lk(state->mu);
    done.swap(state->ended);
    auto slot = state->live.emplace(state->live.end());
    try {
      // The lock is held until the slot holds the thread, which takes it again at its end.
      *slot = std::thread([s = state, slot, name = std::string(name),
                           body = std::move(body)]() mutable {
        (void)::pthread_setname_np(::pthread_self(), name.c_str());
        tl_group = s.get();
        body();
        body = nullptr;  // its captures go before the member counts as ended
        tl_group = nullptr;
        std::lock_guard lk(s->mu);
        s->ended.push_back(std::move(*slot));
        s->live.erase(slot);
        s->ended_cv.notify_all();
      });
    } catch (const std::system_error& e) {
      state->live.erase(slot);
      join_all(done);
      return std::unexpected(IoError::from_errno(e.code().value(), "start a thread"));
    }
  }
  join_all(done);
  return {};
}

}  // namespace

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(state_->mu);
    // Still running: they keep the state and end by themselves, as detached threads.
    for (auto& t : state_->live) {
      if (t.joinable()) t.detach();
    }
    done.swap(state_->ended);
  }
  join_all(done);
}

IoResult<void> ThreadGroup::start(std::string_view name, std::move_only_function<void()> body) {
  return start_member(state_, name, std::move(body));
}

bool ThreadGroup::join(std::chrono::milliseconds bound) {
  std::vector<std::thread> done;
  bool all = false;
  {
    std::unique_lock lk(state_->mu);
    all = state_->ended_cv.wait_for(lk, bound, [&] { return state_->live.empty(); });
    done.swap(state_->ended);
  }
  join_all(done);
  return all;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lk(state_->mu);
  return state_->live.size();
}

ThreadStartSeam install_thread_start_seam(ThreadStartSeam seam) {
  return g_start_seam.exchange(seam, std::memory_order_acq_rel);
}

ThreadGroup& process_threads() {
  static ThreadGroup group;
  return group;
}

IoResult<void> start_thread(std::string_view name, std::move_only_function<void()> body) {
  if (tl_group == nullptr) return process_threads().start(name, std::move(body));
  return start_member(tl_group->shared_from_this(), name, std::move(body));
}

}  // namespace kiv::platform
