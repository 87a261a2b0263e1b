#pragma once
// Named local sockets: Unix domain stream sockets, one file per name in a per-user runtime
// directory ($XDG_RUNTIME_DIR/kiv-core, else /tmp/kiv-core-<uid>).
//
// Access control is twofold: the directory is ours alone (0700, owned by us, checked on every
// use so a directory planted by someone else in /tmp is refused), and every accepted peer's uid
// is checked with SO_PEERCRED, a different uid being dropped before anything is read from it.
//
// Reads map ECONNRESET to end of stream: on Linux a Unix socket closed with unread data makes
// the peer's next read fail with ECONNRESET, although everything the closer sent was delivered
// first. For the reader that is the end of the stream, and it must look like one.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "kiv/platform/io_error.hpp"

namespace kiv::platform {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The per-user socket directory, created 0700 when missing. Refused (PermissionDenied) when it
// is not a directory we own or its mode grants anything to group or others.
IoResult<std::filesystem::path> runtime_dir();

// Creates `dir` 0700 when missing (its parent must exist), then checks it as above.
IoResult<void> ensure_private_dir(const std::filesystem::path& dir);

// The socket file for `name` in the runtime directory. A name that cannot be one file there
// (empty, ".", "..", holding '/' or NUL) or whose path does not fit in sun_path is InvalidInput.
IoResult<std::filesystem::path> socket_path(std::string_view name);

// Whether a peer may stay connected: only our own uid may.
inline bool peer_uid_allowed(uid_t peer, uid_t self) { return peer == self; }

// The uid of the process that connected the socket `fd` (SO_PEERCRED).
IoResult<uid_t> peer_uid(int fd);

enum class Shutdown { Read, Write, Both };

// A connected local socket. read/write/shutdown are const and thread-safe at the descriptor
// level, so one thread may read while another writes and a third shuts the socket down.
class LocalStream {
 public:
  // A descriptor from elsewhere may carry a receive timeout set on it directly; reads look it up
  // whenever they would wait. Streams made by connect and accept start without one.
  explicit LocalStream(Fd fd) : fd_(std::move(fd)) {}
  LocalStream(LocalStream&& o) noexcept;
  LocalStream& operator=(LocalStream&&) = delete;

  // Connects to the listener under `name`. No listener (no file, or a stale file nobody answers
  // on) is NotFound at once; it never waits for one to appear.
  static IoResult<LocalStream> connect(std::string_view name);
  static IoResult<LocalStream> connect_path(const std::filesystem::path& path);

  // One read: the byte count, 0 at end of stream. EINTR comes back as Interrupted.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) const;
  // One send with MSG_NOSIGNAL: a closed peer is BrokenPipe, never SIGPIPE. EINTR as above.
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) const;
  // One gathering send of `a` then `b`; the count covers both.
  IoResult<std::size_t> write2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;
  // One gathering send of every part in order (at most IOV_MAX of them are looked at).
  IoResult<std::size_t> writev(std::span<const std::span<const std::uint8_t>> parts) const;
  // The same without waiting (MSG_DONTWAIT): 0 when the socket's buffer is full.
  IoResult<std::size_t> write2_now(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;
  // Wakes a blocked reader (it sees end of stream) and fails later writes.
  IoResult<void> shutdown(Shutdown how) const;
  // Bounds each read's wait (a read that waits longer fails as WouldBlock); zero takes the bound
  // away. Set it here rather than on the descriptor, so that reads know without asking.
  IoResult<void> set_read_bound(std::chrono::microseconds bound) const;

  // Whether a read would find something now (bytes, or the peer's end) without waiting.
  bool unread() const;

  int native_handle() const { return fd_.get(); }

 private:
  friend class LocalListener;
  enum : std::uint8_t { kBoundUnknown, kUnbounded, kBounded };
  static LocalStream fresh(Fd fd);
  bool read_bounded() const;

  Fd fd_;
  mutable std::atomic<std::uint8_t> bound_{kBoundUnknown};
  // The last read was small and left the socket empty, so the next one waits before it tries:
  // a try would only find nothing. Touched by the reading side alone.
  mutable std::atomic<bool> drained_{false};
};

// Listens under a name. Dropping it closes the socket and removes its file, unless the file has
// been replaced by someone else's meanwhile.
class LocalListener {
 public:
  // A leftover socket file is removed only when nothing answers on it; a live listener under
  // the name is AddrInUse, and a file that is not a socket is AlreadyExists.
  static IoResult<LocalListener> bind(std::string_view name);
  // The same at an explicit path, whose directory the caller vouches for.
  static IoResult<LocalListener> bind_path(const std::filesystem::path& path);

  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();

  // Blocks for the next connection from our own uid; connections from any other uid are closed
  // at once and skipped. After shutdown() it fails with Other "listener shut down".
  IoResult<LocalStream> accept() const;
  // Wakes a blocked accept (from any thread) and makes later ones fail.
  void shutdown() const;

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_.get(); }

 private:
  LocalListener(Fd fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  void remove_file();

  Fd fd_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace kiv::platform
