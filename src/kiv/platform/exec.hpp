#pragma once
// Start/exec machinery shared by the platform's child processes (pty children, piped children).
//
// Children start by vfork, so a start costs the same however much memory this process holds.
// The child shares our memory until it execs: everything it needs (argv, envp, the paths a PATH
// search would try) is built before, and it makes only plain system calls (no allocation, no
// lock, no exception, no destructor, no write outside its own stack frames). It reports a
// failure of its setup or of exec through a close-on-exec pipe: end of file on that pipe means
// exec succeeded.
//
// ChildState ties a pid to whether it has been reaped, under one lock, so that a kill can never
// hit a recycled pid.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "kiv/platform/io_error.hpp"

namespace kiv::platform {

// A program with its arguments and environment, ready to exec from a started child.
class ExecPlan {
 public:
  // The child's environment is this process's, less the variables named in `remove`, then with
  // the `env` pairs set (a later pair of a name wins), so a pair sets its variable even when
  // `remove` names it too. A program without '/' is looked up in this process's PATH; relative
  // paths are taken against this process's working directory. InvalidInput on a NUL in any text
  // or a bad variable name.
  static IoResult<ExecPlan> make(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 const std::vector<std::string>& remove = {});

  const std::string& program() const { return argv_s_.front(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }
  // The paths exec tries in turn; the same as a null-terminated array, for the child.
  const std::vector<std::string>& candidates() const { return candidates_; }
  const char* const* candidate_paths() const { return candidate_ptrs_.data(); }

  // Moves keep the strings' buffers, so the pointer arrays stay valid.
  ExecPlan(ExecPlan&&) noexcept = default;
  ExecPlan& operator=(ExecPlan&&) noexcept = default;

 private:
  ExecPlan() = default;

  std::vector<std::string> argv_s_, env_s_, candidates_;
  std::vector<char*> argv_, envp_, candidate_ptrs_;
};

// What a started child reported before it could exec: the stage it was at (the caller's own
// numbering; kExecStage for exec itself) and the errno.
struct ChildFailure {
  int stage = 0;
  int err = 0;
};
inline constexpr int kExecStage = 0;

// For a child's setup: reports `stage`/`err` on `report_fd` and exits. Async-signal-safe.
[[noreturn]] void child_fail(int report_fd, int stage, int err);
// Ends a started child that did not exec, by the exit system call itself: a child sharing our
// memory must run none of our exit handlers, and a sanitizer's _exit would run its
// end-of-process checks there and report the parent's threads as never joined.
// Async-signal-safe.
[[noreturn]] void child_exit(int code);

// Setup run in the started child before exec, with the report pipe's fd (always above 2). The
// child shares our memory: it may only make plain system calls, read `ctx`, write nothing but
// its own locals, and reports its own failures with child_fail.
using ChildSetup = void (*)(void* ctx, int report_fd);

// Starts a child (vfork) with every signal blocked; the child runs `setup`, closes every fd
// above 2 except the report pipe, restores default signal dispositions and an empty mask, and
// execs the plan. The calling thread waits until then. Returns the pid once the child has
// exec'd; a ChildFailure (the child already reaped) when it reported one; an IoError when the
// pipe or the start failed.
std::expected<pid_t, std::variant<IoError, ChildFailure>> start_exec(const ExecPlan& plan, ChildSetup setup,
                                                                   void* ctx);

// The exit code of a wait status, or 128 + the signal for a child killed by one.
std::uint32_t exit_code_of(int status);

// One child of ours. Destroying a state whose child was never reaped kills and reaps it, so no
// zombie is left behind.
struct ChildState {
  explicit ChildState(pid_t p) : pid(p) {}
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  ~ChildState();

  // Blocks until the child ends; a second call returns the same code. Waits without reaping,
  // so a concurrent kill still targets our own child, then reaps under the lock.
  IoResult<std::uint32_t> wait();
  // The same for a child that leads its process group, which ends with it: once the child has
  // ended, and before it is reaped (so the group's id cannot have been reused), SIGKILL goes to
  // what is left of the group.
  IoResult<std::uint32_t> wait_ending_group();
  // The exit code when the child has ended (and reaps it), nullopt while it runs.
  IoResult<std::optional<std::uint32_t>> try_wait();
  // SIGKILL unless the child was already reaped.
  IoResult<void> kill();
  // Whether the child has ended, without reaping it: an ended child stays a zombie, so its pid
  // (and the process group it leads) cannot be reused until wait or try_wait reaps it.
  IoResult<bool> has_exited();
  // SIGKILL to the process group the child leads, unless the child was already reaped (then the
  // group's id could belong to someone else). Only for a child started in its own group.
  IoResult<void> kill_group();

  const pid_t pid;

 private:
  IoResult<std::uint32_t> wait_then_reap(bool end_group);

  std::mutex m_;
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

}  // namespace kiv::platform
