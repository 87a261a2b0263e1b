#pragma once
// Starting a program that outlives its starter: the stand-in for a detached process start.
//
// A double fork: the intermediate child forks the program and exits at once, so the started
// process is never our child (init reaps it) and no zombie is left for a caller that does not
// wait. The started process gets /dev/null as standard input, output and error, this process's
// environment and working directory, default signal handling, and either a session of its own
// (no controlling terminal, so closing the starter's terminal does not end it) or only a new
// process group in the starter's session.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/io_error.hpp"

namespace kiv::platform {

enum class DetachMode {
  NewSession,       // setsid: leads a session and a process group of its own
  NewProcessGroup,  // setpgid: its own group, still in the starter's session
};

// The context of the error when the started process could not get its session or group.
inline constexpr std::string_view kDetachRefused = "detached start: own session or group refused";

// Returns the started program's pid once it has exec'd. A program that cannot be exec'd (not
// found, not executable) is that errno's error and nothing keeps running.
IoResult<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args, DetachMode mode);

}  // namespace kiv::platform
