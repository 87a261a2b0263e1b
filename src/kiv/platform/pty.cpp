#include "kiv/platform/pty.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace kiv::platform {

namespace {

IoError last_error(std::string_view context) { return IoError::from_errno(errno, context); }

IoResult<PtyFd> dup_cloexec(int fd, std::string_view context) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(last_error(context));
  return PtyFd(d);
}

std::uint32_t exit_code_of(int status) {
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

// Reaps `pid`, which must be a child of ours.
void reap_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

PtyFd& PtyFd::operator=(PtyFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PtyFd::~PtyFd() { reset(); }

void PtyFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- pair ----

IoResult<PtyPair> open_pty(PtySize size) {
  PtyFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return std::unexpected(last_error("posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(last_error("grantpt"));
  if (::unlockpt(master.get()) != 0) return std::unexpected(last_error("unlockpt"));
  char name[128];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return std::unexpected(IoError::from_errno(err, "ptsname"));
  }
  PtyFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return std::unexpected(last_error(fmt::format("open {}", name)));

  termios t{};
  if (::tcgetattr(slave.get(), &t) != 0) return std::unexpected(last_error("tcgetattr"));
  t.c_iflag |= ICRNL;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG;
  if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return std::unexpected(last_error("tcsetattr"));

  PtyMaster m(std::move(master));
  if (auto r = m.resize(size); !r) return std::unexpected(r.error());
  return PtyPair{std::move(m), PtySlave(std::move(slave))};
}

IoResult<PtyReader> PtyMaster::clone_reader() const {
  auto fd = dup_cloexec(fd_.get(), "cannot clone the pty reader");
  if (!fd) return std::unexpected(fd.error());
  return PtyReader(std::move(*fd));
}

IoResult<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return std::unexpected(IoError{IoErrorKind::Other, "the pty writer was already taken"});
  auto fd = dup_cloexec(fd_.get(), "cannot take the pty writer");
  if (!fd) return std::unexpected(fd.error());
  writer_taken_ = true;
  return PtyWriter(std::move(*fd));
}

IoResult<void> PtyMaster::resize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error("TIOCSWINSZ"));
  return {};
}

IoResult<std::size_t> PtyReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Linux reports the slave side's last close as EIO on the master.
    if (errno == EIO) return 0;
    return std::unexpected(last_error("pty read"));
  }
}

IoResult<void> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  // A pty master never raises SIGPIPE; a gone slave shows as EIO.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error("pty write"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- child ----

struct ChildState {
  pid_t pid;
  std::mutex m;
  bool reaped = false;
  std::uint32_t code = 0;

  explicit ChildState(pid_t p) : pid(p) {}
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  // A child nobody waited for is killed and reaped so it leaves no zombie.
  ~ChildState() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    reap_blocking(pid, &status);
  }
};

std::uint32_t PtyChild::pid() const { return static_cast<std::uint32_t>(state_->pid); }

IoResult<std::uint32_t> PtyChild::wait() {
  {
    std::lock_guard lk(state_->m);
    if (state_->reaped) return state_->code;
  }
  // Wait without reaping, so a concurrent kill still targets our own child.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  int wait_errno = errno;
  std::lock_guard lk(state_->m);
  if (state_->reaped) return state_->code;  // a concurrent wait got there first
  if (rc < 0) return std::unexpected(IoError::from_errno(wait_errno, "waitid"));
  int status = 0;
  reap_blocking(state_->pid, &status);
  state_->reaped = true;
  state_->code = exit_code_of(status);
  return state_->code;
}

IoResult<void> PtyKiller::kill() {
  std::lock_guard lk(state_->m);
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_error("kill"));
  return {};
}

// ---- spawn ----

namespace {

enum class Stage : int { Tty = 1, Cwd = 2, Exec = 3 };

struct ChildReport {
  Stage stage;
  int err;
};

[[noreturn]] void child_fail(int report_fd, Stage stage, int err) {
  ChildReport r{stage, err};
  (void)!::write(report_fd, &r, sizeof r);
  ::_exit(127);
}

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
std::vector<std::string> exec_candidates(const PtyCommand& cmd) {
  if (cmd.program.empty()) return {};
  std::string base = current_dir();
  if (cmd.program.find('/') != std::string::npos) return {absolute_in(base, cmd.program)};
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string d = absolute_in(base, dir);
    out.push_back(d.empty() || d.back() == '/' ? d + cmd.program : fmt::format("{}/{}", d, cmd.program));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> build_env(const PtyCommand& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : cmd.env) {
      if (n == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < cmd.env.size(); ++i) {
    const auto& [n, v] = cmd.env[i];
    bool later = false;  // a later pair of the same name wins
    for (std::size_t j = i + 1; j < cmd.env.size() && !later; ++j) later = cmd.env[j].first == n;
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

IoError spawn_error(const ChildReport& r, const PtyCommand& cmd) {
  switch (r.stage) {
    case Stage::Tty:
      return IoError::from_errno(r.err, "cannot make the pty the controlling terminal");
    case Stage::Cwd:
      return IoError::from_errno(r.err, fmt::format("cannot change directory to {}", *cmd.cwd));
    case Stage::Exec:
      break;
  }
  return IoError::from_errno(r.err, fmt::format("cannot start {}", cmd.program));
}

}  // namespace

IoResult<PtyChild> PtySlave::spawn(const PtyCommand& cmd) const {
  // NUL would silently cut a C string short; '=' in a name would set another variable.
  bool bad = has_nul(cmd.program) || (cmd.cwd && has_nul(*cmd.cwd));
  for (const auto& a : cmd.args) bad = bad || has_nul(a);
  for (const auto& [n, v] : cmd.env) {
    bad = bad || n.empty() || n.find('=') != std::string::npos || has_nul(n) || has_nul(v);
  }
  if (bad) return std::unexpected(IoError{IoErrorKind::InvalidInput, "invalid program, argument or environment text"});

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = build_env(cmd);
  std::vector<std::string> cand_s = exec_candidates(cmd);
  std::vector<char*> argv = c_array(argv_s);
  std::vector<char*> envp = c_array(env_s);
  const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > INT_MAX) max_fd = 65536;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error("pipe2"));
  PtyFd report_r(pipe_fds[0]);
  PtyFd report_w0(pipe_fds[1]);
  // Above 0..2 so the child's dup2 onto stdio cannot clobber it.
  auto report_w = dup_cloexec(report_w0.get(), "pipe");
  if (!report_w) return std::unexpected(report_w.error());
  report_w0.reset();

  // Signals stay blocked across fork so no handler of ours runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    int rfd = report_w->get();
    int slave = fd_.get();
    if (::setsid() < 0) child_fail(rfd, Stage::Tty, errno);
    if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(rfd, Stage::Tty, errno);
    if (slave < 3) slave = ::fcntl(slave, F_DUPFD, 3);
    for (int i = 0; i < 3; ++i) {
      if (::dup2(slave, i) < 0) child_fail(rfd, Stage::Tty, errno);
    }
    if ((rfd > 3 && ::close_range(3, static_cast<unsigned>(rfd) - 1, 0) != 0) ||
        ::close_range(static_cast<unsigned>(rfd) + 1, ~0u, 0) != 0) {
      for (int fd = 3; fd < static_cast<int>(max_fd); ++fd) {
        if (fd != rfd) ::close(fd);
      }
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(rfd, Stage::Cwd, errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = ENOENT;
    for (const auto& c : cand_s) {
      ::execve(c.c_str(), argv.data(), envp.data());
      // Like execvp: a miss in one directory moves on, EACCES is kept.
      if (errno == EACCES) {
        err = EACCES;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        err = errno;
        break;
      }
    }
    child_fail(rfd, Stage::Exec, err);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(IoError::from_errno(fork_errno, "fork"));

  report_w->reset();
  ChildReport report{};
  ssize_t n;
  while ((n = ::read(report_r.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    reap_blocking(pid, &status);
    return std::unexpected(spawn_error(report, cmd));
  }
  return PtyChild(std::make_shared<ChildState>(pid));
}

}  // namespace kiv::platform
