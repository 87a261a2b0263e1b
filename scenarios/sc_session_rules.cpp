// Who holds a session's controller slot, who is refused or displaced and told so, who may
// resize, and that neither a wedged viewer nor a restarting controller hurts the others.
#include "fixture.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

using proto::AttachIntent;
using proto::SubscribeOutcome;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void resize_is_controller_exclusive() {
  auto node = labeled_node("cv-resize");
  const auto session = node.session_id;

  Brain ctrl = connect_with_deadline(node.endpoint, 1, "ctrl conn");
  step("control", [&] { return ctrl.attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(ctrl), SubscribeOutcome::controller());

  Brain view = connect_with_deadline(node.endpoint, 1, "view conn");
  step("view", [&] { return view.attach_as(session, 0, AttachIntent::Viewer, "node-V"); });
  expect_eq(await_subscribed(view), SubscribeOutcome::viewer());

  step("send resize", [&] { return view.resize(50, 100); });
  std::optional<std::string> refusal;
  for (int i = 0; i < 200 && !refusal; ++i) {
    auto ev = view.next_event_within(Clock::now() + milliseconds(20));
    if (!ev) continue;
    if (auto* e = ev->get<BrainEvent::Error>()) refusal = e->message;
  }
  if (!refusal || refusal->find("controller-exclusive") == std::string::npos) {
    fail(fmt::format("a viewer's resize is refused as controller-exclusive, got {}", show(refusal)));
  }

  step("controller resize", [&] { return ctrl.resize(50, 100); });
  // The broker answers requests in order, so a refusal of the resize would come before the
  // reply to a "sessions" sent after it.
  step("sessions fence", [&] { return ctrl.send_request(proto::kind::sessions, nullptr); });
  WaitBound bound;
  for (;;) {
    auto ev = must(ctrl.next_event_within(ctrl.read_deadline()), "sessions fence");
    if (auto* e = ev.get<BrainEvent::Error>()) fail("the controller's resize is honored: " + e->message);
    if (ev.is<BrainEvent::SessionsReply>()) return;
  }
}

void controller_viewer_matrix_and_loud_take() {
  auto node = labeled_node("cv-matrix");
  const auto session = node.session_id;

  Brain a = connect_brain(node.endpoint);
  step("A control", [&] { return a.attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(a), SubscribeOutcome::controller(), "free → controller");

  Brain b = connect_brain(node.endpoint);
  step("B control", [&] { return b.attach_as(session, 0, AttachIntent::Control, "node-B"); });
  expect_eq(await_subscribed(b), SubscribeOutcome::busy_controlled("node-A"),
            "controlled → busy-refuse with the controller's identity");

  Brain v = connect_brain(node.endpoint);
  step("V view", [&] { return v.attach_as(session, 0, AttachIntent::Viewer, "node-V"); });
  expect_eq(await_subscribed(v), SubscribeOutcome::viewer(), "viewer attaches");

  step("B take", [&] { return b.attach_as(session, 0, AttachIntent::Take, "node-B"); });
  expect_eq(await_subscribed(b), SubscribeOutcome::took_control(), "take → took control");

  std::optional<std::string> kicked_by;
  {
    WaitBound bound;
    for (int i = 0; i < 2000 && !kicked_by; ++i) {
      auto ev = must(a.next_event(), "A event");
      if (auto* d = ev.get<BrainEvent::Displaced>()) kicked_by = d->by;
    }
  }
  expect_eq(kicked_by, std::optional<std::string>("node-B"), "A receives the loud kick notice");
}

void wedged_viewer_does_not_stall_controller() {
  // The broker stamps the viewer count into the perch of the session's endpoint: how the rounds
  // below see the viewer evicted without reading it.
  test_home();
  const fs::path perch = write_perch_record("cv-isolation");
  auto node = labeled_node("cv-isolation");
  const auto session = node.session_id;

  Brain c = connect_brain(node.endpoint);
  step("control", [&] { return c.attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(c), SubscribeOutcome::controller());

  // Never read until the end: its socket fills and stays full.
  Brain v = connect_brain(node.endpoint);
  step("view", [&] { return v.attach_as(session, 0, AttachIntent::Viewer, "node-V"); });
  expect_eq(await_subscribed(v), SubscribeOutcome::viewer());

  static constexpr std::string_view kNeither =
      "the wedged viewer must NOT stall the controller: the controller gets a prompt clean outcome — either "
      "renders the ISOLATED marker (re-fetch succeeded) or surfaces a clean ControllerIrrecoverablyBehind (it fell "
      "past the ring on its own). Got NEITHER within the deadline = a hang / stall.";
  // c reads directly, so its reads block: the bound ends them at the 20 s deadline.
  WaitBound bound(std::chrono::seconds(20));
  // Reads c's output until `marker` has rendered, failing as the scenario's read loop does; false
  // when c fell irrecoverably behind instead, the other clean outcome.
  auto read_through = [&](std::string_view marker) {
    Bytes log;
    while (!contains(log, marker)) {
      // Only a tail that new output can complete into the marker is kept.
      if (log.size() >= marker.size()) {
        log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(marker.size() - 1));
      }
      auto ev = broker::next_controller_event(c, session, "node-A");
      if (!ev) {
        if (error_text(ev.error()) == "timed out") fail(std::string(kNeither));
        if (broker::is_controller_irrecoverably_behind(ev.error())) return false;
        fail(fmt::format("controller errored unexpectedly (not the irrecoverable marker): {}", error_text(ev.error())));
      }
      if (auto* out = ev->get<BrainEvent::Output>()) log.insert(log.end(), out->data.begin(), out->data.end());
    }
    return true;
  };

  // One burst's echo may fit in the viewer's queue and socket. So the burst goes in rounds, each
  // rendered on c (up to a pacing line the child prints back) before the next, until the viewer
  // is evicted: a session that waited for the viewer instead would stall c within a round.
  const std::string burst(200'000, 'x');
  std::uint64_t op = 0;
  // A controller that fell past the ring on its own has its clean outcome too: the scenario ends
  // there, whether or not the viewer was evicted by then.
  for (int round = 1;; ++round) {
    step("burst", [&] { return c.input(++op, burst); });
    const std::string pace = fmt::format("PACE{}", round);
    step("pace", [&] { return c.input(++op, "\r" + pace + "\r"); });
    if (!read_through(pace)) return;
    if (!step("info", [&] { return read_perch_record(perch); }).viewer_count) break;
  }

  step("marker", [&] { return c.input(++op, "\rISOLATED\r"); });
  if (!read_through("ISOLATED")) return;

  // What the viewer was still sent, then the notice.
  WaitBound drain;
  for (;;) {
    auto ev = must(v.next_event(), "the wedged viewer's backlog ends in viewer_evicted");
    if (ev.is<BrainEvent::ViewerEvicted>()) return;
    if (ev.is<BrainEvent::Displaced>()) fail("a viewer must NEVER receive Displaced");
  }
}

void same_origin_re_subscribe_does_not_displace() {
  auto node = labeled_node("cv-gate7");
  const auto session = node.session_id;

  Brain first = connect_with_deadline(node.endpoint, 1, "first pump conn");
  step("first control", [&] { return first.attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(first), SubscribeOutcome::controller());

  Brain succ = connect_brain(node.endpoint);
  step("successor control", [&] { return succ.attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(succ), SubscribeOutcome::controller(),
            "same-origin re-subscribe silently re-takes the controller");
  step("drive", [&] { return succ.input(7, "GATE7\r"); });

  for (int i = 0; i < 50; ++i) {
    auto ev = first.next_event_within(Clock::now() + milliseconds(20));
    if (!ev) return;
    if (ev->is<BrainEvent::Displaced>()) fail("a same-origin re-take must never kick the prior holder (gate #7)");
  }
}

void controller_restart_with_viewer_no_displace_and_viewer_survives() {
  auto node = labeled_node("cv-gate7-combined");
  const auto session = node.session_id;

  std::optional<Brain> ctrl = connect_with_deadline(node.endpoint, 1, "ctrl conn");
  step("ctrl control", [&] { return ctrl->attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(*ctrl), SubscribeOutcome::controller());

  Brain view = connect_with_deadline(node.endpoint, 1, "view conn");
  step("view", [&] { return view.attach_as(session, 0, AttachIntent::Viewer, "node-V"); });
  expect_eq(await_subscribed(view), SubscribeOutcome::viewer());

  step("before marker", [&] { return ctrl->input(1, "BEFORE\r"); });
  if (!viewer_read_until(view, "BEFORE")) fail("viewer renders pre-restart output");

  ctrl.reset();  // the controller restarts

  Brain succ = connect_with_deadline(node.endpoint, 2, "succ conn");
  step("succ control", [&] { return succ.attach_as(session, 0, AttachIntent::Control, "node-A"); });
  expect_eq(await_subscribed(succ), SubscribeOutcome::controller(),
            "successor silently re-takes the controller slot — no self-kick (gate #7)");
  step("after marker", [&] { return succ.input(2, "AFTER\r"); });
  if (!viewer_read_until(view, "AFTER")) fail("viewer survives the controller restart and keeps receiving (no Displaced)");
}

}  // namespace kiv::scenarios
