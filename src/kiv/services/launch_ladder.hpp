#pragma once
// The launch ladder: up to four ways of starting a program detached from the caller, tried in
// order until one starts it.
//
// On Linux two rungs have nothing to stand on and fail with their reason: WMI and the task
// scheduler. Breakaway is a detached start in a session of its own (it leaves the terminal's
// session, as breaking away from the terminal's job does); InJob a new process group inside
// the caller's session, which a closing terminal's hang-up may still reach.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/io_error.hpp"

namespace kiv::services {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

enum class LaunchRung { Wmi = 0, Schtasks = 1, Breakaway = 2, InJob = 3 };
using Ladder = std::array<LaunchRung, 4>;

// "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB".
std::string_view log_name(LaunchRung r);
// "wmi", "schtasks", "breakaway", "injob" (exact case) force that rung; anything else is none.
std::optional<LaunchRung> forced_rung(std::string_view value);
Ladder default_ladder();
// KIV_FORCE_LAUNCH_RUNG's ladder: the forced rung four times, or the default.
Ladder ladder_for(std::optional<std::string_view> force_value);

inline constexpr std::string_view kForceRungVar = "KIV_FORCE_LAUNCH_RUNG";
inline constexpr std::string_view kRungMarkerVar = "KIV_LAUNCH_RUNG_MARKER";

// How a rung starts a program, and where the ladder reads its settings: the system's by default,
// a test's own in tests.
struct LaunchOps {
  std::function<IoResult<std::uint32_t>(LaunchRung, const std::string&, const std::vector<std::string>&)> run_rung;
  std::function<std::optional<std::string>(std::string_view name)> env;
  static LaunchOps system();
};

// The rung itself on this system.
IoResult<std::uint32_t> run_rung(LaunchRung rung, const std::string& program, const std::vector<std::string>& args);

struct RungStarted {
  LaunchRung rung;
  std::uint32_t pid;
};
// The first rung that starts the program; every rung failing is the last one's error.
IoResult<RungStarted> run_ladder(const LaunchOps& ops, const Ladder& ladder, const std::string& program,
                                 const std::vector<std::string>& args);

// The ladder chosen by KIV_FORCE_LAUNCH_RUNG, then "DAEMON_LAUNCH_VIA_<rung>: pid N", the rung's
// name into KIV_LAUNCH_RUNG_MARKER's file (a failed write ignored) and, for InJob, the
// DETACH_IN_JOB warning.
IoResult<std::uint32_t> launch_via_ladder(const LaunchOps& ops, const std::string& program,
                                          const std::vector<std::string>& args);

// A hosted shell's start: Breakaway, and inside the caller's session (with the
// DETACH_BREAKAWAY_DENIED line) when a session of its own is refused.
IoResult<std::uint32_t> spawn_with_breakaway_fallback(const std::string& program, const std::vector<std::string>& args);

}  // namespace kiv::services
