#pragma once
// Rest states of a perch: active while a remote attach drives it, dormant once that attach ends,
// suspended when told so or when it has been dormant for its bound.
//
// One step reads the perch's info.json, settles the next state from a fixed table and persists
// it, then carries out what the change entails: `.more-done` on leaving active, the wake echo
// (pending notifications surfaced, "sync-pull-now") on becoming active, the perch's shells
// closed on suspension or relaunched on waking, and a request to advertise the node again.
//
// A perch's steps are serialized: the decision and the write happen under the perch's
// `.info.lock`, so two attaches that start at once wake it once and launch its shells once.
// Everything runs on the caller's thread; nothing is kept between steps.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/broker/rest_step_seam.hpp"
#include "kiv/services/daemon.hpp"

namespace kiv::services {

enum class RestState : std::uint8_t { Active = 0, Dormant = 1, Suspended = 2 };

// "active", "dormant", "suspended".
std::string_view rest_state_text(RestState s);
// Exact, case-sensitive; absent or anything else reads as active.
RestState parse_rest_state(const std::optional<std::string>& text);

struct RestEvent {
  enum class Kind : std::uint8_t { AttachEnded = 0, Idle = 1, Suspend = 2, Tick = 3, AttachStarted = 4 };
  Kind kind = Kind::Idle;
  std::uint64_t t = 0;  // Tick only: milliseconds since the Unix epoch

  static RestEvent attach_ended() { return {Kind::AttachEnded, 0}; }
  static RestEvent idle() { return {Kind::Idle, 0}; }
  static RestEvent suspend() { return {Kind::Suspend, 0}; }
  static RestEvent tick(std::uint64_t t) { return {Kind::Tick, t}; }
  static RestEvent attach_started() { return {Kind::AttachStarted, 0}; }
  bool operator==(const RestEvent&) const = default;
};

struct RestTransition {
  bool left_active = false;
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool operator==(const RestTransition&) const = default;
};

using RestResult = std::expected<std::optional<RestTransition>, std::string>;

inline constexpr std::string_view kNotHostedPerch = "info.json absent or unreadable — not a hosted perch";
// Notifications surfaced to a perch that wakes stay quiet for an hour after each surfacing.
inline constexpr std::uint64_t kWakeSurfaceCooldownMs = 3'600'000;

// The new state, none for no change. A bound of 0 is no bound. Pure.
std::optional<RestState> next_rest_state(RestState current, std::optional<std::uint64_t> dormant_since_ms,
                                         RestEvent event, std::optional<std::uint64_t> bound);

// One step on the perch at `perch_dir` (named `perch_name`), `now` in ms since the Unix epoch.
// Persists and echoes; neither cascades nor advertises (run_rest_step does).
RestResult rest_step(const std::filesystem::path& perch_dir, RestEvent event,
                     std::optional<std::uint64_t> default_bound, std::uint64_t now, std::string_view perch_name);

// The entry point: the step on perch_dir(name) at the current time, then, on a transition, the
// cascade to the perch's shells and the advertise request. `daemon` is how a relaunched stdin
// shell makes sure the daemon runs.
RestResult run_rest_step(std::string_view perch_name, RestEvent event, std::optional<std::uint64_t> default_bound,
                         const DaemonPlatform& daemon);
RestResult run_rest_step(std::string_view perch_name, RestEvent event, std::optional<std::uint64_t> default_bound);

// Closes the perch's online shells on suspension, relaunches its offline persistent ones on
// waking; each failure is one SHELL_CASCADE_WARN line.
void cascade_rest_to_shells(std::string_view perch_name, const RestTransition& transition,
                            const DaemonPlatform& daemon);

// Pending notifications surfaced to the perch, then "sync-pull-now"; failures ignored.
void echo_wake(std::string_view perch_name);

// The rest step the attach pump reports to: activity 4 is AttachStarted, 0 AttachEnded, others
// are not rest events. The result is dropped.
class AttachRestStep final : public broker::RestStep {
 public:
  explicit AttachRestStep(DaemonPlatform daemon) : daemon_(std::move(daemon)) {}
  void run(std::string_view perch, std::uint8_t activity) override;

 private:
  DaemonPlatform daemon_;
};

// Installs an AttachRestStep for the attach pump; returns the step it replaces.
std::shared_ptr<broker::RestStep> install_attach_rest_step(DaemonPlatform daemon = DaemonPlatform::system());

}  // namespace kiv::services
