/*
 * Moves a perch between active, dormant and suspended, and carries each change to whatever depends
 * on it. An event enters through run_rest_step, rest_step decides and persists the new state under
 * the record's lock, and only a real transition goes on to the shells and the advertise request.
 * Waking also surfaces pending notifications and asks for a sync, once the new state has been
 * stored. Attach activity reaches the same path through AttachRestStep. Failures of these
 * follow-up actions are logged or dropped and do not undo the stored state.
 */
#include "kiv/services/resting.hpp"

#include <fmt/format.h>

#include "kiv/broker/brain.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/runtime/adapter_registry.hpp"
#include "kiv/services/marker.hpp"
#include "kiv/services/notif_surfacing.hpp"
#include "kiv/services/registryhost.hpp"
#include "kiv/services/shellhost.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::services {

namespace {

constexpr std::string_view kActive = "active";
constexpr std::string_view kDormant = "dormant";
constexpr std::string_view kSuspended = "suspended";

// Tick on a dormant perch: suspended once it has been dormant for the bound. A clock that reads
// earlier than the stamp counts as no time passed.
bool dormant_long_enough(std::optional<std::uint64_t> since, std::uint64_t t, std::optional<std::uint64_t> bound) {
  // Without a bound, with a bound of 0 or without a stamp, a tick never suspends. Otherwise
  // reaching the bound is enough: a stamp of 1000 and a bound of 500 suspend at 1500 but not at
  // 1499.
  if (!bound || *bound == 0 || !since) return false;
  const std::uint64_t elapsed = t > *since ? t - *since : 0;
  return elapsed >= *bound;
}

}  // namespace

std::string_view rest_state_text(RestState s) {
  switch (s) {
    case RestState::Active:
      return kActive;
    case RestState::Dormant:
      return kDormant;
    case RestState::Suspended:
      return kSuspended;
  }
  // Reached only when s holds a value outside the enumerators; it reads as active, like unknown
  // text in parse_rest_state.
  return kActive;
}

RestState parse_rest_state(const std::optional<std::string>& text) {
  // An absent value compares unequal to both names and so falls through to active.
  if (text == kDormant) return RestState::Dormant;
  if (text == kSuspended) return RestState::Suspended;
  return RestState::Active;
}

std::optional<RestState> next_rest_state(RestState current, std::optional<std::uint64_t> dormant_since_ms,
                                         RestEvent event, std::optional<std::uint64_t> bound) {
  using K = RestEvent::Kind;
  switch (current) {
    case RestState::Active:
      if (event.kind == K::AttachEnded || event.kind == K::Idle) return RestState::Dormant;
      if (event.kind == K::Suspend) return RestState::Suspended;
      return std::nullopt;
    case RestState::Dormant:
      if (event.kind == K::Suspend) return RestState::Suspended;
      if (event.kind == K::AttachStarted) return RestState::Active;
      if (event.kind == K::Tick && dormant_long_enough(dormant_since_ms, event.t, bound)) return RestState::Suspended;
      // Idle and AttachEnded change nothing here, so repeated ones do not renew the stamp and
      // cannot put off the suspension.
      return std::nullopt;
    case RestState::Suspended:
      // Only a starting attach leaves this state; ticks and further suspend requests are no
      // change.
      if (event.kind == K::AttachStarted) return RestState::Active;
      return std::nullopt;
  }
  return std::nullopt;
}

RestResult rest_step(const std::filesystem::path& perch_dir, RestEvent event,
                     std::optional<std::uint64_t> default_bound, std::uint64_t now, std::string_view perch_name) {
  // A directory without a record is no hosted perch: leave it exactly as it is (not even the
  // lock file is made).
  if (!store::read_info(perch_dir)) return std::unexpected(std::string(kNotHostedPerch));

  // Decided again under the lock, on the record as it is now: a step that raced this one has
  // already moved it, and this one then sees no change.
  std::optional<RestTransition> transition;
  auto persisted = store::update_info_if(perch_dir, [&](store::InfoJson& info) {
    const RestState current = parse_rest_state(info.rest_state);
    // Presence decides, not value: a perch that stores 0 switches automatic suspension off for
    // itself even when the default bound is, say, 60000.
    const auto bound = info.auto_suspend_after_ms ? info.auto_suspend_after_ms : default_bound;
    const auto next = next_rest_state(current, info.dormant_since_ms, event, bound);
    // Returning false reports no change, which the caller receives as a success holding an empty
    // transition.
    if (!next) return false;
    transition = RestTransition{current == RestState::Active && *next != RestState::Active, current, *next};
    // Touched before the new state is written, so the marker can exist even if persisting then
    // fails. Its own failure does not stop the step.
    if (transition->left_active) (void)touch_marker(perch_dir / ".more-done");
    info.rest_state.emplace(rest_state_text(*next));
    // The stamp exists only while the perch is dormant; clearing it on the other states keeps an
    // old one from counting toward a later bound.
    info.dormant_since_ms = *next == RestState::Dormant ? std::optional<std::uint64_t>(now) : std::nullopt;
    return true;
  });
  if (!persisted) return std::unexpected(fmt::format("persist rest state: {}", persisted.error().text()));
  if (!*persisted) return std::optional<RestTransition>{};
  // Runs after the update has returned, not inside its callback. The transition is set by now,
  // because the callback assigns it before returning true.
  if (transition->to == RestState::Active) echo_wake(perch_name);
  return transition;
}

RestResult run_rest_step(std::string_view perch_name, RestEvent event, std::optional<std::uint64_t> default_bound,
                         const DaemonPlatform& daemon) {
  auto dir = store::perch_dir(perch_name);
  if (!dir) return std::unexpected(dir.error().message);
  auto result = rest_step(*dir, event, default_bound, broker::now_unix_ms(), perch_name);
  // An error or an unchanged state stops here, so an event that repeats neither touches the shells
  // nor asks for another advertisement.
  if (result && *result) {
    cascade_rest_to_shells(perch_name, **result, daemon);
    request_advertise();
  }
  return result;
}

RestResult run_rest_step(std::string_view perch_name, RestEvent event, std::optional<std::uint64_t> default_bound) {
  return run_rest_step(perch_name, event, default_bound, DaemonPlatform::system());
}

void cascade_rest_to_shells(std::string_view perch_name, const RestTransition& transition,
                            const DaemonPlatform& daemon) {
  const bool going_down = transition.to == RestState::Suspended;
  const bool going_up = transition.to == RestState::Active && transition.from != RestState::Active;
  // Going from active to dormant leaves the shells as they are; only suspension closes them and
  // only a return to active relaunches them.
  if (!going_down && !going_up) return;
  auto owlery = store::owlery_dir();
  auto adapters = store::adapters_dir();
  if (!owlery || !adapters) {
    // Reports the owlery error if that lookup failed, otherwise the adapters one.
    diag::emit_line(fmt::format("SHELL_CASCADE_WARN:{}: {}", diag::escaped(perch_name),
                                diag::escaped(owlery ? adapters.error().text() : owlery.error().text())));
    return;
  }
  const auto listed = runtime::list_adapters(*adapters);
  for (const auto& warning : reconcile_shells(daemon, *owlery, perch_name, listed, *adapters, going_down, going_up)) {
    // The perch is a client's session name and the warnings carry file names: one line each.
    diag::emit_line(fmt::format("SHELL_CASCADE_WARN:{}: {}", diag::escaped(perch_name), diag::escaped(warning)));
  }
}

void echo_wake(std::string_view perch_name) {
  if (auto store = store::NotifStore::open()) {
    if (auto owlery = store::owlery_dir()) {
      (void)surface_notifs(*store, perch_name, SurfaceContext::load(), *owlery, broker::now_unix_ms(),
                           kWakeSurfaceCooldownMs);
    }
  }
  // Outside the checks above, so the sync request is still made when the store or the directory is
  // unavailable.
  if (auto marker = store::sync_pull_now_path()) (void)touch_marker(*marker);
}

// No default bound is passed because only a tick consults one, and attach events are never ticks.
void AttachRestStep::run(std::string_view perch, std::uint8_t activity) {
  if (activity == broker::kActivityAttachStarted) {
    (void)run_rest_step(perch, RestEvent::attach_started(), std::nullopt, daemon_);
  } else if (activity == broker::kActivityAttachEnded) {
    (void)run_rest_step(perch, RestEvent::attach_ended(), std::nullopt, daemon_);
  }
}

std::shared_ptr<broker::RestStep> install_attach_rest_step(DaemonPlatform daemon) {
  return broker::install_rest_step(std::make_shared<AttachRestStep>(std::move(daemon)));
}

}  // namespace kiv::services
