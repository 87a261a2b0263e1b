#pragma once
// Named threads that their owner joins.
//
// A group starts each thread under a name and counts it until its body has returned and its
// captures are gone; the owner's join() waits for all of them within a bound and joins them.
// A thread that a member starts with start_thread() is a member too, so the owner of a broker
// joins what its connections, sessions and subscribers started, however deep, without every
// layer handing the group down. A thread started outside any group belongs to the process's
// group, which main joins before it returns.
//
// The group's state is shared with its threads, so a group dropped while members still run
// (an owner that never stops) leaves them to end by themselves, as detached threads would.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "kiv/platform/io_error.hpp"

namespace kiv::platform {

// The longest thread name Linux keeps.
inline constexpr std::size_t kThreadNameMax = 15;

class ThreadGroup {
 public:
  ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts `body` on a new thread named `name` (cut to kThreadNameMax bytes), a member of this
  // group. Fails, with nothing started, when the system refuses a thread.
  IoResult<void> start(std::string_view name, std::move_only_function<void()> body);
  // Waits until no member runs, at most `bound`, and joins every member that has ended. False
  // when some still run after the bound; they stay members and a later join may take them.
  // Must not be called from a member: it would wait for itself.
  bool join(std::chrono::milliseconds bound);
  // Members whose body has not ended yet.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's group: threads started by threads that belong to no group.
ThreadGroup& process_threads();

// Starts `body` as a member of the calling thread's group (the process's when it has none).
IoResult<void> start_thread(std::string_view name, std::move_only_function<void()> body);

// Stands in for the system's answer to each thread start, so a test can refuse one: called with
// the thread's name (cut as above) before it starts, it returns the errno to fail that start with,
// or 0 to let it go ahead. Process-wide; null (the default) asks nothing.
using ThreadStartSeam = int (*)(std::string_view name);
// Installs `seam` and returns the one it replaces.
ThreadStartSeam install_thread_start_seam(ThreadStartSeam seam);

}  // namespace kiv::platform
