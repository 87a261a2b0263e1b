#pragma once
// The de-elevated start. There is none on Linux: no desktop shell holds a token to drop to, and a
// daemon of another uid could not serve its caller anyway (the socket directory is per uid and
// peers of another uid are dropped). So "elevated" is euid 0, and an elevated caller is always
// told NotStarted: it gets the warning line and its own (root's) daemon through the ladder.
#include <cstdint>
#include <string>
#include <vector>

#include "kiv/platform/io_error.hpp"

namespace kiv::services {

struct UnelevatedOutcome {
  enum class Kind { Started, NotStarted, Failed };
  Kind kind = Kind::NotStarted;
  std::uint32_t pid = 0;      // Started
  platform::IoError error{};  // Failed
};

bool is_elevated();
UnelevatedOutcome spawn_unelevated(const std::string& program, const std::vector<std::string>& args);

}  // namespace kiv::services
