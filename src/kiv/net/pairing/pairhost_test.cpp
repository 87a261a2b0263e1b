#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/pairhost.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <random>

#include "kiv/net/pairing/pairing_test_util_test.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/net/subnet_registry.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/machineid.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net::pairing::pairhost {
namespace {

using namespace pairing::testing;
using namespace std::chrono_literals;
using proto::PairJoinFailure;
using wire::code_for_step;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 3000;

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / fmt::format("kiv-pairhost-{}", rd());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

store::SubnetSeed the_seed() {
  store::SubnetSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x10 + i);
  return s;
}

// Two nodes with their own identity directories; the holder holds "home" and serves every
// pairing connection it accepts.
struct Nodes {
  Net net;
  TempDir holder_dir, joiner_dir;
  std::shared_ptr<ManualCeremonyClock> clock = std::make_shared<ManualCeremonyClock>(kNow);
  std::shared_ptr<PairingGate> gate = std::make_shared<PairingGate>();
  PairingLimits limits{5000ms, 2000ms, 50ms};

  explicit Nodes(std::chrono::milliseconds ceremony = 5000ms) {
    limits.ceremony = ceremony;
    store::SubnetStore s;
    EXPECT_TRUE(s.create("home", the_seed(), 4));
    EXPECT_TRUE(s.save_to(holder_dir.path / "subnet.json"));
    asio::co_spawn(net.io.io, serve_all(net.holder, net.holder_key(), gate, ctx(holder_dir)), asio::detached);
  }
  PairingContext ctx(const TempDir& d) const {
    return PairingContext{d.path, clock, limits};
  }
  static asio::awaitable<void> serve_all(std::shared_ptr<Endpoint> ep, store::NodePublicKey key,
                                         std::shared_ptr<PairingGate> gate, PairingContext ctx) {
    for (;;) {
      auto conn = co_await ep->async_accept(asio::use_awaitable);
      if (!conn) co_return;
      asio::co_spawn(ep->executor(), serve_pairing(conn, key, gate, ctx), asio::detached);
    }
  }
  std::expected<std::string, PairJoinFailure> join(std::string code) {
    return await(net.spawn(pair_join(net.joiner, net.joiner_key(), "home", std::move(code), net.holder->addr(),
                                     ctx(joiner_dir))));
  }
  ~Nodes() { net.holder->close(); }
};

bool has_line(const diag::Capture& c, std::string_view prefix) {
  for (const auto& l : c.lines())
    if (l.starts_with(prefix)) return true;
  return false;
}

TEST(PairingJoin, TheRightCodeJoinsAndBothSidesRecord) {
  Nodes n;
  diag::Capture lines;
  auto r = n.join(code_for_step(the_seed(), kNow / 30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "joined subnet 'home'");

  auto js = store::SubnetStore::load_from(n.joiner_dir.path / "subnet.json");
  ASSERT_NE(js.find("home"), nullptr);
  EXPECT_EQ(js.find("home")->seed_hex, store::seed_to_hex(the_seed()));
  auto jr = store::RosterStore::load_from(n.joiner_dir.path / "roster.json");
  auto holder_member = std::find_if(jr.members.begin(), jr.members.end(),
                                    [&](const auto& m) { return m.pubkey_hex == n.net.holder_key().to_hex(); });
  ASSERT_NE(holder_member, jr.members.end());
  EXPECT_TRUE(holder_member->address);
  EXPECT_TRUE(std::any_of(jr.members.begin(), jr.members.end(),
                          [&](const auto& m) { return m.pubkey_hex == n.net.joiner_key().to_hex(); }));

  // The holder records once its ceremony is over; wait for the line.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!has_line(lines, "PAIRED: ") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(has_line(lines, fmt::format("PAIRED: joiner {} recorded in subnet 'home'", n.net.joiner_key().to_hex())));
  auto hr = store::RosterStore::load_from(n.holder_dir.path / "roster.json");
  EXPECT_TRUE(std::any_of(hr.members.begin(), hr.members.end(), [&](const auto& m) {
    return m.pubkey_hex == n.net.joiner_key().to_hex() && m.subnet == "home" && m.address;
  }));
  for (const auto& l : lines.lines()) EXPECT_EQ(l.find(store::seed_to_hex(the_seed())), std::string::npos) << l;
}

// Both nodes run on this machine, so the holder's own instance carries the joiner's label and
// machine id too: a returning machine loses its old key, the holder never its own.
TEST(PairingHost, AReturningMachineLosesItsOldKeyButTheHolderKeepsItsOwn) {
  store::testing::ScopedEnv env;
  env.set("COMPUTERNAME", "desk");
  const auto mid = store::stable_machine_id();
  ASSERT_TRUE(mid);
  Nodes n;
  const std::string old_key(64, '1');
  const std::string holder_hex = n.net.holder_key().to_hex();
  SubnetRegistry reg;
  for (const auto& node : {old_key, holder_hex}) {
    Instance i;
    i.node = node;
    i.node_label = "desk";
    i.machine_id = *mid;
    reg.by_id["agent"].push_back(i);
  }
  fs::create_directories(n.holder_dir.path / "registry");
  ASSERT_TRUE(write_json_atomic(n.holder_dir.path / "registry" / "home.json", reg.serialize_pretty()));

  diag::Capture lines;
  auto r = n.join(code_for_step(the_seed(), kNow / 30));
  ASSERT_TRUE(r) << r.error().text();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!has_line(lines, "PAIRED: ") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(has_line(lines, "MACHINE_REKEYED:home machine 'desk'"));

  auto roster = store::RosterStore::load_from(n.holder_dir.path / "roster.json");
  EXPECT_TRUE(roster.has_tombstone("home", old_key));
  EXPECT_FALSE(roster.has_tombstone("home", holder_hex));
  auto after = SubnetRegistry::deserialize(*store::read_to_string(n.holder_dir.path / "registry" / "home.json"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->by_id.at("agent").size(), 1u);
  EXPECT_EQ(after->by_id.at("agent")[0].node, holder_hex);
}

TEST(PairingJoin, FailuresAsTheBrokerReportsThem) {
  {
    Nodes n;
    const std::string right = code_for_step(the_seed(), kNow / 30);
    auto r = n.join(right == "111111" ? "222222" : "111111");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PairJoinFailure{PairJoinFailure::WrongCode{}});
    EXPECT_FALSE(fs::exists(n.joiner_dir.path / "subnet.json"));
  }
  {
    // A held gate: the second joiner's connection is closed with code 1 "pairing busy".
    Nodes n;
    auto held = n.gate->try_take();
    ASSERT_TRUE(held);
    auto r = n.join(code_for_step(the_seed(), kNow / 30));
    ASSERT_FALSE(r);
    // The close may beat the end of the handshake: then the dial itself fails.
    EXPECT_TRUE(r.error().class_text() == "other" || r.error().class_text() == "no-seed-holder") << r.error().text();
  }
  {
    Nodes n;
    auto r = await(n.net.spawn(pair_join(n.net.joiner, n.net.joiner_key(), "elsewhere", "123456",
                                         n.net.holder->addr(), n.ctx(n.joiner_dir))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PairJoinFailure{PairJoinFailure::UnknownSubnet{"elsewhere"}});
  }
}

TEST(PairingJoin, ErrorMapping) {
  using E = wire::PairingError;
  EXPECT_EQ(to_failure(E::io("read len: reset")), PairJoinFailure{PairJoinFailure::Other{"read len: reset"}});
  EXPECT_EQ(to_failure(E::refused(Refusal::busy())), PairJoinFailure{PairJoinFailure::RateLimited{std::nullopt}});
  EXPECT_EQ(to_failure(E::refused(Refusal::rate_limited(17))), PairJoinFailure{PairJoinFailure::RateLimited{17}});
  EXPECT_EQ(to_failure(E::step_rejected()), PairJoinFailure{PairJoinFailure::ClockSkew{}});
  EXPECT_EQ(diag::escaped("a\nb\x1b\x7f"), "a\\x0ab\\x1b\\x7f");
}

}  // namespace
}  // namespace kiv::net::pairing::pairhost
