// One node, no remote side: the child's working directory, and the resume cursors that a brain
// hand-off seeds and a re-subscribe resets.
#include "children.hpp"
#include "fixture.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

using proto::AttachIntent;

// The directory's own name is the marker. Only that last path component is searched for, so the
// scenario does not depend on how the child prints the directories above it.
void broker_spawns_the_pty_child_in_the_requested_cwd() {
  test_home();
  TempDir tmp("tempdir");
  const fs::path project = tmp.path() / "the-project-root";
  std::error_code ec;
  // The directory has to exist before the spawn that names it as cwd. The error_code overload
  // reports a failure through fail() instead of a filesystem exception.
  fs::create_directories(project, ec);
  if (ec) fail("project dir: " + ec.message());

  const std::string endpoint = unique_endpoint_name();
  auto broker = bring_up_node(endpoint, tmp.path() / "broker");
  Brain brain = connect_brain(endpoint);
  const auto session = step("spawn cwd-printing child in the project cwd",
                            [&] { return brain.spawn(children::cwd_printer(project.string())); });
  // Starts from seq 0, so a path printed before this attach is replayed rather than missed.
  step("attach to read output", [&] { return brain.attach(session, 0); });
  Bytes log;
  read_until_output(brain, "the-project-root", log, "child prints its cwd");
  step("cleanup kill", [&] { return brain.kill(); });
}

namespace {

// The opening of both resume scenarios: a broker without a network host and a driver brain
// holding an echo session.
struct ResumeNode {
  std::string endpoint;
  BrokerHandle broker;
  // Optional, so that a scenario can drop the driver's connection while the broker and its session
  // live on. Declared after broker, it is also destroyed before it.
  std::optional<Brain> driver;
  std::uint64_t session = 0;
};

// The effects log lies inside tmp, which the caller owns: declare the TempDir before the node so
// that it outlives the broker.
ResumeNode resume_node(const TempDir& tmp) {
  ResumeNode n;
  n.endpoint = unique_endpoint_name();
  n.broker = start_serve_thread(
      must(broker::Broker::bind_without_net(n.endpoint, tmp.path() / "effects.log"), "bind broker"));
  n.driver.emplace(connect_brain(n.endpoint));
  // Neither scenario attaches the driver afterwards; it sends input and reads output straight from
  // this spawn.
  n.session = step("spawn echo", [&] { return n.driver->spawn(echo_spawn_spec()); });
  return n;
}

// Reads until the first output event; an error event fails with "<who> broker error: {}".
BrainEvent::Output first_output(Brain& b, std::string_view text, std::string_view who) {
  // One bound spans the whole loop, so a run of events that are neither output nor error cannot
  // extend the wait.
  WaitBound bound;
  for (;;) {
    auto ev = must(b.next_event(), text);
    if (auto* e = ev.get<BrainEvent::Error>()) fail(fmt::format("{} broker error: {}", who, e->message));
    if (auto* out = ev.get<BrainEvent::Output>()) return std::move(*out);
  }
}

}  // namespace

// Follows one cursor from the driver through a snapshot to its successor. If the driver consumed
// just seq 0, next_seq is 1, and the successor must start with session cursor 1, next_seq 1 and a
// generation one higher.
void handoff_seeds_resume_cursor_and_resubscribes_for_resume() {
  test_home();
  TempDir tmp("tempdir");
  auto n = resume_node(tmp);
  step("seed input", [&] { return n.driver->input(1, "SEED_ONE\r"); });
  first_output(*n.driver, "driver event", "driver");

  const auto snap = step("snapshot", [&] { return n.driver->snapshot(); });
  // A cursor of 0 is also where a reader that consumed nothing stands, so the checks below would
  // prove little with it.
  if (snap.next_seq == 0) {
    fail(fmt::format(
        "driver must have consumed at least seq 0 so the resume cursor is non-trivial (got next_seq={})", snap.next_seq));
  }
  n.driver.reset();

  Brain succ = step("handoff", [&] { return Brain::handoff(n.endpoint, snap, 2); });
  // Compared as an optional, so a missing cursor fails as well as a wrong one.
  if (succ.session_cursor(n.session) != std::optional<std::uint64_t>(snap.next_seq)) {
    fail(
        "handoff seeds session_cursors at prior.next_seq (resume-mode dedup floor) — this is what keeps a re-served "
        "at-least-once boundary re-send from becoming a fatal `output gap` (REQ-HAZARD-CONTROLLER-WRITER-REORDER fix "
        "#3)");
  }
  if (!succ.session_cursor(n.session)) fail("handoff leaves the successor in resume mode for the carried session");
  if (succ.session_id() != std::optional<std::uint64_t>(n.session)) fail("the carried session id is set");
  if (succ.next_seq() != snap.next_seq) fail("the legacy resume cursor is rehydrated from the snapshot");
  if (succ.generation() != snap.generation + 1) {
    fail("handoff bumps the generation (a logic handoff, not a second reader)");
  }
  (void)succ.kill();
}

// Three cursor positions matter: seeded, advanced, reset. With K = 1, the successor starts at 1,
// consumes seq 1 and moves to 2, then subscribes again from 0 and must be back at 0.
void re_serve_resets_resume_cursor_after_a_pre_attached_consume() {
  test_home();
  TempDir tmp("tempdir");
  auto n = resume_node(tmp);
  step("seed input", [&] { return n.driver->input(1, "SEED\r"); });
  first_output(*n.driver, "driver event", "driver");
  // K is the next sequence number wanted, not the last one consumed.
  const std::uint64_t k = n.driver->next_seq();
  if (k == 0) fail(fmt::format("driver must consume >= seq 0 so K>0 (got {})", k));

  // Left unread: this echo is the successor's to consume.
  step("dead-window input", [&] { return n.driver->input(2, "DEADWIN\r"); });
  const auto snap = step("snapshot", [&] { return n.driver->snapshot(); });
  // Sending the second input must not move the cursor; only reading output does, and nothing was
  // read since K was taken.
  expect_eq(snap.next_seq, k, "snapshot carries the consumption cursor K");
  n.driver.reset();

  Brain succ = step("handoff", [&] { return Brain::handoff(n.endpoint, snap, 2); });
  if (succ.session_cursor(n.session) != std::optional<std::uint64_t>(k)) fail("handoff seeds the resume cursor at K");

  // The successor reads without an attach call of its own, so this output also shows that the
  // hand-off subscribed it to the session.
  const auto out = first_output(succ, "successor event", "successor");
  if (out.seq < k) fail(fmt::format("the successor consumed the first frame at/after K (got {}, K={})", out.seq, k));
  const auto cursor = succ.session_cursor(n.session);
  if (!cursor) fail("cursor present after a consume");
  // The comparison is strict because consuming a frame at K or later leaves the cursor at K + 1 or
  // more. Without that advance, the reset below would not be tested against a moved cursor.
  if (*cursor <= k) {
    fail(fmt::format("the pre-attached consume advanced the dedup cursor past K (cursor={}, K={})", *cursor, k));
  }

  step("re-serve subscribe", [&] { return succ.attach_as(n.session, 0, AttachIntent::Control, "op-node"); });
  // Checked before another event is read, so the 0 comes from attach_as itself and not from
  // replayed output.
  expect_eq(succ.session_cursor(n.session), std::optional<std::uint64_t>(0),
            fmt::format("attach_as(sid, 0) must RESET the resume dedup cursor to from_seq=0 (Brain::subscribe_with) "
                        "even after a pre-attached consume advanced it to {} — else the operator-stream re-serve "
                        "drops the already-consumed seq K (REQ-HAZARD-CONTROLLER-WRITER-REORDER, the tovarelle "
                        "operator-stream boundary)",
                        *cursor));
  (void)succ.kill();
}

}  // namespace kiv::scenarios
