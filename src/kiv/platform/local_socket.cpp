#include "kiv/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kiv::platform {
namespace {

constexpr int kBacklog = SOMAXCONN;
constexpr useconds_t kAcceptRetryMicros = 50'000;

IoError make_error(IoErrorKind kind, std::string msg) { return IoError{kind, std::move(msg)}; }

IoResult<sockaddr_un> make_addr(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) {
    return std::unexpected(make_error(
        IoErrorKind::InvalidInput,
        fmt::format("socket path is too long for a Unix socket ({} bytes, at most {}): {}", s.size(),
                    sizeof addr.sun_path - 1, s)));
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

IoResult<Fd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "socket"));
  return Fd(fd);
}

// connect(2), retried on EINTR; returns the errno, 0 on success.
int connect_raw(int fd, const sockaddr_un& addr) {
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // An interrupted connect carries on in the background; EALREADY/EISCONN report on it.
    return errno;
  }
  return 0;
}

// Whether some process accepts connections at `addr` right now.
bool someone_answers(const sockaddr_un& addr) {
  auto s = new_socket();
  if (!s) return false;
  int err = connect_raw(s->get(), addr);
  // Anything but "refused" or "gone" means there may be a listener; leave the file alone.
  return err != ECONNREFUSED && err != ENOENT;
}

// Serialises bind-after-stale-check among processes of this user, so two listeners starting at
// once cannot both judge a file stale and one remove the other's fresh socket.
class DirLock {
 public:
  explicit DirLock(const std::filesystem::path& dir) {
    fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  Fd fd_;  // closing releases the lock
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits away; make it exactly 0700.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return std::unexpected(IoError::from_errno(errno, fmt::format("chmod {}", dir.native())));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("create {}", dir.native())));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("stat {}", dir.native())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(make_error(IoErrorKind::PermissionDenied,
                                      fmt::format("{} is not a directory", dir.native())));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(make_error(
        IoErrorKind::PermissionDenied,
        fmt::format("{} is owned by uid {}, not by us (uid {})", dir.native(), st.st_uid, ::geteuid())));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        make_error(IoErrorKind::PermissionDenied,
                   fmt::format("{} has mode {:o}; it must grant nothing to group or others",
                               dir.native(), st.st_mode & 07777)));
  }
  return {};
}

IoResult<std::filesystem::path> runtime_dir() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') {
    dir = std::filesystem::path(xdg) / "kiv-core";
  } else {
    dir = fmt::format("/tmp/kiv-core-{}", ::geteuid());
  }
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

IoResult<std::filesystem::path> socket_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
      name.find('\0') != name.npos) {
    return std::unexpected(
        make_error(IoErrorKind::InvalidInput, fmt::format("unusable local socket name \"{}\"", name)));
  }
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / std::string(name);
  if (auto addr = make_addr(path); !addr) return std::unexpected(addr.error());
  return path;
}

IoResult<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(IoError::from_errno(errno, "SO_PEERCRED"));
  }
  return cred.uid;
}

// ---- LocalStream ----------------------------------------------------------------------------

IoResult<LocalStream> LocalStream::connect(std::string_view name) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(path.error());
  return connect_path(*path);
}

IoResult<LocalStream> LocalStream::connect_path(const std::filesystem::path& path) {
  auto addr = make_addr(path);
  if (!addr) return std::unexpected(addr.error());
  auto sock = new_socket();
  if (!sock) return std::unexpected(sock.error());
  int err = connect_raw(sock->get(), *addr);
  if (err == ENOENT || err == ECONNREFUSED) {
    // A stale file is as good as none: nobody listens under the name.
    return std::unexpected(make_error(
        IoErrorKind::NotFound, fmt::format("no listener at {}: {}", path.native(), std::strerror(err))));
  }
  if (err != 0) return std::unexpected(IoError::from_errno(err, fmt::format("connect {}", path.native())));
  return LocalStream::fresh(std::move(*sock));
}

namespace {

// Whether the socket has a receive timeout (SO_RCVTIMEO), which only a blocking recv honours.
bool has_read_bound(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0);
}

}  // namespace

LocalStream::LocalStream(LocalStream&& o) noexcept
    : fd_(std::move(o.fd_)),
      bound_(o.bound_.load(std::memory_order_relaxed)),
      drained_(o.drained_.load(std::memory_order_relaxed)) {}

LocalStream LocalStream::fresh(Fd fd) {
  LocalStream s(std::move(fd));
  s.bound_.store(kUnbounded, std::memory_order_relaxed);
  return s;
}

namespace {
// A request or a keystroke's frame is some 100 bytes; a burst's reads are kilobytes.
constexpr std::size_t kSmallRead = 1024;
}  // namespace

bool LocalStream::read_bounded() const {
  const auto b = bound_.load(std::memory_order_relaxed);
  return b == kBoundUnknown ? has_read_bound(fd_.get()) : b == kBounded;
}

IoResult<void> LocalStream::set_read_bound(std::chrono::microseconds bound) const {
  const timeval tv{.tv_sec = static_cast<time_t>(bound.count() / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(bound.count() % 1'000'000)};
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno, "set read bound"));
  }
  bound_.store(bound.count() > 0 ? kBounded : kUnbounded, std::memory_order_relaxed);
  return {};
}

bool LocalStream::unread() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

IoResult<std::size_t> LocalStream::read(std::span<std::uint8_t> buf) const {
  // A reader blocked in recv is woken each time the peer drains what we sent (the socket's
  // write-space wake-ups share its wait queue), which for a connection carrying a burst of
  // output is once per frame the peer reads. poll waits for input only; a receive timeout,
  // though, is honoured only by a blocking recv.
  bool wait = drained_.exchange(false, std::memory_order_relaxed);
  for (int flags = MSG_DONTWAIT;;) {
    if (wait) {
      wait = false;
      if (read_bounded()) {
        flags = 0;
      } else {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) return std::unexpected(IoError::from_errno(errno));
      }
    }
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), flags);
    if (n >= 0) {
      // Only after a small read: in a burst the next recv most often finds more already, and
      // polling first would cost a reader of bulk output a call per read.
      const auto got = static_cast<std::size_t>(n);
      drained_.store(got > 0 && got < buf.size() && got < kSmallRead, std::memory_order_relaxed);
      return static_cast<std::size_t>(n);
    }
    if (errno == ECONNRESET) return 0;  // the peer closed with our data unread: end of stream
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || flags == 0) return std::unexpected(IoError::from_errno(errno));
    wait = true;
  }
}

IoResult<std::size_t> LocalStream::write(std::span<const std::uint8_t> buf) const {
  ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  return std::unexpected(IoError::from_errno(errno));
}

namespace {

// One sendmsg over the given parts. Without waiting, a full socket buffer reads as 0 bytes
// written.
IoResult<std::size_t> send_parts(int fd, iovec* iov, std::size_t n_iov, bool wait) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n_iov;
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!wait && errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace

IoResult<std::size_t> LocalStream::write2(std::span<const std::uint8_t> a,
                                          std::span<const std::uint8_t> b) const {
  iovec iov[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()},
                  {const_cast<std::uint8_t*>(b.data()), b.size()}};
  return send_parts(fd_.get(), iov, 2, true);
}

IoResult<std::size_t> LocalStream::writev(std::span<const std::span<const std::uint8_t>> parts) const {
  constexpr std::size_t kMaxParts = 64;
  iovec iov[kMaxParts];
  std::size_t n_iov = 0;
  for (const auto& p : parts) {
    if (n_iov == kMaxParts) break;
    if (p.empty()) continue;
    iov[n_iov++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  }
  return send_parts(fd_.get(), iov, n_iov, true);
}

IoResult<std::size_t> LocalStream::write2_now(std::span<const std::uint8_t> a,
                                              std::span<const std::uint8_t> b) const {
  iovec iov[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()},
                  {const_cast<std::uint8_t*>(b.data()), b.size()}};
  return send_parts(fd_.get(), iov, 2, false);
}

IoResult<void> LocalStream::shutdown(Shutdown how) const {
  int h = how == Shutdown::Read ? SHUT_RD : how == Shutdown::Write ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(fd_.get(), h) != 0 && errno != ENOTCONN) {
    return std::unexpected(IoError::from_errno(errno, "shutdown"));
  }
  return {};
}

// ---- LocalListener --------------------------------------------------------------------------

IoResult<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(path.error());
  return bind_path(*path);
}

IoResult<LocalListener> LocalListener::bind_path(const std::filesystem::path& path) {
  auto addr = make_addr(path);
  if (!addr) return std::unexpected(addr.error());
  auto sock = new_socket();
  if (!sock) return std::unexpected(sock.error());
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);

  DirLock lock(path.parent_path());
  if (::bind(sock->get(), sa, sizeof *addr) != 0) {
    if (errno != EADDRINUSE) {
      return std::unexpected(IoError::from_errno(errno, fmt::format("bind {}", path.native())));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return std::unexpected(make_error(
          IoErrorKind::AlreadyExists, fmt::format("{} exists and is not a socket", path.native())));
    }
    if (someone_answers(*addr)) {
      return std::unexpected(make_error(
          IoErrorKind::AddrInUse, fmt::format("a listener already answers at {}", path.native())));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno, fmt::format("remove stale {}", path.native())));
    }
    if (::bind(sock->get(), sa, sizeof *addr) != 0) {
      return std::unexpected(IoError::from_errno(errno, fmt::format("bind {}", path.native())));
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("stat {}", path.native())));
  }
  LocalListener listener(std::move(*sock), path, st.st_dev, st.st_ino);
  if (::listen(listener.fd_.get(), kBacklog) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("listen {}", path.native())));
  }
  return listener;
}

LocalListener::LocalListener(LocalListener&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {
  o.path_.clear();
}

LocalListener& LocalListener::operator=(LocalListener&& o) noexcept {
  if (this != &o) {
    remove_file();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.path_.clear();
  }
  return *this;
}

LocalListener::~LocalListener() { remove_file(); }

void LocalListener::remove_file() {
  if (path_.empty()) return;
  struct stat st {};
  // Only our own file: a later listener may have replaced it after ours went stale.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

IoResult<LocalStream> LocalListener::accept() const {
  const uid_t self = ::geteuid();
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EINVAL) return std::unexpected(make_error(IoErrorKind::Other, "listener shut down"));
      // Out of descriptors or buffers for now: the connection waits in the backlog until some
      // are freed. Failing would end the caller's accept loop for good over a passing burst.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(kAcceptRetryMicros);
        continue;
      }
      return std::unexpected(IoError::from_errno(errno, "accept"));
    }
    Fd conn(fd);
    auto uid = peer_uid(conn.get());
    if (!uid || !peer_uid_allowed(*uid, self)) continue;  // dropped unread
    return LocalStream::fresh(std::move(conn));
  }
}

void LocalListener::shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace kiv::platform
