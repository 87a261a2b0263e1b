/*
 * Finds the home's daemon by a ping on its seed socket and starts one when no pong comes back.
 * ensure_daemon probes first, then removes an old failure note, spawns the running executable and
 * polls until a pong, a new note or the end of the start window. Callers and the spawned daemon
 * are tied by no pipe or handle: the socket tells that it is up, the note file why it is not. The
 * outside calls go through DaemonPlatform, except the socket and note file work.
 */
#include "kiv/services/daemon.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "kiv/platform/diag.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::services {

namespace {

constexpr std::size_t kStartFailureMax = 1024;
constexpr std::string_view kNoService = "no controllable service on Linux (none is installed)";

// A probe's answer, and whether its wait ran out.
enum class Probe { Pong, NoAnswer, TimedOut };

// Keeps a spent bound apart from other failures, because wait_for_daemon must charge the first to
// its window, while a refused connection costs next to no time.
Probe probe(std::string_view name, std::chrono::milliseconds bound) {
  auto r = ping_seed(name, bound);
  if (r) return Probe::Pong;
  return r.error().kind == IoErrorKind::TimedOut ? Probe::TimedOut : Probe::NoAnswer;
}

}  // namespace

IoResult<void> ServiceControl::start() const { return std::unexpected(IoError{IoErrorKind::Other, std::string(kNoService)}); }
IoResult<void> ServiceControl::stop() const { return std::unexpected(IoError{IoErrorKind::Other, std::string(kNoService)}); }
ServiceControl service_control() { return ServiceControl{}; }

IoResult<std::string> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "running executable"));
  return p.string();
}

// The services:: prefix is needed: inside this member function a bare current_exe would name the
// field. probe_bound is not listed and so keeps its default.
DaemonPlatform DaemonPlatform::system() {
  return DaemonPlatform{
      .current_exe = services::current_exe,
      .is_elevated = services::is_elevated,
      .spawn_unelevated = services::spawn_unelevated,
      .launch = LaunchOps::system(),
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

IoResult<proto::transport::Connection> open_seed_channel(std::string_view socket_name) {
  auto conn = proto::transport::connect(socket_name);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto h = proto::transport::send_hello(*conn, proto::Role::Brain); !h) return std::unexpected(std::move(h.error()));
  return std::move(*conn);
}

IoResult<void> ping_seed(std::string_view socket_name, std::chrono::milliseconds bound) {
  auto conn = proto::transport::connect(socket_name);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Set before anything is sent, so the read below never starts unbounded.
  if (auto b = conn->set_read_bound(std::chrono::duration_cast<std::chrono::microseconds>(bound)); !b) {
    return std::unexpected(std::move(b.error()));
  }
  // The hello and the ping in one send: the daemon never finds the hello alone, which would
  // make this connection look idle, and so one to close when its places run out.
  const proto::Envelope frames[] = {proto::transport::hello_envelope(proto::Role::Brain),
                                    proto::Envelope::make("ping", nullptr)};
  if (auto w = proto::codec::write_frames(*conn, frames); !w) return std::unexpected(std::move(w.error()));
  auto answer = proto::codec::read_frame(*conn);
  if (!answer) {
    // A socket read that runs out of time may surface as either kind; both become TimedOut, the
    // one kind probe tests for.
    if (answer.error().kind == IoErrorKind::WouldBlock || answer.error().kind == IoErrorKind::TimedOut) {
      return std::unexpected(IoError{IoErrorKind::TimedOut, "seed probe: no answer within its bound"});
    }
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->kind != "pong") return std::unexpected(IoError{IoErrorKind::InvalidData, std::string(kExpectedPong)});
  return {};
}

bool ping_daemon() { return ping_seed(seed_socket_name()).has_value(); }

void leave_start_failure(std::string_view reason) {
  // Without a path or a successful write the reason is lost, and waiting callers end with the
  // timeout message instead.
  if (auto path = platform::socket_path(start_failure_name())) (void)store::write_atomic(*path, reason, 0600);
}

std::optional<std::string> read_start_failure() {
  auto path = platform::socket_path(start_failure_name());
  if (!path) return std::nullopt;
  auto f = store::open_with_options(*path, O_RDONLY);
  if (!f) return std::nullopt;
  // Any process of ours may have written it: take a line's worth.
  std::string text(kStartFailureMax, '\0');
  std::size_t got = 0;
  // Short reads are gathered until end of file, an error or a full buffer: of a 3000-byte note the
  // first 1024 bytes are kept. An empty note gives an empty string, not nullopt, so it still ends
  // a wait.
  while (got < text.size()) {
    const ssize_t n = ::read(f->fd(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return diag::escaped(text);
}

void clear_start_failure() {
  auto path = platform::socket_path(start_failure_name());
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

IoResult<void> wait_for_daemon(const DaemonPlatform& p) {
  const std::string seed = seed_socket_name();
  std::chrono::milliseconds elapsed{0};
  while (elapsed < kStartWindow) {
    const Probe answer = probe(seed, p.probe_bound);
    if (answer == Probe::Pong) return {};
    if (auto why = read_start_failure()) {
      // The first probe came before the note was read; a daemon may have begun answering in
      // between, and then the note is only that of a start that lost.
      if (probe(seed, p.probe_bound) == Probe::Pong) return {};
      return std::unexpected(IoError{IoErrorKind::Other, fmt::format("{}{}", kDaemonStartFailed, *why)});
    }
    if (answer == Probe::TimedOut) elapsed += p.probe_bound;
    if (elapsed >= kStartWindow) break;
    p.sleep(kProbeInterval);
    elapsed += kProbeInterval;
  }
  return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(kDaemonTimedOut)});
}

// Success means a process was launched, not that it serves; only wait_for_daemon finds that out.
IoResult<void> spawn_daemon_detached(const DaemonPlatform& p) {
  auto exe = p.current_exe();
  if (!exe) return std::unexpected(std::move(exe.error()));
  const auto cmd = DaemonCommand::for_program(std::move(*exe));
  const auto outcome = p.spawn_unelevated(cmd.program, cmd.args);
  switch (outcome.kind) {
    case UnelevatedOutcome::Kind::Started:
      return {};
    // Returns rather than falling through to the ladder, which would start the daemon with this
    // process's elevated token.
    case UnelevatedOutcome::Kind::Failed:
      return std::unexpected(IoError{
          IoErrorKind::Other,
          fmt::format("DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny unelevated clients); "
                      "run kiv from an unelevated shell",
                      outcome.error.text())});
    case UnelevatedOutcome::Kind::NotStarted:
      break;
  }
  if (p.is_elevated()) {
    diag::emit("ELEVATED_DAEMON", "no unelevated identity to drop to — daemon inherits the elevated token");
  }
  auto pid = launch_via_ladder(p.launch, cmd.program, cmd.args);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return {};
}

// Takes no lock, so several callers may each spawn a daemon; each then waits for a pong from
// whichever one serves.
IoResult<void> ensure_daemon(const DaemonPlatform& p) {
  if (probe(seed_socket_name(), p.probe_bound) == Probe::Pong) return {};
  const auto service = service_control();
  bool started = false;
  if (service.is_installed()) {
    if (auto r = service.start()) {
      started = true;
    } else {
      diag::emit("DAEMON_SERVICE_START_FALLBACK", fmt::format("{} — starting a manual daemon", r.error().text()));
    }
  }
  if (!started) {
    // Must come before the spawn: clearing afterwards could delete the new daemon's own note and
    // turn its reason into a plain timeout.
    clear_start_failure();  // an earlier start's, not this one's
    if (auto r = spawn_daemon_detached(p); !r) return r;
  }
  return wait_for_daemon(p);
}

IoResult<void> ensure_daemon() { return ensure_daemon(DaemonPlatform::system()); }

}  // namespace kiv::services
