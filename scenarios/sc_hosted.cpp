// A session brought up from a harness adapter's manifest, with no client attached, driven from
// another node over the mesh like any other: the pump on A serves it under its own name with
// B's handshake identity as the subject.
#include "children.hpp"
#include "fixture.hpp"
#include "kiv/manifest/manifest.hpp"
#include "kiv/services/harnesshost.hpp"
#include "scenarios.hpp"

namespace kiv::scenarios {

namespace {

// A minimal harness manifest: the adapter table and a [session.self] with only its command,
// written as a literal string.
constexpr std::string_view kManifestTemplate =
    "[adapter]\n"
    "name = \"mock\"\n"
    "kind = \"harness\"\n"
    "version = \"1\"\n"
    "min_kiv_core_version = \"0\"\n"
    "\n"
    "[session.self]\n"
    "command = '{}'\n";

}  // namespace

void kiv_hosted_bringup_then_cross_node_attach_drives_the_pty() {
  test_home();
  TempDir tmp{"tempdir"};
  const std::string endpoint_a = unique_endpoint_name();
  const std::string endpoint_b = unique_endpoint_name();
  BrokerHandle node_a = bring_up_node(endpoint_a, tmp.path() / "a");
  BrokerHandle node_b = bring_up_node(endpoint_b, tmp.path() / "b");

  auto manifest = manifest::Manifest::parse(fmt::format(kManifestTemplate, children::echo_command));
  if (!manifest) fail(fmt::format("harness manifest: {}", manifest.error().text()));

  std::uint64_t session = 0;
  {
    WaitBound bound;
    auto up = services::hosted_bringup(endpoint_a, "cc-ep", "mock", "sess-1", *manifest, std::nullopt, false);
    if (!up) fail(fmt::format("kiv-hosted bringup spawns into broker A's PTY: {}", up.error()));
    session = up->session_id;
  }

  Brain a = connect_brain(endpoint_a);
  const auto addr_a = step("a status", [&] { return a.net_status(); }).addr;
  Brain b = connect_brain(endpoint_b);
  const auto status_b = step("b status", [&] { return b.net_status(); });
  if (!status_b.node_id_hex) fail("node id");
  const std::string id_b = *status_b.node_id_hex;

  const auto dialed = step("dial A", [&] { return b.net_dial(addr_a, 1); });
  const auto op_stream = step("request", [&] {
    return broker::send_attach_request(b, dialed.conn_id, session, 0, 2, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return b.net_stream_subscribe(op_stream, 0); });

  auto incoming = await_attach_stream(a);
  expect_eq(incoming.remote_id_hex, id_b, "serve gate subject is the handshake identity");
  auto serve =
      serve_attach_thread(std::move(a), endpoint_a, incoming.stream_id, "cc-ep", incoming.remote_id_hex, "serve");

  step("input", [&] { return broker::send_attach_input(b, op_stream, "HOSTED_OK\r", 1); });
  net::ndjson::LineBuffer line_buffer;
  std::uint64_t expected_seq = 0;
  Bytes viewport;
  render_until_marker(b, op_stream, line_buffer, expected_seq, viewport, "HOSTED_OK");

  step("detach", [&] { return b.net_stream_send(op_stream, std::string_view{}, std::nullopt, true); });
  auto ended = serve.join();
  expect_eq(ended.outcome, broker::AttachOutcome::detached());
  expect_child_answers(endpoint_a, session, 2, "STILL_ALIVE", "the session outlives the attach");
  step("cleanup kill", [&] { return ended.brain->kill(); });
}

}  // namespace kiv::scenarios
