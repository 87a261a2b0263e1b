/*
 * Only the effective uid is consulted; the unelevated start ignores its arguments and launches
 * nothing.
 */
#include "kiv/services/deelevate.hpp"

#include <unistd.h>

namespace kiv::services {

bool is_elevated() { return ::geteuid() == 0; }

UnelevatedOutcome spawn_unelevated(const std::string&, const std::vector<std::string>&) {
  return UnelevatedOutcome{UnelevatedOutcome::Kind::NotStarted, 0, {}};
}

}  // namespace kiv::services
