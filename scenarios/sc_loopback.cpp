// One node attaching to itself: through its loopback connection and the same pump a remote
// operator uses, never by dialing its own address, and with a ring filled before the attach.
#include "children.hpp"
#include "fixture.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

namespace {

// Members are destroyed in reverse order, so the broker handle goes first, while the directory its
// node was brought up in still exists. Keep tmp declared above broker.
struct SoloNode {
  TempDir tmp{"tempdir"};
  std::string endpoint;
  BrokerHandle broker;
};

std::unique_ptr<SoloNode> solo_node() {
  test_home();
  auto n = std::make_unique<SoloNode>();
  n->endpoint = unique_endpoint_name();
  n->broker = bring_up_node(n->endpoint, n->tmp.path() / "solo");
  return n;
}

}  // namespace

// Operator and target are two brains on the same broker. The loopback connection's remote_id_hex
// stands where a second node's id would be in a cross-node attach.
void local_attach_via_loopback_conn_rides_the_same_pump() {
  auto node = solo_node();
  Brain target = connect_brain(node->endpoint);
  const auto session = step("spawn echo child", [&] { return target.spawn(echo_spawn_spec()); });
  Brain op = connect_brain(node->endpoint);
  const auto loop = step("operator loopback dial", [&] { return op.net_dial_loopback(); });

  // target is moved in here and handed back as attach.target, so the kill at the end has to go
  // through that member.
  auto attach = drive_remote_attach(op, node->endpoint, std::move(target), loop.conn_id, session, "ling",
                                    loop.remote_id_hex, "LOCAL_DRIVE_OK");
  if (node->broker->session_count() != 1) fail("the session outlives the local viewport");
  // The count alone can be read before a session killed at the viewport's end leaves the table.
  expect_child_answers(node->endpoint, session, 2, "STILL_ALIVE", "the session outlives the local viewport");
  step("cleanup kill", [&] { return attach.target.kill(); });
}

// Passes only when the dial fails and its error text contains "ourself" or "our own"; a dial that
// fails for another reason, such as a timeout, still fails the scenario.
void loopback_self_dial_is_refused_local_uses_fallback_transport() {
  auto node = solo_node();
  Brain b = connect_brain(node->endpoint);
  const auto own = step("status", [&] { return b.net_status(); }).addr;
  platform::IoResult<proto::NetDialed> dialed;
  {
    // Called directly, since step() yields the unwrapped value and here the error itself is
    // examined. The bound covers the dial alone.
    WaitBound bound;
    dialed = b.net_dial(own, 1);
  }
  if (dialed) {
    fail(fmt::format("self-dial must be refused, not silently succeed: conn {} to {}", dialed->conn_id,
                     dialed->remote_id_hex));
  }
  const std::string why = error_text(dialed.error());
  if (why.find("ourself") != std::string::npos || why.find("our own") != std::string::npos) return;
  fail(fmt::format("self-dial refused for the documented reason, got: {}", why));
}

void loopback_attach_to_a_prepopulated_ring_delivers_without_deadlock() {
  auto node = solo_node();
  std::optional<Brain> spawner = connect_brain(node->endpoint);
  const auto session = step("spawn burst child", [&] { return spawner->spawn(children::burst("burst-ep")); });
  Bytes burst;
  // Seeing the last tick before the attach proves that the output came earlier, so the operator
  // can get it only by replay.
  read_until_output(*spawner, "TICK39", burst, "the burst lands in the ring");
  spawner.reset();  // no controller now; the output stays in the ring

  Brain op = connect_brain(node->endpoint);
  const auto loop = step("loopback dial", [&] { return op.net_dial_loopback(); });
  // from_seq 0 asks for everything retained: the pump starts such a request at the oldest frame
  // still in the ring.
  const auto op_stream = step("request", [&] {
    return broker::send_attach_request(op, loop.conn_id, session, 0, 2, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return op.net_stream_subscribe(op_stream, 0); });

  Brain target = connect_brain(node->endpoint);
  auto incoming = await_attach_stream(target);
  expect_eq(incoming.remote_id_hex, loop.remote_id_hex);
  auto serve = serve_attach_thread(std::move(target), node->endpoint, incoming.stream_id, "burst-ep",
                                   incoming.remote_id_hex, "serve", false);

  net::ndjson::LineBuffer line_buffer;
  std::uint64_t expected_seq = 0;
  Bytes viewport;
  render_until_marker(op, op_stream, line_buffer, expected_seq, viewport, "TICK39");
  if (count(viewport, "TICK39") < 1) {
    fail("the full pre-populated ring replayed + forwarded to the operator (no deadlock)");
  }
  // An empty send with the finish flag reaches the pump as the stream's end; it then finishes its
  // own side, unsubscribes and returns. This has to come before the join, which waits for that
  // return.
  step("detach", [&] { return op.net_stream_send(op_stream, std::string_view{}, std::nullopt, true); });
  (void)serve.join();
}

}  // namespace kiv::scenarios
