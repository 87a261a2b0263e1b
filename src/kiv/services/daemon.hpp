#pragma once
// Making sure the per-home daemon runs: probe its seed socket, and when nothing answers start it
// detached and wait for it to answer.
//
// Every probe's read is bounded (kProbeReadBound): a daemon that accepts and never answers
// (stopped by ^Z, wedged) would otherwise hang every client that ensures it. A probe that runs
// out of time is no answer, and its wait counts toward the start window like a sleep.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/io_error.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/services/deelevate.hpp"
#include "kiv/services/launch_ladder.hpp"

namespace kiv::services {

inline constexpr std::chrono::milliseconds kProbeInterval{25};
inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kProbeReadBound{1000};

inline constexpr std::string_view kDaemonTimedOut = "daemon did not come up within the start window";
inline constexpr std::string_view kExpectedPong = "expected pong";
inline constexpr std::string_view kDaemonStartFailed = "daemon failed to start: ";

// The service-control object. None is installed on Linux: a manual start always follows.
class ServiceControl {
 public:
  bool is_installed() const { return false; }
  bool is_running() const { return false; }
  IoResult<void> start() const;
  IoResult<void> stop() const;
  std::string start_mode() const { return "manual"; }
  std::optional<std::string> autostart_note() const { return std::nullopt; }
};
ServiceControl service_control();

// What starting the daemon runs: the running executable with "daemon", "run", "--detached".
struct DaemonCommand {
  std::string program;
  std::vector<std::string> args;
  static DaemonCommand for_program(std::string program) { return {std::move(program), {"daemon", "run", "--detached"}}; }
};

// The path of the running executable (/proc/self/exe).
IoResult<std::string> current_exe();

// Every platform call and the sleep of ensuring the daemon, so a test can stand in for them.
struct DaemonPlatform {
  std::function<IoResult<std::string>()> current_exe;
  std::function<bool()> is_elevated;
  std::function<UnelevatedOutcome(const std::string&, const std::vector<std::string>&)> spawn_unelevated;
  LaunchOps launch;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Each probe's read bound; a test whose server answers widens it, so that a probe it answers
  // late on a loaded machine still counts as answered.
  std::chrono::milliseconds probe_bound = kProbeReadBound;
  static DaemonPlatform system();
};

// Connect and hello (role brain); nothing is read.
IoResult<proto::transport::Connection> open_seed_channel(std::string_view socket_name);
// "ping" out, one frame back within `bound`: "pong" is success, another kind InvalidData
// "expected pong", no frame in time TimedOut.
IoResult<void> ping_seed(std::string_view socket_name, std::chrono::milliseconds bound = kProbeReadBound);
bool ping_daemon();

// A daemon that cannot start leaves why in a note beside the home's sockets (its standard error
// goes nowhere a caller sees when started detached; its home may not even hold daemon.log).
// Writes the note; failures are ignored. The note stays for every caller waiting on the start
// to read, until the next start clears it before it spawns.
void leave_start_failure(std::string_view reason);
// The note's text (bounded); none without one.
std::optional<std::string> read_start_failure();
void clear_start_failure();

// Probes every 25 ms for at most 5 s, the sleeps and the timed-out probes' waits counted. A
// start failure's note ends the wait at once: "daemon failed to start: <reason>" (unless a
// daemon answers after all, another caller's).
IoResult<void> wait_for_daemon(const DaemonPlatform& p);
IoResult<void> spawn_daemon_detached(const DaemonPlatform& p);
IoResult<void> ensure_daemon(const DaemonPlatform& p);
IoResult<void> ensure_daemon();

}  // namespace kiv::services
