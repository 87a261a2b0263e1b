/*
 * Starts a program by walking a ladder of launch methods and hands back the pid of the one that
 * worked. launch_via_ladder reads the force setting through ops.env, turns it into four rungs and
 * passes them to run_ladder, which calls ops.run_rung for each. The winning rung travels back with
 * its pid because the log line, the marker file and the in-job warning all depend on it.
 * spawn_with_breakaway_fallback takes a shorter path: it calls run_rung directly, without
 * LaunchOps or the environment.
 */
#include "kiv/services/launch_ladder.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "kiv/platform/detached.hpp"
#include "kiv/platform/diag.hpp"

namespace kiv::services {

namespace {

struct RungInfo {
  LaunchRung rung;
  std::string_view log;
  std::string_view force;
};
// Rows must stay in the order of the enum's values: log_name uses the value as an index, so InJob
// (3) reads the fourth row, "IN_JOB". forced_rung searches by text and does not depend on the
// order.
constexpr RungInfo kRungs[] = {
    {LaunchRung::Wmi, "WMI", "wmi"},
    {LaunchRung::Schtasks, "SCHTASKS", "schtasks"},
    {LaunchRung::Breakaway, "BREAKAWAY", "breakaway"},
    {LaunchRung::InJob, "IN_JOB", "injob"},
};

// The caller's text brings its own verb: "WMI launch: WMI is" becomes "WMI launch: WMI is not
// available on Linux".
IoError unavailable(std::string_view what) { return IoError{IoErrorKind::Other, fmt::format("{} not available on Linux", what)}; }

IoResult<std::uint32_t> detached(const std::string& program, const std::vector<std::string>& args,
                                 platform::DetachMode mode) {
  auto pid = platform::spawn_detached(program, args, mode);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

std::string_view log_name(LaunchRung r) { return kRungs[static_cast<int>(r)].log; }

std::optional<LaunchRung> forced_rung(std::string_view value) {
  for (const auto& r : kRungs) {
    if (r.force == value) return r.rung;
  }
  return std::nullopt;
}

Ladder default_ladder() { return {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob}; }

Ladder ladder_for(std::optional<std::string_view> force_value) {
  if (force_value) {
    // All four slots get the same rung, so a forced rung is retried up to four times and no other
    // is tried.
    if (auto r = forced_rung(*force_value)) return {*r, *r, *r, *r};
  }
  return default_ladder();
}

IoResult<std::uint32_t> run_rung(LaunchRung rung, const std::string& program, const std::vector<std::string>& args) {
  switch (rung) {
    case LaunchRung::Wmi:
      return std::unexpected(unavailable("WMI launch: WMI is"));
    case LaunchRung::Schtasks:
      return std::unexpected(unavailable("schtasks launch: the task scheduler is"));
    case LaunchRung::Breakaway:
      return detached(program, args, platform::DetachMode::NewSession);
    case LaunchRung::InJob:
      return detached(program, args, platform::DetachMode::NewProcessGroup);
  }
  return std::unexpected(IoError{IoErrorKind::InvalidInput, "unknown launch rung"});
}

LaunchOps LaunchOps::system() {
  return LaunchOps{
      .run_rung = services::run_rung,
      .env = [](std::string_view name) -> std::optional<std::string> {
        // The view need not end in a null, which getenv requires, hence the copy.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
  };
}

IoResult<RungStarted> run_ladder(const LaunchOps& ops, const Ladder& ladder, const std::string& program,
                                 const std::vector<std::string>& args) {
  // Replaced by the first failure, so callers see a rung's own error.
  IoError last{IoErrorKind::Other, "no launch rung"};
  for (const auto rung : ladder) {
    auto pid = ops.run_rung(rung, program, args);
    if (pid) return RungStarted{rung, *pid};
    last = std::move(pid.error());
  }
  return std::unexpected(std::move(last));
}

IoResult<std::uint32_t> launch_via_ladder(const LaunchOps& ops, const std::string& program,
                                          const std::vector<std::string>& args) {
  const auto force = ops.env(kForceRungVar);
  // The view borrows from `force`, which lives to the end of this function; the ladder keeps only
  // enum values.
  auto started = run_ladder(ops, ladder_for(force ? std::optional<std::string_view>(*force) : std::nullopt), program,
                            args);
  if (!started) return std::unexpected(std::move(started.error()));
  diag::emit(fmt::format("DAEMON_LAUNCH_VIA_{}", log_name(started->rung)), fmt::format("pid {}", started->pid));
  if (auto marker = ops.env(kRungMarkerVar)) {
    std::ofstream out(*marker, std::ios::binary | std::ios::trunc);
    out << log_name(started->rung);
  }
  if (started->rung == LaunchRung::InJob) {
    diag::emit("DETACH_IN_JOB",
               "daemon launched IN the terminal's Job Object (may be reaped if the launching terminal/tab closes)");
  }
  return started->pid;
}

IoResult<std::uint32_t> spawn_with_breakaway_fallback(const std::string& program, const std::vector<std::string>& args) {
  // The error may be read only when there is no pid, so the order of these two tests matters.
  auto pid = run_rung(LaunchRung::Breakaway, program, args);
  // Only a refused session of its own falls back; a program that cannot start fails either way.
  if (pid || !pid.error().message.starts_with(platform::kDetachRefused)) return pid;
  diag::emit("DETACH_BREAKAWAY_DENIED",
             "launching Job Object forbids breakaway; spawned IN-JOB (may be reaped if the launching terminal closes)");
  return run_rung(LaunchRung::InJob, program, args);
}

}  // namespace kiv::services
