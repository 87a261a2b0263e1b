#include "kiv/services/daemon_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/services/resting.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::services {

namespace fs = std::filesystem;
using proto::transport::Connection;
using proto::transport::Listener;

namespace {

// Connections served at once per socket; more are closed unread. Every peer is of our own uid,
// but a stuck or looping client must still not make us hold threads without end.
constexpr int kMaxConnections = 32;
// How long a connection may sit without sending its next frame.
constexpr std::chrono::seconds kIdleBound{30};

void set_read_bound(const Connection& c, std::chrono::seconds bound) {
  const timeval tv{.tv_sec = bound.count(), .tv_usec = 0};
  (void)::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Accepts for the life of the process, each connection on a thread of its own (detached: the
// process ends by _exit, nothing joins them), at most kMaxConnections at once.
void serve_listener(std::shared_ptr<Listener> listener, std::function<void(Connection&)> handler) {
  auto active = std::make_shared<std::atomic<int>>(0);
  auto handle = std::make_shared<const std::function<void(Connection&)>>(std::move(handler));
  std::thread([listener, handle, active] {
    for (;;) {
      auto conn = listener->accept();
      if (!conn) {
        if (conn.error().kind == platform::IoErrorKind::Interrupted) continue;
        diag::emit("DAEMON_ACCEPT", conn.error().text());
        return;
      }
      if (active->fetch_add(1) >= kMaxConnections) {
        active->fetch_sub(1);
        continue;  // closed as it goes out of scope
      }
      std::thread([c = std::move(*conn), handle, active]() mutable {
        set_read_bound(c, kIdleBound);
        if (proto::transport::accept_hello(c, proto::Role::Brain)) (*handle)(c);
        active->fetch_sub(1);
      }).detach();
    }
  }).detach();
}

void answer_pings(Connection& c) {
  for (;;) {
    auto frame = proto::codec::read_frame(c);
    if (!frame || frame->kind != "ping") return;
    if (!proto::codec::write_frame(c, proto::Envelope::make("pong", nullptr))) return;
  }
}

// One clear request per connection: logged as "<TAG>: owner/shell", anything else dropped.
std::function<void(Connection&)> log_clears(std::string_view kind, std::string tag) {
  return [kind, tag = std::move(tag)](Connection& c) {
    auto frame = proto::codec::read_frame(c);
    if (!frame || frame->kind != kind || !frame->payload.is_object()) return;
    const auto& p = frame->payload;
    const auto owner = p.find("owner");
    const auto shell = p.find("shell_id");
    if (owner == p.end() || shell == p.end() || !owner->is_string() || !shell->is_string()) return;
    diag::emit(tag, fmt::format("{}/{}", owner->get<std::string>(), shell->get<std::string>()));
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

std::shared_ptr<Listener> listen_or_log(const std::string& name) {
  auto l = proto::transport::listen(name);
  if (!l) {
    diag::emit("DAEMON_START_FAIL", fmt::format("listen {}: {}", name, l.error().text()));
    return nullptr;
  }
  return std::make_shared<Listener>(std::move(*l));
}

}  // namespace

int daemon_run() {
  auto home = store::home_dir();
  if (!home) {
    diag::emit("DAEMON_START_FAIL", home.error().text());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(*home, ec);

  platform::Fd log(::open((*home / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log) ::dup2(log.get(), STDERR_FILENO);

  const fs::path pid_path = *home / "daemon.pid";
  platform::Fd pid_file(::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!pid_file) {
    diag::emit("DAEMON_START_FAIL", platform::IoError::from_errno(errno, "daemon.pid").text());
    return 1;
  }
  if (::flock(pid_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      diag::emit("DAEMON_START_FAIL", platform::IoError::from_errno(errno, "lock daemon.pid").text());
      return 1;
    }
    diag::emit("DAEMON_ALREADY_RUNNING", fmt::format("pid {}", holder_pid(pid_file.get())));
    return 0;
  }
  const std::string own_pid = std::to_string(::getpid());
  if (::ftruncate(pid_file.get(), 0) != 0 ||
      ::pwrite(pid_file.get(), own_pid.data(), own_pid.size(), 0) != static_cast<ssize_t>(own_pid.size())) {
    diag::emit("DAEMON_START_FAIL", platform::IoError::from_errno(errno, "write daemon.pid").text());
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

  std::vector<std::string> names = {broker_socket_name(), drive_socket_name(), tunnel_socket_name(),
                                    seed_socket_name()};
  auto cleanup = [&] {
    for (const auto& name : names) {
      if (auto path = platform::socket_path(name)) fs::remove(*path, ec);
    }
    fs::remove(pid_path, ec);
  };

  // Attach activity on this daemon's sessions moves their perches' rest states.
  install_attach_rest_step();
  auto broker = broker::Broker::bind_without_net(names[0], *home / "effects.log");
  if (!broker) {
    diag::emit("DAEMON_START_FAIL", fmt::format("bind broker: {}", broker.error().text()));
    cleanup();
    return 1;
  }
  // Detached: the accept loop runs until the process ends.
  std::thread([b = *broker] { (void)b->serve(); }).detach();

  auto drive = listen_or_log(names[1]);
  auto tunnel = listen_or_log(names[2]);
  auto seed = drive && tunnel ? listen_or_log(names[3]) : nullptr;
  if (!seed) {
    cleanup();
    return 1;
  }
  serve_listener(drive, log_clears(kDriveClear, "DRIVE_CLEAR"));
  serve_listener(tunnel, log_clears(kTunnelClear, "TUNNEL_CLEAR"));
  serve_listener(seed, answer_pings);
  diag::emit("DAEMON_RUNNING", fmt::format("pid {} home {}", own_pid, home->string()));

  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
  cleanup();
  diag::emit("DAEMON_STOPPED", fmt::format("pid {} on signal {}", own_pid, sig));
  // Connection threads are still blocked in their sockets; nothing is left to flush.
  ::_exit(0);
}

}  // namespace kiv::services
