#include "kiv/platform/child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "kiv/platform/exec.hpp"

namespace kiv::platform {

namespace {

enum Stage : int { kStdioStage = 1 };

struct StdioSetup {
  int in;   // the child's end of the stdin pipe
  int out;  // the child's end of the stdout pipe
};

// In the forked child: the pipe ends become stdin and stdout. Both are above 2 (see
// spawn_piped), so neither dup2 clobbers the other.
void setup_stdio(void* ctx, int rfd) {
  const auto* s = static_cast<const StdioSetup*>(ctx);
  if (::dup2(s->in, 0) < 0 || ::dup2(s->out, 1) < 0) child_fail(rfd, kStdioStage, errno);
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
// our EPIPE raised keeps the process alive without touching its signal dispositions.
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
    int err = errno;
    if (err == EPIPE && !was_pending) {
      timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    result = std::unexpected(IoError::from_errno(err, "pipe write"));
    break;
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

IoResult<bool> PipeWriter::wait_writable_until(std::chrono::steady_clock::time_point deadline) const {
  using namespace std::chrono;
  for (;;) {
    int timeout = -1;
    if (deadline != steady_clock::time_point::max()) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now() + 999us).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
    }
    pollfd p{fd_.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno, "pipe poll"));
  }
}

IoResult<std::size_t> PipeReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "pipe read"));
  }
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_->pid); }
IoResult<std::optional<std::uint32_t>> ChildProcess::try_wait() { return state_->try_wait(); }
IoResult<void> ChildProcess::kill() { return state_->kill(); }
IoResult<std::uint32_t> ChildProcess::wait() { return state_->wait(); }

IoResult<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args) {
  auto plan = ExecPlan::make(program, args, {});
  if (!plan) return std::unexpected(plan.error());
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  StdioSetup setup{in->first.get(), out->second.get()};
  auto pid = fork_exec(*plan, setup_stdio, &setup);
  if (!pid) {
    if (auto* f = std::get_if<ChildFailure>(&pid.error())) {
      if (f->stage == kStdioStage) return std::unexpected(IoError::from_errno(f->err, "cannot set up the child's standard streams"));
      return std::unexpected(IoError::from_errno(f->err));
    }
    return std::unexpected(std::get<IoError>(pid.error()));
  }
  // The child's ends are closed here as `in` and `out` go, so our reader sees the end of the
  // child's output once the child (and anything it handed stdout to) has gone.
  return PipedChild{ChildProcess(std::make_shared<ChildState>(*pid)), PipeWriter(std::move(in->second)),
                    PipeReader(std::move(out->first))};
}

}  // namespace kiv::platform
