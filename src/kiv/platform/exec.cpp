#include "kiv/platform/exec.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kiv/platform/local_socket.hpp"

extern char** environ;

namespace kiv::platform {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// `p` against the caller's working directory when relative.
std::string absolute_in(const std::string& base, std::string_view p) {
  if (!p.empty() && p.front() == '/') return std::string(p);
  if (base.empty()) return std::string(p);
  if (p.empty()) return base;
  return fmt::format("{}/{}", base, p);
}

// What execvp would try, decided in the parent.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty()) return {};
  std::string base = current_dir();
  if (program.find('/') != std::string::npos) return {absolute_in(base, program)};
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string d = absolute_in(base, dir);
    out.push_back(d.empty() || d.back() == '/' ? d + program : fmt::format("{}/{}", d, program));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& pairs,
                                   const std::vector<std::string>& remove) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& [n, v] : pairs) {
      if (n == name) {
        dropped = true;
        break;
      }
    }
    for (const auto& n : remove) {
      if (dropped) break;
      dropped = n == name;
    }
    if (!dropped) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [n, v] = pairs[i];
    bool later = false;  // a later pair of the same name wins
    for (std::size_t j = i + 1; j < pairs.size() && !later; ++j) later = pairs[j].first == n;
    if (!later) env.push_back(fmt::format("{}={}", n, v));
  }
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void reap_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

IoResult<ExecPlan> ExecPlan::make(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env,
                                  const std::vector<std::string>& remove) {
  // NUL would silently cut a C string short; '=' in a name would set another variable.
  bool bad = has_nul(program);
  for (const auto& a : args) bad = bad || has_nul(a);
  for (const auto& [n, v] : env) {
    bad = bad || n.empty() || n.find('=') != std::string::npos || has_nul(n) || has_nul(v);
  }
  for (const auto& n : remove) bad = bad || n.find('=') != std::string::npos || has_nul(n);
  if (bad) return std::unexpected(IoError{IoErrorKind::InvalidInput, "invalid program, argument or environment text"});

  ExecPlan plan;
  plan.argv_s_.reserve(args.size() + 1);
  plan.argv_s_.push_back(program);
  plan.argv_s_.insert(plan.argv_s_.end(), args.begin(), args.end());
  plan.env_s_ = build_env(env, remove);
  plan.candidates_ = exec_candidates(program);
  plan.argv_ = c_array(plan.argv_s_);
  plan.envp_ = c_array(plan.env_s_);
  plan.candidate_ptrs_ = c_array(plan.candidates_);
  return plan;
}

void child_fail(int report_fd, int stage, int err) {
  const ChildFailure r{stage, err};
  (void)!::write(report_fd, &r, sizeof r);
  child_exit(127);
}

void child_exit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

namespace {

// What the started child reads: the caller's data, which stays put while the child runs (the
// calling thread is suspended until the child has exec'd or ended).
struct ChildRun {
  char* const* argv;
  char* const* envp;
  const char* const* candidates;
  ChildSetup setup;
  void* ctx;
  int report_fd;
  int max_fd;
};

// In the child, which shares our memory until it execs: plain system calls on its own stack
// frames only. Signals go by the raw calls, so no sanitizer's bookkeeping of handlers (ours,
// shared) is touched.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildRun* run) {
  const int rfd = run->report_fd;
  if (run->setup != nullptr) run->setup(run->ctx, rfd);
  if ((rfd > 3 && ::close_range(3, static_cast<unsigned>(rfd) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(rfd) + 1, ~0u, 0) != 0) {
    for (int fd = 3; fd < run->max_fd; ++fd) {
      if (fd != rfd) ::close(fd);
    }
  }
  // All zero is SIG_DFL, no flags and an empty mask, whatever the kernel's field order.
  struct {
    unsigned long words[4];
  } dfl{};
  const std::uint64_t no_signals = 0;
  for (int s = 1; s < NSIG; ++s) ::syscall(SYS_rt_sigaction, s, &dfl, nullptr, sizeof no_signals);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  int err = ENOENT;
  for (const char* const* c = run->candidates; *c != nullptr; ++c) {
    ::execve(*c, run->argv, run->envp);
    // Like execvp: a miss in one directory moves on, EACCES is kept.
    if (errno == EACCES) {
      err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  child_fail(rfd, kExecStage, err);
}

// vfork: the child borrows our memory and the stack below this frame, so its start costs the
// same however much we hold (fork copied every page table). This frame is never left by the
// child: run_child ends in exec or exit. ThreadSanitizer turns vfork into fork; the child's
// steps are the same either way.
__attribute__((noinline)) pid_t start_child(const ChildRun* run) {
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(run);
  return pid;
}

}  // namespace

std::expected<pid_t, std::variant<IoError, ChildFailure>> start_exec(const ExecPlan& plan, ChildSetup setup,
                                                                   void* ctx) {
  using Fail = std::variant<IoError, ChildFailure>;
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > INT_MAX) max_fd = 65536;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(Fail(IoError::from_errno(errno, "pipe2")));
  Fd report_r{pipe_fds[0]};
  Fd report_w{pipe_fds[1]};
  // Above 0..2 so the child's dup2 onto stdio cannot clobber it.
  if (report_w.get() < 3) {
    Fd low{report_w.release()};
    report_w.reset(::fcntl(low.get(), F_DUPFD_CLOEXEC, 3));
    if (!report_w) return std::unexpected(Fail(IoError::from_errno(errno, "pipe")));
  }

  const ChildRun run{plan.argv(), plan.envp(), plan.candidate_paths(), setup, ctx, report_w.get(),
                     static_cast<int>(max_fd)};
  // Signals stay blocked until the child has reset their dispositions, so no handler of ours
  // runs in it (on our memory).
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = start_child(&run);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(Fail(IoError::from_errno(fork_errno, "vfork")));

  // vfork returns once the child has exec'd or ended; after a plain fork the read waits for it.
  report_w.reset();
  ChildFailure report{};
  ssize_t n;
  while ((n = ::read(report_r.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    reap_blocking(pid, &status);
    return std::unexpected(Fail(report));
  }
  return pid;
}

std::uint32_t exit_code_of(int status) {
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

ChildState::~ChildState() {
  if (reaped_) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  reap_blocking(pid, &status);
}

IoResult<std::uint32_t> ChildState::wait() { return wait_then_reap(false); }
IoResult<std::uint32_t> ChildState::wait_ending_group() { return wait_then_reap(true); }

IoResult<std::uint32_t> ChildState::wait_then_reap(bool end_group) {
  {
    std::lock_guard lk(m_);
    if (reaped_) return code_;
  }
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
  }
  int wait_errno = errno;
  std::lock_guard lk(m_);
  if (reaped_) return code_;  // a concurrent wait got there first
  if (rc < 0) return std::unexpected(IoError::from_errno(wait_errno, "waitid"));
  // The ended leader still holds the group's id: nothing else can have taken it yet.
  if (end_group) (void)::kill(-pid, SIGKILL);
  int status = 0;
  reap_blocking(pid, &status);
  reaped_ = true;
  code_ = exit_code_of(status);
  return code_;
}

IoResult<std::optional<std::uint32_t>> ChildState::try_wait() {
  std::lock_guard lk(m_);
  if (reaped_) return code_;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(IoError::from_errno(errno, "waitpid"));
  if (r == 0) return std::nullopt;
  reaped_ = true;
  code_ = exit_code_of(status);
  return code_;
}

IoResult<void> ChildState::kill() {
  std::lock_guard lk(m_);
  if (reaped_) return {};
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(IoError::from_errno(errno, "kill"));
  return {};
}

IoResult<bool> ChildState::has_exited() {
  std::lock_guard lk(m_);
  if (reaped_) return true;
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (rc < 0) return std::unexpected(IoError::from_errno(errno, "waitid"));
  return info.si_pid != 0;
}

IoResult<void> ChildState::kill_group() {
  std::lock_guard lk(m_);
  if (reaped_) return {};
  if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(IoError::from_errno(errno, "kill"));
  return {};
}

}  // namespace kiv::platform
