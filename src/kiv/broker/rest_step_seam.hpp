#pragma once
// The rest-state step that attach activity drives.
//
// The step itself belongs to the hosted services, which sit above the broker in the library
// order, so the broker only calls through this interface and the services install their step
// at start-up. Until one is installed the step does nothing.
#include <cstdint>
#include <memory>
#include <string_view>

namespace kiv::broker {

// Activity codes a serving attach reports.
inline constexpr std::uint8_t kActivityAttachEnded = 0;    // an attach that held control ended
inline constexpr std::uint8_t kActivityAttachStarted = 4;  // an attach was granted control

class RestStep {
 public:
  virtual ~RestStep() = default;
  // Moves the perch's rest state for one activity. Runs on the reporting thread, which waits
  // for it; whatever it achieves or fails at stays its own business.
  virtual void run(std::string_view perch, std::uint8_t activity) = 0;
};

// The installed step, or the one that does nothing. Safe from any thread.
std::shared_ptr<RestStep> rest_step();
// Installs `step` (null: the one that does nothing) and returns the one it replaces.
std::shared_ptr<RestStep> install_rest_step(std::shared_ptr<RestStep> step);

}  // namespace kiv::broker
