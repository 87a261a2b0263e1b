#include "kiv/platform/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "kiv/platform/exec.hpp"
#include "kiv/platform/thread_group.hpp"

namespace kiv::platform {

namespace {

enum Stage : int { kStdioStage = 1, kCwdStage = 2, kGroupStage = 3 };

// What the started child does before exec; every fd here is above 2 (or -1: leave the stream).
struct ChildSetupPlan {
  int stdio[3] = {-1, -1, -1};
  const char* cwd = nullptr;
  bool own_group = false;
};

// In the started child, which shares our memory: plain system calls only (see start_exec).
void setup_child(void* ctx, int rfd) {
  const auto* s = static_cast<const ChildSetupPlan*>(ctx);
  if (s->own_group && ::setpgid(0, 0) != 0) child_fail(rfd, kGroupStage, errno);
  for (int n = 0; n < 3; ++n) {
    if (s->stdio[n] >= 0 && ::dup2(s->stdio[n], n) < 0) child_fail(rfd, kStdioStage, errno);
  }
  if (s->cwd != nullptr && ::chdir(s->cwd) != 0) child_fail(rfd, kCwdStage, errno);
}

IoResult<PtyFd> pipe_end_above_stdio(int fd) {
  PtyFd own(fd);
  if (fd > 2) return own;
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(IoError::from_errno(errno, "pipe"));
  return PtyFd(d);
}

IoResult<std::pair<PtyFd, PtyFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno, "pipe2"));
  auto r = pipe_end_above_stdio(fds[0]);
  auto w = pipe_end_above_stdio(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return std::pair{std::move(*r), std::move(*w)};
}

}  // namespace

namespace {

// One write of at most `bytes`: the count written, 0 when a non-blocking pipe is full.
// SIGPIPE from a write goes to the writing thread, so blocking it here and consuming the one
// our write raised keeps the process alive without touching its signal dispositions. A
// blocking write that moved part of its bytes before the reader went returns that count and
// still raises it, so the check follows every write, not only an EPIPE.
IoResult<std::size_t> write_some(int fd, std::span<const std::uint8_t> bytes) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  IoResult<std::size_t> result = std::size_t{0};
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      result = static_cast<std::size_t>(n);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    result = std::unexpected(IoError::from_errno(errno, "pipe write"));
    break;
  }
  if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace

IoResult<void> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write_some(fd_.get(), bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (auto w = wait_writable_until(std::chrono::steady_clock::time_point::max()); !w) {
        return std::unexpected(w.error());
      }
      continue;
    }
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> PipeWriter::set_nonblocking() {
  const int fl = ::fcntl(fd_.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno, "fcntl O_NONBLOCK"));
  }
  return {};
}

IoResult<std::size_t> PipeWriter::write_now(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = write_some(fd_.get(), bytes.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

IoResult<bool> PipeWriter::wait_writable_until(std::chrono::steady_clock::time_point deadline,
                                               const Wake* wake) const {
  using namespace std::chrono;
  for (;;) {
    if (wake && wake->is_set()) return false;
    int timeout = -1;
    if (deadline != steady_clock::time_point::max()) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now() + 999us).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
    }
    auto r = Wake::poll(fd_.get(), POLLOUT, wake, "pipe poll", timeout);
    if (!r) return std::unexpected(r.error());
    if (*r != 0 && !(wake && wake->is_set())) return true;
  }
}

IoResult<std::size_t> PipeReader::read(std::span<std::uint8_t> buf, const Wake* wake) {
  for (;;) {
    if (wake) {
      // Blocking reads wait here instead, where the wake can end them.
      auto r = Wake::poll(fd_.get(), POLLIN, wake, "pipe poll");
      if (!r) return std::unexpected(r.error());
      if (wake->is_set()) return 0;
      if (*r == 0) continue;
    }
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "pipe read"));
  }
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_->pid); }
IoResult<std::optional<std::uint32_t>> ChildProcess::try_wait() { return state_->try_wait(); }
IoResult<void> ChildProcess::kill() { return state_->kill(); }
IoResult<std::uint32_t> ChildProcess::wait() { return state_->wait(); }

void ChildProcess::release() {
  if (!state_) return;
  // One blocked waiter per released child: it sleeps in waitid until the child ends, so no
  // timer or signal handler is needed, and it holds the state (and with it the pid) until the
  // child is reaped. It is a member of the releaser's thread group. Without a thread the child
  // is left unreaped, which costs a zombie and nothing else.
  (void)start_thread("kiv-child-wait", [state = std::move(state_)] { (void)state->wait(); });
}

IoResult<bool> ChildProcess::has_exited() { return state_->has_exited(); }
IoResult<void> ChildProcess::kill_group() { return state_->kill_group(); }

IoResult<SpawnedChild> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
  auto plan = ExecPlan::make(program, args, options.env_set, options.env_remove);
  if (!plan) return std::unexpected(plan.error());
  if (options.cwd && options.cwd->find('\0') != std::string::npos)
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "invalid working directory text"});

  ChildSetupPlan setup;
  setup.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  setup.own_group = options.own_process_group;
  std::optional<PtyFd> null_fd;
  std::optional<std::pair<PtyFd, PtyFd>> pipes[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int n = 0; n < 3; ++n) {
    if (modes[n] == Stdio::Null) {
      if (!null_fd) {
        const int raw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (raw < 0) return std::unexpected(IoError::from_errno(errno, "/dev/null"));
        auto fd = pipe_end_above_stdio(raw);
        if (!fd) return std::unexpected(fd.error());
        null_fd = std::move(*fd);
      }
      setup.stdio[n] = null_fd->get();
    } else if (modes[n] == Stdio::Piped) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      pipes[n] = std::move(*p);
      // stdin: the child reads the pipe's read end; stdout and stderr: it writes the write end.
      setup.stdio[n] = n == 0 ? pipes[n]->first.get() : pipes[n]->second.get();
    }
  }
  auto pid = start_exec(*plan, setup_child, &setup);
  if (!pid) {
    if (auto* f = std::get_if<ChildFailure>(&pid.error())) {
      switch (f->stage) {
        case kStdioStage: return std::unexpected(IoError::from_errno(f->err, "cannot set up the child's standard streams"));
        case kCwdStage: return std::unexpected(IoError::from_errno(f->err, "cannot enter the working directory"));
        case kGroupStage: return std::unexpected(IoError::from_errno(f->err, "cannot start a process group"));
        default: return std::unexpected(IoError::from_errno(f->err));
      }
    }
    return std::unexpected(std::get<IoError>(pid.error()));
  }
  // The child's ends close here as `pipes` goes, so a reader sees the end of the child's output
  // once the child (and anything it handed the stream to) has gone.
  SpawnedChild out{ChildProcess(std::make_shared<ChildState>(*pid)), std::nullopt, std::nullopt, std::nullopt};
  if (pipes[0]) out.stdin_pipe.emplace(std::move(pipes[0]->second));
  if (pipes[1]) out.stdout_pipe.emplace(std::move(pipes[1]->first));
  if (pipes[2]) out.stderr_pipe.emplace(std::move(pipes[2]->first));
  return out;
}

IoResult<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.stdin_mode = Stdio::Piped;
  o.stdout_mode = Stdio::Piped;
  auto c = spawn_child(program, args, o);
  if (!c) return std::unexpected(std::move(c.error()));
  return PipedChild{std::move(c->process), std::move(*c->stdin_pipe), std::move(*c->stdout_pipe)};
}

}  // namespace kiv::platform
