#pragma once
// Pseudo-terminal layer: a pty pair, a child started on its slave side, and the
// master-side handles the broker's surface is built from.
//
// The child is a session leader with the slave as its controlling terminal and
// stdin/stdout/stderr. The line discipline is left cooked (ICANON, ECHO, ICRNL,
// OPOST, ONLCR): clients end a line with a carriage return and the tty turns it
// into a newline. Everything the child needs (argv, envp, exec candidates) is
// built before the start, so the child (which shares our memory until it execs)
// makes only plain system calls.
//
// A child's wait and kill share one state so that a kill can never hit a
// recycled pid: wait blocks with WNOWAIT, then reaps under the state's lock.
//
// The master's handles share one hang-up (a Wake): once the owner hangs the console up, every
// wait on the master returns, reads find the end of the output and writes fail, so nothing the
// child left holding the slave keeps a thread of ours; the master closes once its last handle
// goes, and whatever still holds the slave then finds its terminal hung up.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "kiv/platform/io_error.hpp"
#include "kiv/platform/wake.hpp"

namespace kiv::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// Owns one file descriptor.
class PtyFd {
 public:
  PtyFd() = default;
  explicit PtyFd(int fd) : fd_(fd) {}
  PtyFd(PtyFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PtyFd& operator=(PtyFd&& o) noexcept;
  PtyFd(const PtyFd&) = delete;
  PtyFd& operator=(const PtyFd&) = delete;
  ~PtyFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A program to start under a pty. `env` pairs replace or add to the calling
// process's environment; TERM is xterm-256color when neither sets it. A program without '/' is looked up in the caller's
// PATH; a relative program and relative PATH entries are taken against the
// caller's working directory, not `cwd`.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

class PtyReader {
 public:
  PtyReader(PtyFd fd, std::shared_ptr<const Wake> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  // Reads up to buf.size() bytes; retries EINTR. 0 means end of output: the
  // EIO a master gives once every slave fd has closed counts as the end, and so does a hang-up.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf);
  // One read without waiting: nullopt when no output is there yet.
  IoResult<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buf);
  // Waits until output (or its end, or the hang-up) is there.
  IoResult<void> wait_readable();
  // Waits until output is there or the console takes input again (the reader shares the
  // master, so this also tells when a held write may go on).
  IoResult<void> wait_readable_or_writable();

 private:
  PtyFd fd_;
  std::shared_ptr<const Wake> hangup_;
};

class PtyWriter {
 public:
  PtyWriter(PtyFd fd, std::shared_ptr<const Wake> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  // Writes every byte (retrying EINTR and short writes); blocks while the
  // slave's input buffer is full.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Writes what the slave's input buffer takes now, without waiting: the count written, which
  // is short (maybe 0) when the buffer is full.
  IoResult<std::size_t> write_now(std::span<const std::uint8_t> bytes);
  // Waits until the slave's input buffer takes bytes again (or the slave is gone, or the
  // console was hung up).
  IoResult<void> wait_writable() const;
  // Nothing is buffered on our side; kept so callers flush after a write.
  IoResult<void> flush() { return {}; }

 private:
  IoResult<void> check_hangup() const;

  PtyFd fd_;
  std::shared_ptr<const Wake> hangup_;
};

class PtyMaster {
 public:
  PtyMaster(PtyFd fd, std::shared_ptr<Wake> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  IoResult<PtyReader> clone_reader() const;
  // The one input writer; a second take fails.
  IoResult<PtyWriter> take_writer();
  IoResult<void> resize(PtySize size);
  // Ends every wait of the master's handles for good and closes this one.
  void hang_up();

 private:
  PtyFd fd_;
  std::shared_ptr<Wake> hangup_;
  bool writer_taken_ = false;
};

struct ChildState;

class PtyKiller {
 public:
  explicit PtyKiller(std::shared_ptr<ChildState> s) : state_(std::move(s)) {}
  // SIGKILL unless the child was already reaped.
  IoResult<void> kill();
  // SIGKILL to the process group the child leads (it leads its session), unless it was already
  // reaped: what it started in the background goes with it.
  IoResult<void> kill_group();

 private:
  std::shared_ptr<ChildState> state_;
};

class PtyChild {
 public:
  explicit PtyChild(std::shared_ptr<ChildState> s) : state_(std::move(s)) {}
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;

  std::uint32_t pid() const;
  // Blocks until the child ends; the exit code, or 128 + the signal for a
  // child killed by one. A second call returns the same code. What the child
  // left running in its process group ends with it, as closing a console ends
  // the programs attached to it; only what moved to a group of its own stays.
  IoResult<std::uint32_t> wait();
  PtyKiller clone_killer() const { return PtyKiller(state_); }

 private:
  std::shared_ptr<ChildState> state_;
};

class PtySlave {
 public:
  explicit PtySlave(PtyFd fd) : fd_(std::move(fd)) {}
  // Starts `cmd` with this slave as its controlling terminal.
  IoResult<PtyChild> spawn(const PtyCommand& cmd) const;

 private:
  PtyFd fd_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// Opens a pty pair of `size` (zero pixel size), both ends close-on-exec.
IoResult<PtyPair> open_pty(PtySize size);

}  // namespace kiv::platform
