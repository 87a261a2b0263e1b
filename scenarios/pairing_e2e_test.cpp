// Two nodes that have never met, each with its own identity directory and seed source: B cannot
// dial A until it has paired with A's code, and then drives A's echo session by attach.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "kiv/net/pairing/clock.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/net/seedproof/seedsource.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::scenarios {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStart = 1'800'000'000;

struct Node {
  std::string endpoint;
  BrokerHandle broker;
};

Node node(const fs::path& dir, std::shared_ptr<net::pairing::CeremonyClock> clock) {
  fs::create_directories(dir / "identity");
  auto cfg = test_net_config();
  cfg.identity_dir = dir / "identity";
  cfg.seed_source = net::subnet_store_seeds(cfg.identity_dir);
  cfg.ceremony_clock = std::move(clock);
  cfg.pairing_limits = {.ceremony = 10s, .closing = 2s, .retry_pause = 50ms, .search = 10s};
  Node n{unique_endpoint_name(), {}};
  auto host = must(net::NetHost::start(std::move(cfg)), "net host start");
  n.broker = start_serve_thread(must(broker::Broker::bind(n.endpoint, dir / "effects.log", std::move(host)), "bind broker"));
  return n;
}

// Makes the node at `dir` the holder of "home", with a seed counted up from `first`.
store::SubnetSeed hold_home(const fs::path& dir, std::uint8_t first) {
  store::SubnetSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  fs::create_directories(dir / "identity");
  store::SubnetStore s;
  EXPECT_TRUE(s.create("home", seed, 1));
  EXPECT_TRUE(s.save_to(dir / "identity" / "subnet.json"));
  return seed;
}

bool has_line(const diag::Capture& lines, std::string_view prefix) {
  const auto all = lines.lines();
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// A line another thread writes after the call it follows returned (the holder logs an answered
// probe once the prober's connection has closed): waits for it, within the bound.
bool eventually_line(const diag::Capture& lines, std::string_view prefix) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!has_line(lines, prefix) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return has_line(lines, prefix);
}

// What a pairing client sends: "pair-join", then the one "pair-joined" after the search and the
// ceremony; a failed pairing is an answer (ok false), not an error.
platform::IoResult<proto::PairJoinReply> pair_join(Brain& b, std::string subnet, std::string code,
                                                   std::optional<json::Value> responder_addr) {
  const proto::PairJoinReq req{std::move(subnet), std::move(code), std::move(responder_addr)};
  if (auto r = b.send_request(proto::kind::pair_join, json::to_value(req)); !r) return std::unexpected(r.error());
  for (;;) {
    auto ev = b.next_event();
    if (!ev) return std::unexpected(ev.error());
    if (auto* joined = ev->get<BrainEvent::PairJoined>()) return std::move(*joined);
    if (auto* e = ev->get<BrainEvent::Error>()) return std::unexpected(platform::IoError{platform::IoErrorKind::Other, e->message});
  }
}

// The run's endpoint files go when the program ends, also after a failed test.
class RunFiles : public ::testing::Environment {
 public:
  void TearDown() override { remove_run_files(); }
};
[[maybe_unused]] const auto* const run_files = ::testing::AddGlobalTestEnvironment(new RunFiles);

TEST(PairingEndToEnd, pair_join_with_a_code_then_attach_over_the_mesh) {
  test_home();
  TempDir tmp;
  const store::SubnetSeed seed = hold_home(tmp.path() / "a", 0x40);
  // The holder's ceremony time, moved by hand past its back-off.
  auto clock = std::make_shared<net::pairing::ManualCeremonyClock>(kStart);
  const Node a_node = node(tmp.path() / "a", clock);
  const Node b_node = node(tmp.path() / "b", clock);
  const auto code_now = [&] { return net::pairing::wire::code_for_step(seed, clock->now() / 30); };
  diag::Capture lines;

  Brain a = connect_brain(a_node.endpoint);
  const auto session = step("spawn echo child", [&] { return a.spawn(echo_spawn_spec()); });
  const auto addr_a = step("a status", [&] { return a.net_status(); }).addr;
  Brain b = connect_brain(b_node.endpoint);
  const auto id_b = step("b status", [&] { return b.net_status(); }).node_id_hex;
  ASSERT_TRUE(id_b);

  {
    WaitBound bound;
    auto unproved = b.net_dial(addr_a, std::nullopt);
    ASSERT_FALSE(unproved);
    EXPECT_NE(unproved.error().text().find("seed-proof failed: peer is not a subnet member"), std::string::npos)
        << unproved.error().text();
  }

  const std::string wrong = code_now() == "000000" ? "111111" : "000000";
  auto refused = step("wrong code", [&] { return pair_join(b, "home", wrong, addr_a); });
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.class_, std::optional<std::string>("wrong-code")) << refused.detail;

  auto limited = step("at once again", [&] { return pair_join(b, "home", code_now(), addr_a); });
  EXPECT_FALSE(limited.ok);
  EXPECT_EQ(limited.class_, std::optional<std::string>("rate-limited")) << limited.detail;
  ASSERT_TRUE(limited.retry_after_secs);
  EXPECT_GE(*limited.retry_after_secs, 1u);

  clock->advance(*limited.retry_after_secs);
  auto joined = step("current code", [&] { return pair_join(b, "home", code_now(), addr_a); });
  ASSERT_TRUE(joined.ok) << joined.detail;
  EXPECT_EQ(joined.detail, "joined subnet 'home'");
  EXPECT_TRUE(eventually_line(lines, fmt::format("PAIRED: joiner {} recorded in subnet 'home'", *id_b)));

  const auto dialed = step("dial proves now", [&] { return b.net_dial(addr_a, 1); });
  auto attach = drive_remote_attach(b, a_node.endpoint, std::move(a), dialed.conn_id, session, "ling", *id_b,
                                    "PAIRED_DRIVE_OK");
  step("cleanup kill", [&] { return attach.target.kill(); });
}

// B knows nothing of A but the subnet's name and the code: it finds A through the meet endpoint
// A's scheduler serves for the current step, and is then a member.
TEST(PairingEndToEnd, pair_join_by_rendezvous_without_an_address) {
  test_home();
  TempDir tmp;
  const store::SubnetSeed seed = hold_home(tmp.path() / "a", 0x70);
  auto clock = std::make_shared<net::pairing::ManualCeremonyClock>(kStart);
  const std::uint64_t step_now = kStart / 30;
  diag::Capture lines;
  const Node a_node = node(tmp.path() / "a", clock);
  const Node b_node = node(tmp.path() / "b", clock);

  Brain a = connect_brain(a_node.endpoint);
  const auto addr_a = step("a status", [&] { return a.net_status(); }).addr;
  Brain b = connect_brain(b_node.endpoint);

  const std::string code = net::pairing::wire::code_for_step(seed, step_now);
  auto joined = step("join by rendezvous", [&] { return pair_join(b, "home", code, std::nullopt); });
  ASSERT_TRUE(joined.ok) << joined.detail;
  EXPECT_EQ(joined.detail, "joined subnet 'home'");
  EXPECT_TRUE(has_line(lines, fmt::format("PAIR_MEET_UP:home step={} id=", step_now)));
  EXPECT_TRUE(eventually_line(lines, fmt::format("PAIR_MEET_ANSWERED:home step={}", step_now)));

  const auto dialed = step("dial proves now", [&] { return b.net_dial(addr_a, 1); });
  EXPECT_GE(dialed.conn_id, 1u);
}

}  // namespace
}  // namespace kiv::scenarios
