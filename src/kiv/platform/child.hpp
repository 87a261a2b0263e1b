#pragma once
// A plain child process with its standard input and output as pipes and its standard error
// inherited, as the broker runs a session's translation binary.
//
// The parent's pipe ends are close-on-exec, so no other child inherits them, and writes to the
// child's input never raise SIGPIPE: a child that has gone shows as BrokenPipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/platform/io_error.hpp"
#include "kiv/platform/pty.hpp"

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
  // Waits until the pipe takes bytes again (or its reader is gone) or `deadline` passes:
  // false when the deadline passed first.
  IoResult<bool> wait_writable_until(std::chrono::steady_clock::time_point deadline) const;
  // Nothing is buffered on our side; kept so callers flush after a record.
  IoResult<void> flush() { return {}; }

 private:
  PtyFd fd_;
};

// The reading end of a pipe.
class PipeReader {
 public:
  explicit PipeReader(PtyFd fd) : fd_(std::move(fd)) {}
  // Reads up to buf.size() bytes, retrying EINTR; 0 is the end of the stream.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf);

 private:
  PtyFd fd_;
};

// A started child. Dropping one whose child was not reaped kills and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(std::shared_ptr<ChildState> s) : state_(std::move(s)) {}

  std::uint32_t pid() const;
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

struct PipedChild {
  ChildProcess process;
  PipeWriter stdin_pipe;
  PipeReader stdout_pipe;
};

// Starts `program` (looked up in PATH when it has no '/') with `args` after argv[0], this
// process's environment and working directory, stdin and stdout piped, stderr inherited.
IoResult<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace kiv::platform
