#include "kiv/platform/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "kiv/platform/exec.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::platform {

namespace {

// What the children tell the starter over the report pipe, one record per write (a pipe write
// of this size is atomic).
struct Report {
  enum : int { Pid = 1, ForkFailed = 2, SessionFailed = 3, SetupFailed = 4, ExecFailed = 5 };
  int what = 0;
  int value = 0;  // the pid, or the errno
};

void report(int fd, int what, int value) {
  const Report r{what, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// The started program's side; async-signal-safe calls only.
[[noreturn]] void run_program(const ExecPlan& plan, DetachMode mode, int report_fd) {
  const int group = mode == DetachMode::NewSession ? static_cast<int>(::setsid()) : ::setpgid(0, 0);
  if (group < 0) {
    report(report_fd, Report::SessionFailed, errno);
    child_exit(127);
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) {
    report(report_fd, Report::SetupFailed, errno);
    child_exit(127);
  }
  // Nothing of the starter's stays open in the program but the report pipe (close-on-exec).
  if ((report_fd > 3 && ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(report_fd) + 1, ~0u, 0) != 0) {
    report(report_fd, Report::SetupFailed, errno);
    child_exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  for (const auto& path : plan.candidates()) {
    ::execve(path.c_str(), plan.argv(), plan.envp());
    if (errno != ENOENT || err == ENOENT) err = errno;
  }
  report(report_fd, Report::ExecFailed, err);
  child_exit(127);
}

}  // namespace

IoResult<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args, DetachMode mode) {
  auto plan = ExecPlan::make(program, args, {});
  if (!plan) return std::unexpected(std::move(plan.error()));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno, "detached start"));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  // Every signal blocked across the forks, so no handler of ours runs in a child.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t mid = ::fork();
  if (mid == 0) {
    read_end.release();  // close-on-exec in the program; the intermediate exits anyway
    const pid_t started = ::fork();
    if (started < 0) {
      report(write_end.get(), Report::ForkFailed, errno);
      child_exit(1);
    }
    if (started == 0) run_program(*plan, mode, write_end.get());
    report(write_end.get(), Report::Pid, static_cast<int>(started));
    child_exit(0);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (mid < 0) return std::unexpected(IoError::from_errno(fork_errno, "detached start"));
  write_end.reset();

  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file once the intermediate has exited and the program has exec'd or died.
  pid_t started = -1;
  int failed = 0;
  bool failed_setup = false;
  for (;;) {
    Report r;
    const ssize_t n = ::read(read_end.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.what == Report::Pid) {
      started = r.value;
    } else {
      failed = r.value;
      failed_setup = r.what == Report::SessionFailed;
    }
  }
  if (failed != 0) return std::unexpected(IoError::from_errno(failed, failed_setup ? kDetachRefused : "detached start"));
  if (started <= 0) return std::unexpected(IoError{IoErrorKind::Other, "detached start: no process started"});
  return started;
}

}  // namespace kiv::platform
