#include "kiv/services/daemon_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/serve.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/services/daemon.hpp"
#include "kiv/services/resting.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::services {

namespace fs = std::filesystem;
using proto::transport::Listener;

namespace {

// Connections served at once per socket. Every peer is of our own uid, but a stuck or looping
// client must still not make us hold threads without end. Past it the oldest idle one is closed
// to make room: idle clients that dial again whenever they are closed would otherwise hold every
// place.
constexpr int kMaxConnections = 32;
// How long a place is kept before it may be taken to make room. Every client sends its hello and
// its request at once, so this is the time its thread has to read the request (from then on it
// goes last) when the machine is loaded; a probe waits at most this long in the queue, well
// within its read bound.
constexpr std::chrono::milliseconds kPlaceGrace{250};
// How long a connection may live from its accept: each carries one request, so a client that
// trickles it, or sends nothing, still gives its slot back.
constexpr std::chrono::seconds kLifeBound{30};
// The same on the seed socket: a probe's hello and ping come at once and are answered at once,
// so the slots stay free for the clients that ensure this daemon.
constexpr std::chrono::seconds kSeedLifeBound{2};
// How long the stop waits for the hubs' connection threads, which it has shut down.
constexpr std::chrono::seconds kHubStopBound{5};

// In daemon.log when it could be opened, and in the note the starting caller reads.
void start_failed(std::string_view reason) {
  diag::emit("DAEMON_START_FAIL", reason);
  leave_start_failure(reason);
}

// One connection's request, read within the connection's life, answered on `out`.
using Handler = std::function<void(const proto::Envelope& request, proto::ByteWriter& out)>;

// A hub: its listener served by an accept thread, each connection on a thread of its own, at
// most kMaxConnections at once (the oldest idle one making room), all in the daemon's thread
// group. The stop shuts the listener and every connection down.
struct Hub {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<proto::transport::OpenConnections> open = std::make_shared<proto::transport::OpenConnections>(
      kMaxConnections, proto::transport::OpenConnections::AtCap::CloseOldest, kPlaceGrace);

  // The set first: the accept that the listener's shutdown fails finds it closed and is quiet.
  void stop() const {
    open->close();
    listener->shutdown();
  }
};

// The group is shared with the accept thread, which starts the connection threads in it. Null
// when that thread cannot start: the failure is logged as the daemon's start failure.
std::optional<Hub> serve_listener(const std::shared_ptr<platform::ThreadGroup>& threads, std::shared_ptr<Listener> listener,
                   Handler handler, std::chrono::seconds life = kLifeBound) {
  Hub hub{std::move(listener)};
  auto serve_one = [handle = std::make_shared<const Handler>(std::move(handler)),
                    life](proto::transport::Connection c, const proto::transport::Place& place) {
    auto [recv, send] = std::move(c).split();
    proto::transport::DeadlineReader in(recv, life);
    if (!proto::transport::accept_hello(in, proto::Role::Brain)) return;
    auto request = proto::codec::read_frame_held(in);
    if (!request) return;
    place.request_arrived();
    (*handle)(*request, send);
  };
  auto started = threads->start("kiv-hub-accept", [threads, hub, serve_one = std::move(serve_one)]() mutable {
    auto error = proto::transport::serve_connections(*hub.listener, hub.open, *threads, "kiv-hub-conn",
                                                     std::move(serve_one));
    if (!hub.open->closed()) diag::emit("DAEMON_ACCEPT", error.text());
  });
  if (!started) {
    start_failed(fmt::format("start the accept thread of {}: {}", hub.listener->path().string(), started.error().text()));
    return std::nullopt;
  }
  return hub;
}

// One ping per connection, as a probe sends it: a client that keeps its connection to ping
// again holds no slot meanwhile.
void answer_ping(const proto::Envelope& request, proto::ByteWriter& out) {
  if (request.kind == "ping") (void)proto::codec::write_frame(out, proto::Envelope::make("pong", nullptr));
}

// One clear request per connection: logged as "<TAG>: owner/shell" (the peer's texts escaped, so
// they cannot forge lines of the log), anything else dropped.
Handler log_clears(std::string_view kind, std::string tag) {
  return [kind, tag = std::move(tag)](const proto::Envelope& request, proto::ByteWriter&) {
    if (request.kind != kind || !request.payload.is_object()) return;
    const auto& p = request.payload;
    const auto owner = p.find("owner");
    const auto shell = p.find("shell_id");
    if (owner == p.end() || shell == p.end() || !owner->is_string() || !shell->is_string()) return;
    diag::emit(tag, fmt::format("{}/{}", diag::escaped(owner->get_ref<const std::string&>()),
                                diag::escaped(shell->get_ref<const std::string&>())));
  };
}

// The pid of the daemon holding the lock, as its file says (it writes it right after locking).
std::string holder_pid(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "?";
}

// The file a path names, to tell ours from one that took its place.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> id_of_path(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Removes `p` only while it is still the file `id`.
void remove_if_ours(const fs::path& p, const FileId& id) {
  if (id_of_path(p) == id) ::unlink(p.c_str());
}

struct PidLock {
  platform::Fd fd;
  std::optional<FileId> ours;  // none: another daemon holds the lock
};

// The home's pid file, opened and locked. A daemon that stops unlinks its file while holding the
// lock, so a lock won on a file that no longer sits at the path is worth nothing: open again.
// Held elsewhere: the open file without the lock, for the holder's pid.
std::optional<PidLock> lock_pid_file(const fs::path& pid_path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto file = store::open_with_options(pid_path, O_RDWR | O_CREAT, 0600);
    if (!file) {
      start_failed(fmt::format("daemon.pid: {}", file.error().text()));
      return std::nullopt;
    }
    platform::Fd fd(file->release());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        start_failed(platform::IoError::from_errno(errno, "lock daemon.pid").text());
        return std::nullopt;
      }
      return PidLock{std::move(fd), std::nullopt};
    }
    const auto held = id_of_fd(fd.get());
    if (held && id_of_path(pid_path) == held) return PidLock{std::move(fd), *held};
  }
  start_failed("daemon.pid keeps being replaced");
  return std::nullopt;
}

std::shared_ptr<Listener> listen_or_log(const std::string& name) {
  auto l = proto::transport::listen(name);
  if (!l) {
    start_failed(fmt::format("listen {}: {}", name, l.error().text()));
    return nullptr;
  }
  return std::make_shared<Listener>(std::move(*l));
}

}  // namespace

int daemon_run() {
  auto home = store::home_dir();
  if (!home) {
    start_failed(home.error().text());
    return 1;
  }
  // As the store makes it: a home we create is ours alone.
  (void)store::create_dir_all(*home);

  if (auto log = store::open_with_options(*home / "daemon.log", O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    ::dup2(log->fd(), STDERR_FILENO);
  }

  const fs::path pid_path = *home / "daemon.pid";
  auto lock = lock_pid_file(pid_path);
  if (!lock) return 1;
  const platform::Fd& pid_file = lock->fd;
  if (!lock->ours) {
    diag::emit("DAEMON_ALREADY_RUNNING", fmt::format("pid {}", holder_pid(pid_file.get())));
    return 0;
  }
  const std::string own_pid = std::to_string(::getpid());
  if (::ftruncate(pid_file.get(), 0) != 0 ||
      ::pwrite(pid_file.get(), own_pid.data(), own_pid.size(), 0) != static_cast<ssize_t>(own_pid.size())) {
    start_failed(platform::IoError::from_errno(errno, "write daemon.pid").text());
    return 1;
  }

  // Stop signals are taken by sigwait below; blocked before any thread starts, so every thread
  // inherits the mask and none of them is picked to run a default handler.
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTERM);
  ::sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> names = {drive_socket_name(), tunnel_socket_name(), seed_socket_name()};
  // Attach activity on this daemon's sessions moves their perches' rest states.
  install_attach_rest_step();
  auto broker = broker::Broker::bind_without_net(broker_socket_name(), *home / "effects.log");
  if (!broker) {
    start_failed(fmt::format("bind broker: {}", broker.error().text()));
    remove_if_ours(pid_path, *lock->ours);
    return 1;
  }
  auto threads = std::make_shared<platform::ThreadGroup>();
  std::vector<Hub> hubs;
  // The broker's stop ends its sessions' programs (nobody could reach them once we are gone)
  // and removes its socket file; each listener removes its own file as it goes, so a start that
  // fails on a name another process answers leaves that process's socket alone.
  auto stop_all = [&] {
    // The seed socket first: a daemon that answers no ping is one that is going.
    for (const Hub& h : hubs) h.stop();
    (*broker)->stop();
    if (!threads->join(kHubStopBound)) diag::emit("DAEMON_STOP", "a connection thread was left to itself");
    hubs.clear();
    broker->reset();
    remove_if_ours(pid_path, *lock->ours);
  };

  const Handler handlers[] = {log_clears(kDriveClear, "DRIVE_CLEAR"), log_clears(kTunnelClear, "TUNNEL_CLEAR"),
                              answer_ping};
  // A daemon that cannot serve its broker is not up, whatever else it answers.
  if (auto started = threads->start("kiv-accept", [b = *broker] { (void)b->serve(); }); !started) {
    start_failed(fmt::format("start the broker's accept thread: {}", started.error().text()));
    stop_all();
    return 1;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto l = listen_or_log(names[i]);
    if (!l) {
      stop_all();
      return 1;
    }
    auto hub = serve_listener(threads, std::move(l), handlers[i], i + 1 == names.size() ? kSeedLifeBound : kLifeBound);
    if (!hub) {
      stop_all();
      return 1;
    }
    hubs.push_back(std::move(*hub));
  }
  diag::emit("DAEMON_RUNNING", fmt::format("pid {} home {}", own_pid, home->string()));

  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
  stop_all();
  diag::emit("DAEMON_STOPPED", fmt::format("pid {} on signal {}", own_pid, sig));
  return 0;
}

}  // namespace kiv::services
