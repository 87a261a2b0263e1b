// Two whole nodes in one process: an operator on B drives a real pty session on A through the
// attach pump, the attach stamps B's proven id into the perch record, and an attach outlives
// the hand-off of the brain that serves it.
#include <unistd.h>

#include "fixture.hpp"
#include "kiv/json/record.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

namespace {

struct TwoNodes {
  TempDir tmp{"tempdir"};
  std::string endpoint_a;
  std::string endpoint_b;
  BrokerHandle a;
  BrokerHandle b;
};

// The opening of every cross-node scenario.
std::unique_ptr<TwoNodes> two_nodes() {
  test_home();
  auto n = std::make_unique<TwoNodes>();
  n->endpoint_a = unique_endpoint_name();
  n->endpoint_b = unique_endpoint_name();
  n->a = bring_up_node(n->endpoint_a, n->tmp.path() / "a");
  n->b = bring_up_node(n->endpoint_b, n->tmp.path() / "b");
  return n;
}

std::string node_id_of(Brain& b) {
  auto status = step("b status", [&] { return b.net_status(); });
  if (!status.node_id_hex) fail("node id");
  return *status.node_id_hex;
}

}  // namespace

void remote_attach_drives_a_real_pty_cross_daemon() {
  auto nodes = two_nodes();
  Brain a = connect_brain(nodes->endpoint_a);
  const auto session = step("spawn echo child", [&] { return a.spawn(echo_spawn_spec()); });
  const auto addr_a = step("a status", [&] { return a.net_status(); }).addr;

  Brain b = connect_brain(nodes->endpoint_b);
  const std::string id_b = node_id_of(b);
  const auto dialed = step("dial", [&] { return b.net_dial(addr_a, 1); });

  auto attach = drive_remote_attach(b, nodes->endpoint_a, std::move(a), dialed.conn_id, session, "ling", id_b,
                                    "REMOTE_DRIVE_OK");
  if (nodes->a->session_count() != 1) fail("the session outlives the viewport");
  // The count alone can be read before a session killed at the viewport's end leaves the table.
  expect_child_answers(nodes->endpoint_a, session, 2, "STILL_ALIVE", "the session outlives the viewport");
  step("cleanup kill", [&] { return attach.target.kill(); });
}

void attach_registers_remote_drive_detection() {
  auto nodes = two_nodes();
  const std::string perch = fmt::format("ling-d5c-{}-{}", ::getpid(), next_counter());
  const fs::path dir = write_perch_record(perch);

  Brain a = connect_brain(nodes->endpoint_a);
  auto spec = echo_spawn_spec();
  spec.endpoint = perch;
  const auto session = step("spawn echo child", [&] { return a.spawn(spec); });
  const auto addr_a = step("a status", [&] { return a.net_status(); }).addr;
  Brain b = connect_brain(nodes->endpoint_b);
  const std::string id_b = node_id_of(b);
  const auto dialed = step("dial", [&] { return b.net_dial(addr_a, 1); });

  const auto op_stream = step("request", [&] {
    return broker::send_attach_request(b, dialed.conn_id, session, 0, 2, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return b.net_stream_subscribe(op_stream, 0); });
  auto incoming = await_attach_stream(a);
  auto serve = serve_attach_thread(std::move(a), nodes->endpoint_a, incoming.stream_id, perch,
                                   incoming.remote_id_hex, "serve");

  step("input", [&] { return broker::send_attach_input(b, op_stream, "DETECT_ME\r", 1); });
  net::ndjson::LineBuffer line_buffer;
  std::uint64_t expected_seq = 0;
  Bytes viewport;
  render_until_marker(b, op_stream, line_buffer, expected_seq, viewport, "DETECT_ME");

  auto info = read_perch_record(dir);
  if (!info) fail("info: " + info.error().text());
  if (info->driven_by != std::optional<std::string>(id_b)) fail("the marker IS the handshake-proven origin node");

  step("detach", [&] { return b.net_stream_send(op_stream, std::string_view{}, std::nullopt, true); });
  auto ended = serve.join();
  expect_eq(ended.outcome, broker::AttachOutcome::detached());

  // The broker clears the stamp after the pump has returned, so poll for it.
  bool cleared = false;
  for (int check = 0; check < 200 && !cleared; ++check) {
    auto now = store::read_info(dir);
    cleared = !now || !now->driven_by;
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!cleared) fail("viewport over → marker cleared (broker re-stamps None)");
  step("cleanup kill", [&] { return ended.brain->kill(); });
}

void attach_survives_target_brain_restart_exactly_once() {
  auto nodes = two_nodes();
  std::optional<Brain> a = connect_brain(nodes->endpoint_a);
  const auto session = step("spawn echo child", [&] { return a->spawn(echo_spawn_spec()); });
  const auto addr_a = step("a status", [&] { return a->net_status(); }).addr;
  Brain b = connect_brain(nodes->endpoint_b);

  const auto dialed = step("dial", [&] { return b.net_dial(addr_a, 1); });
  const auto op_stream = step("request", [&] {
    return broker::send_attach_request(b, dialed.conn_id, session, 0, 2, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return b.net_stream_subscribe(op_stream, 0); });
  step("input 1", [&] { return broker::send_attach_input(b, op_stream, "MARKER_ONE\r", 10); });
  auto incoming = await_attach_stream(*a);

  // The first serving life, by hand on brain A: relay output to the stream, stream records to
  // the session, until MARKER_ONE has come back.
  step("life1 subscribe", [&] { return a->net_stream_subscribe(incoming.stream_id, 0); });
  {
    WaitBound bound;
    net::ndjson::LineBuffer lines;
    Bytes local;
    while (count(local, "MARKER_ONE") == 0) {
      auto ev = must(a->next_event(), "life1 event");
      if (auto* out = ev.get<BrainEvent::Output>()) {
        const auto line = net::ndjson::encode_record(
            net::AttachRecord{net::AttachRecord::Output{out->seq, proto::encode_b64(out->data)}});
        step("output send", [&] { return a->net_stream_send(incoming.stream_id, line, std::nullopt, false); });
        local.insert(local.end(), out->data.begin(), out->data.end());
      } else if (auto* d = ev.get<BrainEvent::NetStreamData>()) {
        if (d->stream_id != incoming.stream_id) continue;
        for (auto& rec : must(net::ndjson::feed_lines(lines, d->data), "life1 event")) {
          if (auto* req = rec.get<net::AttachRecord::Request>()) {
            step("attach", [&] { return a->attach(req->session_id, req->from_seq); });
          } else if (auto* in = rec.get<net::AttachRecord::Input>()) {
            auto bytes = proto::decode_b64(in->data_b64);
            if (!bytes) fail("b64: " + bytes.error().text());
            step("journaled input", [&] { return a->input(in->op_id, *bytes); });
          }
        }
      } else if (auto* e = ev.get<BrainEvent::Error>()) {
        fail(fmt::format("life1 broker error: {}", e->message));
      }
    }
  }
  const auto snap = step("snapshot", [&] { return a->snapshot(); });
  a.reset();  // the first life ends with its connection

  step("input 2", [&] { return broker::send_attach_input(b, op_stream, "MARKER_TWO\r", 11); });
  Brain succ = step("handoff", [&] { return Brain::handoff(nodes->endpoint_a, snap, 2); });
  auto serve = serve_attach_thread(std::move(succ), nodes->endpoint_a, incoming.stream_id, "ling",
                                   incoming.remote_id_hex, "re-serve");

  net::ndjson::LineBuffer line_buffer;
  std::uint64_t expected_seq = 0;
  Bytes viewport;
  render_until_marker(b, op_stream, line_buffer, expected_seq, viewport, "MARKER_TWO");
  step("detach", [&] { return b.net_stream_send(op_stream, std::string_view{}, std::nullopt, true); });
  auto ended = serve.join();
  expect_eq(ended.outcome, broker::AttachOutcome::detached());

  Brain& successor = *ended.brain;
  // The hand-off's own subscription queued the session's live output on the successor's
  // connection while the pump served. Read past it to a "sessions" reply first: in resume mode
  // such a stale frame would pass as a jump forward and the replay from 0 behind it be dropped.
  step("local ground-truth attach", [&] { return successor.sessions(); });
  step("local ground-truth attach", [&] { return successor.attach(session, 0); });
  Bytes local;
  read_until_output(successor, "MARKER_TWO", local, "local replay");
  if (prefix_through_needle(viewport, "MARKER_TWO") != prefix_through_needle(local, "MARKER_TWO")) {
    fail("remote viewport byte-identical to the local output log across the restart");
  }
  if (count(local, "MARKER_ONE") < 1 || count(local, "MARKER_TWO") < 1) {
    fail("assertion failed: count(&local, b\"MARKER_ONE\") >= 1 && count(&local, b\"MARKER_TWO\") >= 1");
  }
  // Exactly once: an applied line shows twice (the typed echo and the child's line). The child's
  // copy of MARKER_ONE may come after MARKER_TWO's echo, so the count waits for MARKER_TWO's own
  // two copies: by then every line typed before it has shown both of its, and input 10 applied
  // again by the successor's replay would show MARKER_ONE four times.
  {
    WaitBound bound;
    while (count(local, "MARKER_TWO") < 2) {
      auto ev = must(successor.next_event(), "local replay");
      if (auto* out = ev.get<BrainEvent::Output>()) local.insert(local.end(), out->data.begin(), out->data.end());
    }
  }
  expect_eq(std::uint64_t{count(local, "MARKER_ONE")}, std::uint64_t{2},
            "MARKER_ONE applied exactly once across the restart (copies up to MARKER_TWO's own)");
  step("cleanup kill", [&] { return successor.kill(); });
}

}  // namespace kiv::scenarios
