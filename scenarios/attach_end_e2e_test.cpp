// An operator on B asks A's broker for a session A does not hold: one A never had, or the id of
// a session of A's earlier life, asked again after A's broker was bound anew on the same
// directory (a restart) and had spawned a session of its own. The attach must end at once with
// nothing served: no record, then the stream's end.
#include <gtest/gtest.h>

#include <future>

#include "fixture.hpp"
#include "kiv/net/attach/ndjson.hpp"

namespace kiv::scenarios {
namespace {

using namespace std::chrono_literals;

// Far beyond the few milliseconds a failed pump takes; what it guards against is no end at all.
constexpr auto kEndBound = 10s;

// Prints without end, so output served under a reused id shows at once.
proto::SpawnReq ticker() {
  return proto::SpawnReq{"sh", {"-c", "while :; do echo TICK; sleep 0.02; done"}, 24, 80, "", std::nullopt, {},
                         std::nullopt};
}

class RunFiles : public ::testing::Environment {
 public:
  void TearDown() override { remove_run_files(); }
};
[[maybe_unused]] const auto* const run_files = ::testing::AddGlobalTestEnvironment(new RunFiles);

struct Case {
  const char* name;
  bool restart;
};
// Named in test listings by its name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AttachEnd : public ::testing::TestWithParam<Case> {};

TEST_P(AttachEnd, ARequestForASessionTheTargetDoesNotHoldEndsAtOnce) {
  test_home();
  TempDir tmp;
  const fs::path dir_a = tmp.path() / "a";
  std::string endpoint_a = unique_endpoint_name();
  BrokerHandle a = bring_up_node(endpoint_a, dir_a);
  std::uint64_t session = 99;
  std::uint64_t from_seq = 0;
  std::optional<Brain> spawner;
  if (GetParam().restart) {
    // The first life: a session with some output, the operator's last seen seq after it.
    Brain first = connect_brain(endpoint_a);
    session = step("spawn echo child", [&] { return first.spawn(echo_spawn_spec()); });
    step("input", [&] { return first.input(1, "FIRST_LIFE\r"); });
    Bytes log;
    from_seq = step("first life output", [&] { return first.read_until_output("FIRST_LIFE", log); }) + 1;
    step("end the first life's session", [&] { return first.kill(); });

    // The second life, on the same directory and name, once the first has stopped, with a
    // session of its own.
    a.stop();
    a = bring_up_node(endpoint_a, dir_a);
    spawner.emplace(connect_brain(endpoint_a));
    const auto fresh = step("spawn ticker", [&] { return spawner->spawn(ticker()); });
    EXPECT_NE(fresh, session) << "a restarted broker gave an id of its earlier life again";
  }

  Brain target = connect_brain(endpoint_a);
  const auto addr_a = step("a status", [&] { return target.net_status(); }).addr;
  const std::string endpoint_b = unique_endpoint_name();
  BrokerHandle b = bring_up_node(endpoint_b, tmp.path() / "b");
  Brain op = connect_with_deadline(endpoint_b, 1, "operator connect");
  const auto dialed = step("dial", [&] { return op.net_dial(addr_a, 1); });
  const auto stream = step("request", [&] {
    return broker::send_attach_request(op, dialed.conn_id, session, from_seq, 2, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return op.net_stream_subscribe(stream, 0); });

  const auto incoming = await_attach_stream(target);
  auto pump = std::async(std::launch::async, [&] {
    return broker::serve_attach(target, endpoint_a, incoming.stream_id, "ling", incoming.remote_id_hex, 0);
  });

  std::vector<net::AttachRecord> served;
  net::ndjson::LineBuffer lines;
  const auto deadline = std::chrono::steady_clock::now() + kEndBound;
  for (bool ended = false; !ended;) {
    auto ev = op.next_event_within(deadline);
    if (!ev) {
      ADD_FAILURE() << "the operator's stream did not end: " << ev.error().text();
      break;
    }
    if (auto* d = ev->get<BrainEvent::NetStreamData>(); d && d->stream_id == stream) {
      auto recs = net::ndjson::feed_lines(lines, d->data);
      ASSERT_TRUE(recs.has_value());
      served.insert(served.end(), recs->begin(), recs->end());
    } else if (auto* e = ev->get<BrainEvent::NetStreamEof>(); e && e->stream_id == stream) {
      ended = true;
    }
  }
  EXPECT_TRUE(served.empty()) << served.size() << " records served for session " << session;

  // The operator's own end, so a pump still serving lets go too.
  (void)op.net_stream_send(stream, std::string_view{}, std::nullopt, true);
  if (pump.wait_for(kWaitBound) != std::future_status::ready) {
    shut_scenario_connections();
    FAIL() << "the pump did not end";
  }
  auto result = pump.get();
  ASSERT_FALSE(result.has_value()) << broker::to_string(*result);
  EXPECT_EQ(result.error().text(), fmt::format("no such session {}", session));
  if (spawner) (void)spawner->kill();
}

INSTANTIATE_TEST_SUITE_P(Cases, AttachEnd,
                         ::testing::Values(Case{"never_held", false}, Case{"old_id_after_a_restart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::scenarios
