#include "kiv/platform/pty.hpp"

#include "kiv/platform/exec.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kiv::platform {

namespace {

IoError last_error(std::string_view context) { return IoError::from_errno(errno, context); }

IoResult<PtyFd> dup_cloexec(int fd, std::string_view context) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(last_error(context));
  return PtyFd(d);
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
  // Non-blocking, so a writer can try without waiting (PtyWriter::write_now); the reader and
  // write_all wait in poll instead. The flag is shared by every dup of the master.
  if (int fl = ::fcntl(master.get(), F_GETFL); fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return std::unexpected(last_error("fcntl O_NONBLOCK"));
  }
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
  // IUTF8: an erase in a cooked line takes a whole UTF-8 character, not its last byte.
  t.c_iflag |= ICRNL | IUTF8;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG;
  if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return std::unexpected(last_error("tcsetattr"));

  auto hangup = Wake::make();
  if (!hangup) return std::unexpected(hangup.error());
  PtyMaster m(std::move(master), std::move(*hangup));
  if (auto r = m.resize(size); !r) return std::unexpected(r.error());
  return PtyPair{std::move(m), PtySlave(std::move(slave))};
}

IoResult<PtyReader> PtyMaster::clone_reader() const {
  auto fd = dup_cloexec(fd_.get(), "cannot clone the pty reader");
  if (!fd) return std::unexpected(fd.error());
  return PtyReader(std::move(*fd), hangup_);
}

IoResult<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return std::unexpected(IoError{IoErrorKind::Other, "the pty writer was already taken"});
  auto fd = dup_cloexec(fd_.get(), "cannot take the pty writer");
  if (!fd) return std::unexpected(fd.error());
  writer_taken_ = true;
  return PtyWriter(std::move(*fd), hangup_);
}

IoResult<void> PtyMaster::resize(PtySize size) {
  if (!fd_.valid()) return std::unexpected(IoError{IoErrorKind::BrokenPipe, "the console has hung up"});
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_error("TIOCSWINSZ"));
  return {};
}

void PtyMaster::hang_up() {
  hangup_->set();
  fd_.reset();
}

namespace {

// Waits until `fd` is ready for `events` (or hung up, or `hangup` is set); EINTR counts as
// ready, the caller retries.
IoResult<void> wait_ready(int fd, short events, const Wake& hangup, std::string_view context) {
  if (auto r = Wake::poll(fd, events, &hangup, context); !r) return std::unexpected(r.error());
  return {};
}

IoError hung_up_error() { return IoError{IoErrorKind::BrokenPipe, "pty write: the console has hung up"}; }

}  // namespace

IoResult<std::optional<std::size_t>> PtyReader::try_read(std::span<std::uint8_t> buf) {
  // A program that left the session may go on writing to the terminal: after the hang-up its
  // output is no longer ours to read.
  if (hangup_->is_set()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    // Linux reports the slave side's last close as EIO on the master.
    if (errno == EIO) return std::size_t{0};
    return std::unexpected(last_error("pty read"));
  }
}

IoResult<void> PtyReader::wait_readable() { return wait_ready(fd_.get(), POLLIN, *hangup_, "pty poll"); }

IoResult<void> PtyReader::wait_readable_or_writable() {
  return wait_ready(fd_.get(), POLLIN | POLLOUT, *hangup_, "pty poll");
}

IoResult<void> PtyWriter::check_hangup() const {
  if (hangup_->is_set()) return std::unexpected(hung_up_error());
  return {};
}

IoResult<void> PtyWriter::wait_writable() const {
  auto revents = Wake::poll(fd_.get(), POLLOUT, hangup_.get(), "pty poll");
  if (!revents) return std::unexpected(revents.error());
  if (auto r = check_hangup(); !r) return r;
  // Once the slave is gone a write finds no room and poll reports only the hang-up: without
  // this the caller would spin.
  if ((*revents & (POLLHUP | POLLERR)) != 0 && (*revents & POLLOUT) == 0) {
    return std::unexpected(hung_up_error());
  }
  return {};
}

IoResult<std::size_t> PtyReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = try_read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n) return **n;
    if (auto r = wait_readable(); !r) return std::unexpected(r.error());
  }
}

IoResult<void> PtyWriter::write_all(std::span<const std::uint8_t> bytes) {
  // A pty master never raises SIGPIPE; a gone slave shows as EIO.
  while (!bytes.empty()) {
    if (auto r = check_hangup(); !r) return r;
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto r = wait_writable(); !r) return std::unexpected(r.error());
        continue;
      }
      return std::unexpected(last_error("pty write"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> PtyWriter::write_now(std::span<const std::uint8_t> bytes) {
  if (auto r = check_hangup(); !r) return std::unexpected(r.error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return std::unexpected(last_error("pty write"));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// ---- child ----

std::uint32_t PtyChild::pid() const { return static_cast<std::uint32_t>(state_->pid); }

IoResult<std::uint32_t> PtyChild::wait() { return state_->wait_ending_group(); }

IoResult<void> PtyKiller::kill() { return state_->kill(); }

IoResult<void> PtyKiller::kill_group() { return state_->kill_group(); }

// ---- spawn ----

namespace {

enum PtyStage : int { kTtyStage = 1, kPtyCwdStage = 2 };

struct SlaveSetup {
  int slave;
  const char* cwd;
};

// In the started child (our memory, see start_exec): the slave becomes the controlling
// terminal and stdio.
void setup_slave(void* ctx, int rfd) {
  const auto* s = static_cast<const SlaveSetup*>(ctx);
  int slave = s->slave;
  if (::setsid() < 0) child_fail(rfd, kTtyStage, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(rfd, kTtyStage, errno);
  if (slave < 3) slave = ::fcntl(slave, F_DUPFD, 3);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(slave, i) < 0) child_fail(rfd, kTtyStage, errno);
  }
  if (s->cwd != nullptr && ::chdir(s->cwd) != 0) child_fail(rfd, kPtyCwdStage, errno);
}

IoError spawn_error(const ChildFailure& r, const PtyCommand& cmd) {
  switch (r.stage) {
    case kTtyStage:
      return IoError::from_errno(r.err, "cannot make the pty the controlling terminal");
    case kPtyCwdStage:
      return IoError::from_errno(r.err, fmt::format("cannot change directory to {}", *cmd.cwd));
    default:
      break;
  }
  return IoError::from_errno(r.err, fmt::format("cannot start {}", cmd.program));
}

}  // namespace

IoResult<PtyChild> PtySlave::spawn(const PtyCommand& cmd) const {
  if (cmd.cwd && cmd.cwd->find('\0') != std::string::npos) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "invalid program, argument or environment text"});
  }
  // The console emulates an xterm; a program left without TERM could not drive it.
  bool names_term = std::getenv("TERM") != nullptr;
  for (const auto& [n, v] : cmd.env) names_term = names_term || n == "TERM";
  auto plan = names_term ? ExecPlan::make(cmd.program, cmd.args, cmd.env) : [&] {
    auto env = cmd.env;
    env.emplace_back("TERM", "xterm-256color");
    return ExecPlan::make(cmd.program, cmd.args, env);
  }();
  if (!plan) return std::unexpected(plan.error());
  SlaveSetup setup{fd_.get(), cmd.cwd ? cmd.cwd->c_str() : nullptr};
  auto pid = start_exec(*plan, setup_slave, &setup);
  if (!pid) {
    if (auto* f = std::get_if<ChildFailure>(&pid.error())) return std::unexpected(spawn_error(*f, cmd));
    return std::unexpected(std::get<IoError>(pid.error()));
  }
  return PtyChild(std::make_shared<ChildState>(*pid));
}

}  // namespace kiv::platform
