#pragma once
// Plain child processes: each standard stream null, piped or inherited, an optional working
// directory, environment removals and settings, optionally a process group of its own.
// `spawn_piped` is the broker's form for a session's translation binary (stdin and stdout piped,
// stderr inherited).
//
// The parent's pipe ends are close-on-exec, so no other child inherits them, and writes to the
// child's input never raise SIGPIPE: a child that has gone shows as BrokenPipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "kiv/platform/io_error.hpp"
#include "kiv/platform/pty.hpp"
#include "kiv/platform/wake.hpp"

namespace kiv::platform {

struct ChildState;

// The writing end of a pipe.
class PipeWriter {
 public:
  explicit PipeWriter(PtyFd fd) : fd_(std::move(fd)) {}
  // Writes every byte, retrying EINTR and short writes; blocks while the pipe is full.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  // From here on writes never block: write_now writes what the pipe takes, write_all waits for
  // room in poll.
  IoResult<void> set_nonblocking();
  // Writes what the pipe takes now (after set_nonblocking): the count, short or 0 when it is
  // full. A write of at most PIPE_BUF bytes goes whole or not at all.
  IoResult<std::size_t> write_now(std::span<const std::uint8_t> bytes);
  // Waits until the pipe takes bytes again (or its reader is gone) or `deadline` passes, or
  // `wake` (when given) is set: false when the deadline passed or the wake came first.
  IoResult<bool> wait_writable_until(std::chrono::steady_clock::time_point deadline,
                                     const Wake* wake = nullptr) const;
  // Nothing is buffered on our side; kept so callers flush after a record.
  IoResult<void> flush() { return {}; }

 private:
  PtyFd fd_;
};

// The reading end of a pipe.
class PipeReader {
 public:
  explicit PipeReader(PtyFd fd) : fd_(std::move(fd)) {}
  // Reads up to buf.size() bytes, retrying EINTR; 0 is the end of the stream, and so is `wake`
  // (when given) set before bytes come: whoever else holds the pipe's other end open (a
  // program's own helper) cannot keep the reader waiting then.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf, const Wake* wake = nullptr);

 private:
  PtyFd fd_;
};

// A started child. Dropping one whose child was not reaped kills and reaps it, unless it was
// released.
class ChildProcess {
 public:
  explicit ChildProcess(std::shared_ptr<ChildState> s) : state_(std::move(s)) {}

  std::uint32_t pid() const;
  // Hands the child to a reaper and empties this value: the child runs on, and its exit is
  // collected when it comes, so it never lingers as a zombie. Nothing else may be called after.
  void release();
  // Whether the child has ended, leaving it unreaped (see ChildState::has_exited).
  IoResult<bool> has_exited();
  // SIGKILL to the child's process group (a child started with own_process_group), unless the
  // child was reaped already.
  IoResult<void> kill_group();
  // The exit code (128 + signal when killed by one) once the child has ended; nullopt while it
  // runs. Never blocks.
  IoResult<std::optional<std::uint32_t>> try_wait();
  // SIGKILL unless already reaped.
  IoResult<void> kill();
  // Blocks until the child ends.
  IoResult<std::uint32_t> wait();

 private:
  std::shared_ptr<ChildState> state_;
};

// What each standard stream of a child is connected to.
enum class Stdio { Null, Piped, Inherit };

struct SpawnOptions {
  std::vector<std::string> env_remove;                      // removed first, in order
  std::vector<std::pair<std::string, std::string>> env_set;  // then set
  std::optional<std::string> cwd;                            // the caller's when none
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // The child leads a new process group (in the caller's session), so the group can be ended
  // as a whole; processes that later leave it are not part of it.
  bool own_process_group = false;
};

// A started child with our ends of the streams it has piped.
struct SpawnedChild {
  ChildProcess process;
  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;
};

// Starts `program` (looked up in PATH when it has no '/') with `args` after argv[0]. A program
// that cannot start (missing, not executable, a bad working directory) is the system's error.
IoResult<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options);

struct PipedChild {
  ChildProcess process;
  PipeWriter stdin_pipe;
  PipeReader stdout_pipe;
};

// Starts `program` (looked up in PATH when it has no '/') with `args` after argv[0], this
// process's environment and working directory, stdin and stdout piped, stderr inherited.
IoResult<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace kiv::platform
