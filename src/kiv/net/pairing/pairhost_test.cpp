#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/pairhost.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <random>

#include "kiv/net/pairing/pairing_test_util_test.hpp"
#include "kiv/net/pairing/spake.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/net/pairing/subnet_registry.hpp"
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
using F = wire::PairingFrame;
namespace fs = std::filesystem;

constexpr std::uint64_t kPairNow = 3000;  // step 100
constexpr std::uint64_t kEpoch = 4;
// A ceremony or Hello limit that a test waits out, still long enough for an exchange that is
// not stalled to finish on a loaded machine.
constexpr auto kShortLimit = std::chrono::duration_cast<std::chrono::milliseconds>(platform::generous(2000ms));
const std::string kShortLimitText = fmt::format("{}s", kShortLimit.count() / 1000);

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

// Each read one second later: a holder's one-second back-off has passed by the joiner's second try.
class TickingClock final : public CeremonyClock {
 public:
  std::uint64_t now() override { return now_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> now_{kPairNow};
};

// Two nodes with their own identity directories; the holder holds "home" and serves every
// pairing connection it accepts, unless the test plays the holder itself.
struct Nodes {
  // Before the runtime, so they go after it: a ceremony may still be writing its records when
  // the test ends, and a directory cannot be removed while a file is made in it.
  TempDir holder_dir, joiner_dir;
  Net net;
  std::shared_ptr<CeremonyClock> clock;
  std::shared_ptr<PairingGate> gate = std::make_shared<PairingGate>();
  PairingLimits limits{5000ms, 2000ms, 50ms};

  explicit Nodes(std::chrono::milliseconds ceremony = 5000ms,
                 std::shared_ptr<CeremonyClock> c = std::make_shared<ManualCeremonyClock>(kPairNow), bool serve = true)
      : clock(std::move(c)) {
    limits.ceremony = ceremony;
    store::SubnetStore s;
    EXPECT_TRUE(s.create("home", the_seed(), kEpoch));
    EXPECT_TRUE(s.save_to(holder_dir.path / "subnet.json"));
    if (serve)
      asio::co_spawn(net.io.io, serve_pairings(net.holder, net.holder_key(), gate, ctx(holder_dir)), asio::detached);
  }
  PairingContext ctx(const TempDir& d) const {
    return PairingContext{d.path, clock, limits};
  }
  std::future<std::expected<std::string, PairJoinFailure>> start_join(std::string code) {
    return net.spawn(
        pair_join(net.joiner, net.joiner_key(), "home", std::move(code), net.holder->addr(), ctx(joiner_dir)));
  }
  std::expected<std::string, PairJoinFailure> join(std::string code) { return await(start_join(std::move(code))); }
  // A pairing connection of the test's own, as a scripted joiner.
  std::shared_ptr<Connection> dial() {
    auto c = await(net.joiner->async_connect(net.holder->addr(), std::string(kPairAlpn), asio::use_future));
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
  ~Nodes() { net.holder->close(); }
};

bool has_line(const diag::Capture& c, std::string_view prefix) {
  for (const auto& l : c.lines())
    if (l.starts_with(prefix)) return true;
  return false;
}

bool wait_line(const diag::Capture& c, std::string_view prefix) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!has_line(c, prefix)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The holder frees its gate just after its last line of a ceremony.
bool gate_free(PairingGate& gate) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!gate.try_take()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<Stream> open_stream(Connection& c) {
  auto s = await(c.async_open_bi(asio::use_future));
  if (!s) throw std::runtime_error(s.error().text);
  return *s;
}

// The joiner's half up to its Confirm, played by the test; `before_confirm` runs just before it.
void scripted_join(Stream& s, const Nodes& n, std::string_view code, const std::function<void()>& before_confirm) {
  send_raw(s, F::encode_hello("home", kPairNow / 30, std::nullopt));
  const auto announce = std::get<F::Announce>(recv_frame(s).body);
  TranscriptContext tc{"home", announce.epoch, kPairNow / 30, n.net.joiner_key(), n.net.holder_key()};
  auto started = spake::start_initiator(tc, code);
  send_raw(s, F::encode_spake1(started.message_a));
  const auto spake2 = std::get<F::Spake2>(recv_frame(s).body);
  auto finished = spake::finish_initiator(std::move(started.state), spake2.message, spake2.tag);
  if (!finished) throw std::runtime_error("the holder's tag did not verify");
  before_confirm();
  send_raw(s, F::encode_confirm(finished->tag));
  (void)await(s.async_finish(asio::use_future));
}

// The holder's half, played by the test on the connection it accepted: after the Hello silence
// (`stall`), `answer`, or a whole ceremony whose Seed carries `members` and `tombstones`;
// `before_seed` runs just before the Done.
struct ScriptedHolder {
  bool stall = false;
  std::optional<Bytes> answer;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  std::function<void()> before_seed = [] {};

  void play(Stream& s, const Nodes& n, std::string_view code) const {
    const auto hello = std::get<F::Hello>(recv_frame(s).body);
    if (stall) return;
    if (answer) {
      send_raw(s, *answer);
      return;
    }
    send_raw(s, F::encode_announce(kEpoch));
    const auto spake1 = std::get<F::Spake1>(recv_frame(s).body);
    TranscriptContext tc{"home", kEpoch, hello.step, n.net.joiner_key(), n.net.holder_key()};
    auto responded = spake::respond(tc, code, spake1.message);
    if (!responded) throw std::runtime_error("spake");
    send_raw(s, F::encode_spake2(responded->message_b, responded->tag));
    (void)std::get<F::Confirm>(recv_frame(s).body);
    before_seed();
    send_raw(s, F::encode_done(true));
    send_raw(s, F::encode_seed(the_seed(), kEpoch, members, tombstones));
  }
};

// pair_join against a scripted holder; the connection stays up until the join has ended.
std::expected<std::string, PairJoinFailure> join_scripted(Nodes& n, const ScriptedHolder& h, std::string code) {
  auto accepted = n.net.holder->async_accept(asio::use_future);
  auto joined = n.start_join(code);
  auto conn = await(accepted);
  if (!conn) throw std::runtime_error("no connection");
  auto s = await(conn->async_accept_bi(asio::use_future));
  if (!s) throw std::runtime_error(s.error().text);
  h.play(**s, n, code);
  return await(joined);
}

store::RosterEntry member_of(std::string key, std::string subnet) {
  return store::RosterEntry{std::move(key), std::move(subnet), "desk", "m", std::nullopt, "1", 1};
}

bool has_member(const store::RosterStore& r, std::string_view key, std::string_view subnet) {
  return std::any_of(r.members.begin(), r.members.end(),
                     [&](const auto& m) { return m.pubkey_hex == key && m.subnet == subnet; });
}

TEST(PairingJoin, TheRightCodeJoinsAndBothSidesRecord) {
  Nodes n;
  diag::Capture lines;
  auto r = n.join(code_for_step(the_seed(), kPairNow / 30));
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
  EXPECT_TRUE(wait_line(lines, "PAIRED: "));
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
  auto r = n.join(code_for_step(the_seed(), kPairNow / 30));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(wait_line(lines, "PAIRED: "));
  EXPECT_TRUE(has_line(lines, "MACHINE_REKEYED:home machine 'desk'"));

  auto roster = store::RosterStore::load_from(n.holder_dir.path / "roster.json");
  EXPECT_TRUE(roster.has_tombstone("home", old_key));
  EXPECT_FALSE(roster.has_tombstone("home", holder_hex));
  auto after = SubnetRegistry::deserialize(*store::read_to_string(n.holder_dir.path / "registry" / "home.json"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->by_id.at("agent").size(), 1u);
  EXPECT_EQ(after->by_id.at("agent")[0].node, holder_hex);
}

// Against a real holder; the joiner writes nothing when it fails.
TEST(PairingJoin, FailuresAgainstTheHolder) {
  const std::string right = code_for_step(the_seed(), kPairNow / 30);
  const std::string wrong = right == "111111" ? "222222" : "111111";
  struct Row {
    const char* name;
    std::string subnet;
    std::string code;
    std::function<void(const fs::path& holder_dir)> setup;
    PairJoinFailure failure;
  };
  const std::vector<Row> rows = {
      {"wrong code", "home", wrong, [](const fs::path&) {}, {PairJoinFailure::WrongCode{}}},
      {"unknown subnet", "elsewhere", right, [](const fs::path&) {}, {PairJoinFailure::UnknownSubnet{"elsewhere"}}},
      // Held, but detached: unknown to the ceremony.
      {"detached subnet", "home", right,
       [](const fs::path& d) { std::ofstream(d / "attachment.json") << R"({"detached":["home"]})"; },
       {PairJoinFailure::UnknownSubnet{"home"}}},
  };
  for (const auto& r : rows) {
    Nodes n;
    r.setup(n.holder_dir.path);
    auto out = await(n.net.spawn(
        pair_join(n.net.joiner, n.net.joiner_key(), r.subnet, r.code, n.net.holder->addr(), n.ctx(n.joiner_dir))));
    ASSERT_FALSE(out) << r.name;
    EXPECT_EQ(out.error(), r.failure) << r.name << ": " << out.error().text();
    EXPECT_TRUE(fs::is_empty(n.joiner_dir.path)) << r.name;
  }
}

// What the broker replies for each answer a holder can give to the Hello.
TEST(PairingJoin, RepliesAgainstAScriptedHolder) {
  using proto::PairJoinReply;
  struct Row {
    const char* name;
    std::optional<Bytes> answer;  // none: the holder says nothing more
    PairJoinReply reply;
  };
  const std::vector<Row> rows = {
      {"busy", F::encode_abort(1, 0), {false, "rate-limited", std::nullopt, "responder busy with another ceremony"}},
      {"17 s", F::encode_abort(2, 17), {false, "rate-limited", 17, "rate-limited — retry in 17s"}},
      {"unknown subnet", F::encode_abort(4, 0),
       {false, "unknown-subnet", std::nullopt, "responder holds no subnet 'home'"}},
      {"clock skew", F::encode_abort(3, 0),
       {false, "clock-skew", std::nullopt, "TOTP step rejected — check this machine's clock"}},
      // Stopped at the (shortened) ceremony limit, and not tried again.
      {"stalled", std::nullopt, {false, "other", std::nullopt, "ceremony exceeded " + kShortLimitText}},
  };
  for (const auto& r : rows) {
    Nodes n(kShortLimit, std::make_shared<ManualCeremonyClock>(kPairNow), false);
    ScriptedHolder h;
    h.stall = !r.answer;
    h.answer = r.answer;
    auto out = join_scripted(n, h, "123456");
    ASSERT_FALSE(out) << r.name;
    EXPECT_EQ(PairJoinReply::failed(out.error()), r.reply) << r.name;
    EXPECT_TRUE(fs::is_empty(n.joiner_dir.path)) << r.name;
  }
  // An address nobody answers: one dial, and no seed holder.
  Nodes n(kShortLimit, std::make_shared<ManualCeremonyClock>(kPairNow), false);
  asio::ip::udp::socket silent(n.net.io.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const EndpointAddr nowhere{Key().pk, {quic::SockAddr::v4_loopback(silent.local_endpoint().port())}};
  auto out = await(n.net.spawn(
      pair_join(n.net.joiner, n.net.joiner_key(), "home", "123456", nowhere, n.ctx(n.joiner_dir))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().class_text(), "no-seed-holder");
  EXPECT_TRUE(out.error().text().starts_with("no seed-holder found: connect failed: ")) << out.error().text();
  EXPECT_TRUE(fs::is_empty(n.joiner_dir.path));
}

TEST(PairingJoin, ACodeOfThePreviousStepJoinsOnTheSecondCeremony) {
  Nodes n(5000ms, std::make_shared<TickingClock>());
  diag::Capture lines;
  auto r = n.join(code_for_step(the_seed(), kPairNow / 30 - 1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "joined subnet 'home'");
  EXPECT_TRUE(has_line(lines, "(code had just rotated — accepted against the previous step)"));
  EXPECT_TRUE(store::SubnetStore::load_from(n.joiner_dir.path / "subnet.json").find("home"));
}

// A record of the subnet already held: the same seed joins as before; another seed cannot be
// proved with, so nothing is written.
TEST(PairingJoin, ASubnetAlreadyHeld) {
  store::SubnetSeed other = the_seed();
  other[0] ^= 0xff;
  for (const auto& [held, ok] : {std::pair{the_seed(), true}, std::pair{other, false}}) {
    Nodes n;
    store::SubnetStore s;
    ASSERT_TRUE(s.create("home", held, 9));
    ASSERT_TRUE(s.save_to(n.joiner_dir.path / "subnet.json"));
    const auto before = *store::read_to_string(n.joiner_dir.path / "subnet.json");
    auto r = n.join(code_for_step(the_seed(), kPairNow / 30));
    EXPECT_EQ(*store::read_to_string(n.joiner_dir.path / "subnet.json"), before);
    if (ok) {
      EXPECT_EQ(r, "joined subnet 'home'");
      EXPECT_TRUE(fs::exists(n.joiner_dir.path / "roster.json"));
    } else {
      EXPECT_EQ(r, std::unexpected(PairJoinFailure{
                       PairJoinFailure::Other{"subnet 'home' is already held with another seed"}}));
      EXPECT_FALSE(fs::exists(n.joiner_dir.path / "roster.json"));
      EXPECT_FALSE(fs::exists(n.joiner_dir.path / "peer-addrs.json"));
    }
  }
}

// A file that cannot be replaced while this lives: immutable, which binds root too.
class Immutable {
 public:
  explicit Immutable(fs::path p) : path_(std::move(p)) { on_ = set(true); }
  ~Immutable() {
    if (on_) (void)set(false);
  }
  bool on() const { return on_; }

 private:
  bool set(bool immutable) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  fs::path path_;
  bool on_ = false;
};

TEST(PairingJoin, SaveFailuresLeaveWhatWasWrittenBefore) {
  const std::string code = code_for_step(the_seed(), kPairNow / 30);
  const auto has_addr = [](const fs::path& dir, const store::NodePublicKey& k) {
    return store::PeerAddrStore::load_from(dir / "peer-addrs.json").addrs.contains(k.to_hex());
  };
  {
    Nodes n;
    ASSERT_TRUE(store::SubnetStore{}.save_to(n.joiner_dir.path / "subnet.json"));
    Immutable fixed(n.joiner_dir.path / "subnet.json");
    if (!fixed.on()) GTEST_SKIP() << "this file system cannot make a file immutable";
    auto r = n.join(code);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("seed save: ")) << r.error().text();
    // The holder's address is stored first.
    EXPECT_TRUE(has_addr(n.joiner_dir.path, n.net.holder_key()));
    EXPECT_FALSE(fs::exists(n.joiner_dir.path / "roster.json"));
  }
  {
    Nodes n;
    ASSERT_TRUE(store::RosterStore{}.save_to(n.joiner_dir.path / "roster.json"));
    Immutable fixed(n.joiner_dir.path / "roster.json");
    auto r = n.join(code);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("roster save: ")) << r.error().text();
    EXPECT_TRUE(store::SubnetStore::load_from(n.joiner_dir.path / "subnet.json").find("home"));
    EXPECT_TRUE(has_addr(n.joiner_dir.path, n.net.holder_key()));
  }
  {
    // The holder records once the Seed is sent: one that cannot save its roster loses only its
    // own changes, and the joiner has joined.
    Nodes n;
    ASSERT_TRUE(store::RosterStore{}.save_to(n.holder_dir.path / "roster.json"));
    Immutable fixed(n.holder_dir.path / "roster.json");
    diag::Capture lines;
    auto r = n.join(code);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(wait_line(lines, "PAIRING_ROSTER_SAVE_FAIL: "));
    EXPECT_FALSE(has_line(lines, "PAIRED: "));
    EXPECT_TRUE(has_addr(n.holder_dir.path, n.net.joiner_key()));
    EXPECT_TRUE(store::RosterStore::load_from(n.holder_dir.path / "roster.json").members.empty());
    EXPECT_TRUE(store::SubnetStore::load_from(n.joiner_dir.path / "subnet.json").find("home"));
  }
}

std::vector<std::string> corrupt_copies(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A store file that cannot be read (here a directory in its place, refused as no regular file,
// as one under a used-up descriptor limit fails with EMFILE) fails the join with the
// Part's text on the joiner's side and leaves every file as it was, on either side.
TEST(PairingJoin, AStoreThatCannotBeReadFailsTheJoinAndWritesNothing) {
  const std::string code = code_for_step(the_seed(), kPairNow / 30);
  struct Case {
    const char* file;
    const char* prefix;
  };
  for (const Case c : {Case{"subnet.json", "seed save: subnet store io: "}, Case{"roster.json", "roster save: roster store io: "}}) {
    SCOPED_TRACE(c.file);
    Nodes n;
    const fs::path unread = n.joiner_dir.path / c.file;
    fs::create_directories(unread);
    diag::Capture lines;
    auto r = n.join(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_text(), "other");
    EXPECT_EQ(r.error().text(), fmt::format("{}{} could not be read ({}: not a regular file); nothing was saved",
                                            c.prefix, unread.string(), unread.string()));
    EXPECT_TRUE(fs::is_directory(unread));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(n.joiner_dir.path)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{c.file});
    // The holder recorded the joiner, who proved the code; the joiner may come again.
    EXPECT_TRUE(wait_line(lines, "PAIRED: "));
  }
  {
    // The holder's roster: the joiner has its seed, and the holder writes no roster over the
    // one it could not read.
    Nodes n;
    const fs::path unread = n.holder_dir.path / "roster.json";
    fs::create_directories(unread / "kept");
    diag::Capture lines;
    auto r = n.join(code);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(wait_line(lines, "PAIRING_ROSTER_SAVE_FAIL: "));
    EXPECT_TRUE(has_line(lines, fmt::format("PAIRING_ROSTER_SAVE_FAIL: roster store io: {} could not be read", unread.string())));
    EXPECT_FALSE(has_line(lines, "PAIRED: "));
    EXPECT_FALSE(has_line(lines, "PAIRING_ATTEMPT_FAIL: "));
    EXPECT_TRUE(fs::is_directory(unread / "kept"));
    EXPECT_TRUE(corrupt_copies(n.holder_dir.path).empty());
    EXPECT_TRUE(store::SubnetStore::load_from(n.joiner_dir.path / "subnet.json").find("home"));
  }
}

// What another writer puts into the stores while a ceremony runs survives its recording.
TEST(PairingJoin, AMemberWrittenMidJoinSurvives) {
  Nodes n(5000ms, std::make_shared<ManualCeremonyClock>(kPairNow), false);
  const std::string own = n.net.joiner_key().to_hex();
  const std::string holder = n.net.holder_key().to_hex();
  ScriptedHolder h;
  h.members = {member_of(holder, "")};
  // The holder once tombstoned this key: the joiner keeps the other tombstone, never its own.
  h.tombstones = {{own, "", "5"}, {std::string(64, '3'), "", "6"}};
  h.before_seed = [&] {
    store::SubnetStore s;
    ASSERT_TRUE(s.create("work", the_seed(), 1));
    ASSERT_TRUE(s.save_to(n.joiner_dir.path / "subnet.json"));
    store::RosterStore r;
    r.members = {member_of(std::string(64, '7'), "work")};
    ASSERT_TRUE(r.save_to(n.joiner_dir.path / "roster.json"));
  };
  auto r = join_scripted(n, h, code_for_step(the_seed(), kPairNow / 30));
  ASSERT_TRUE(r) << r.error().text();
  const auto subnets = store::SubnetStore::load_from(n.joiner_dir.path / "subnet.json");
  EXPECT_TRUE(subnets.find("work"));
  EXPECT_TRUE(subnets.find("home"));
  const auto roster = store::RosterStore::load_from(n.joiner_dir.path / "roster.json");
  EXPECT_TRUE(has_member(roster, std::string(64, '7'), "work"));
  EXPECT_TRUE(has_member(roster, holder, "home"));
  EXPECT_TRUE(has_member(roster, own, "home"));
  EXPECT_TRUE(has_member(roster, own, "work"));
  EXPECT_TRUE(roster.has_tombstone("home", std::string(64, '3')));
  EXPECT_FALSE(roster.has_tombstone("home", own));
}

TEST(PairingHost, AMemberWrittenMidCeremonySurvives) {
  Nodes n;
  diag::Capture lines;
  auto conn = n.dial();
  auto s = open_stream(*conn);
  scripted_join(*s, n, code_for_step(the_seed(), kPairNow / 30), [&] {
    store::RosterStore r;
    r.members = {member_of(std::string(64, '7'), "home")};
    ASSERT_TRUE(r.save_to(n.holder_dir.path / "roster.json"));
  });
  EXPECT_TRUE(std::get<F::Done>(recv_frame(*s).body).ok);
  (void)std::get<F::Seed>(recv_frame(*s).body);
  conn->close(0, {});
  ASSERT_TRUE(wait_line(lines, "PAIRED: "));
  const auto roster = store::RosterStore::load_from(n.holder_dir.path / "roster.json");
  EXPECT_TRUE(has_member(roster, std::string(64, '7'), "home"));
  EXPECT_TRUE(has_member(roster, n.net.joiner_key().to_hex(), "home"));
  EXPECT_TRUE(has_member(roster, n.net.holder_key().to_hex(), "home"));
}

// One ceremony at a time: a second connection is closed at once, silently; the first, stalled,
// stops at the limit and records nothing.
TEST(PairingHost, ASecondConnectionMidCeremonyIsRefusedAndAStalledOneStops) {
  Nodes n(kShortLimit);
  diag::Capture lines;
  auto first = n.dial();
  auto s = open_stream(*first);
  send_raw(*s, F::encode_hello("home", kPairNow / 30, std::nullopt));
  (void)std::get<F::Announce>(recv_frame(*s).body);

  auto second = await(n.net.joiner->async_connect(n.net.holder->addr(), std::string(kPairAlpn), asio::use_future));
  // The close may beat the end of the handshake: then the dial itself reports it.
  const std::string seen = second ? await((*second)->async_closed(asio::use_future)).text() : second.error().message();
  EXPECT_NE(seen.find("closed by peer with code 1: pairing busy"), std::string::npos) << seen;
  EXPECT_TRUE(lines.lines().empty());

  ASSERT_TRUE(wait_line(lines, "PAIRING_TIMEOUT: "));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"PAIRING_TIMEOUT: ceremony exceeded " + kShortLimitText});
  EXPECT_FALSE(fs::exists(n.holder_dir.path / "roster.json"));
}

// A ceremony stopped at the limit is dropped unreported: the limiter keeps it active for 60 s
// from its start, then counts it a failure.
TEST(PairingHost, AStoppedCeremonyIsLeftToTheLimitersOwnRule) {
  auto clock = std::make_shared<ManualCeremonyClock>(kPairNow);
  Nodes n(kShortLimit, clock);
  diag::Capture lines;
  auto stalled = n.dial();
  auto s = open_stream(*stalled);
  send_raw(*s, F::encode_hello("home", kPairNow / 30, std::nullopt));
  (void)std::get<F::Announce>(recv_frame(*s).body);
  ASSERT_TRUE(wait_line(lines, "PAIRING_TIMEOUT: "));

  struct Row {
    std::uint64_t at;
    std::expected<std::string, PairJoinFailure> out;
  };
  const Row rows[] = {
      {kPairNow + 59, std::unexpected(PairJoinFailure{PairJoinFailure::RateLimited{std::nullopt}})},
      {kPairNow + 60, std::unexpected(PairJoinFailure{PairJoinFailure::RateLimited{1}})},
      {kPairNow + 61, "joined subnet 'home'"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(gate_free(*n.gate));
    clock->set(r.at);
    EXPECT_EQ(n.join(code_for_step(the_seed(), r.at / 30)), r.out) << r.at;
  }
}

// A busy holder closes a new pairing connection at once, and the close often beats the end of
// the joiner's handshake: found and busy either way, never reported absent.
TEST(PairingJoin, ABusyHolderIsFoundBusy) {
  Nodes n;
  auto held = n.gate->try_take();
  ASSERT_TRUE(held);
  for (int i = 0; i < 10; ++i) {
    auto r = n.join(code_for_step(the_seed(), kPairNow / 30));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().class_text(), "other") << i << ": " << r.error().text();
  }
  EXPECT_TRUE(fs::is_empty(n.joiner_dir.path));
}

// A stream whose Hello is begun and never ended.
std::shared_ptr<Stream> half_a_hello(Connection& c) {
  auto s = open_stream(c);
  const Bytes hello = F::encode_hello("home", kPairNow / 30, std::nullopt);
  const auto n = static_cast<std::uint32_t>(hello.size());
  Bytes part{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
  part.insert(part.end(), hello.begin(), hello.begin() + hello.size() / 2);
  write_all(*s, part);
  return s;
}

// Connections that never open their stream, or never end their Hello, are closed at the Hello
// limit without holding the node's one ceremony: a joiner arriving meanwhile pairs at once.
TEST(PairingHost, ASilentConnectionDoesNotHoldTheCeremony) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<Stream>(Connection&)> silence;
  };
  const std::vector<Row> rows = {
      {"no stream", [](Connection&) { return std::shared_ptr<Stream>(); }},
      {"half a Hello", half_a_hello},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Nodes n(5000ms, std::make_shared<ManualCeremonyClock>(kPairNow), false);
    n.limits.hello = kShortLimit;
    asio::co_spawn(n.net.io.io, serve_pairings(n.net.holder, n.net.holder_key(), n.gate, n.ctx(n.holder_dir)),
                   asio::detached);
    diag::Capture lines;
    auto silent = n.dial();
    auto stream = r.silence(*silent);
    auto closed = silent->async_closed(asio::use_future);
    auto joined = n.join(code_for_step(the_seed(), kPairNow / 30));
    EXPECT_TRUE(joined) << joined.error().text();
    EXPECT_EQ(await(closed).reason, "no hello in time");
    EXPECT_TRUE(wait_line(lines, "PAIRING_ATTEMPT_FAIL: "));
    EXPECT_TRUE(has_line(lines, "PAIRING_ATTEMPT_FAIL: no Hello within " + kShortLimitText));
  }
}

// Until `k` connections wait for their Hello at `gate`, up to the deadline.
bool greetings_reach(const PairingGate& gate, std::size_t k) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (gate.greetings() != k) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Until `k` connections wait for a place at `gate`, up to the deadline.
bool queued_reach(const PairingGate& gate, std::size_t k) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (gate.queued() != k) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Connections filling the places of those waiting for their Hello keep no joiner out: the
// oldest one past its protection (of the newcomer's source when that source holds its share,
// else of all), silent or with its Hello begun, is closed as busy to make room, and the joiner,
// which speaks at once, pairs.
TEST(PairingHost, AFullWaitingRoomMakesRoomForAJoiner) {
  struct Row {
    const char* name;
    std::size_t cap, per_source, silent;
    std::vector<std::size_t> closed;  // which silent ones, by arrival
  };
  // Every connection here comes from 127.0.0.1: one source.
  const std::vector<Row> rows = {
      {"all places taken", 3, 8, 3, {0}},
      {"the source's places taken", 32, 2, 3, {0, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Nodes n(5000ms, std::make_shared<ManualCeremonyClock>(kPairNow), false);
    n.limits.hello = 10min;  // never reached here: a close comes from the cap
    n.limits.greetings = r.cap;
    n.limits.greetings_per_source = r.per_source;
    // No place is protected: each connection's own round trip differs under load, and so would
    // the order in which protections lapse. Here places are given up in the order of arrival.
    n.limits.greeting_floor = 0ms;
    n.limits.greeting_round_trips = 0;
    asio::co_spawn(n.net.io.io, serve_pairings(n.net.holder, n.net.holder_key(), n.gate, n.ctx(n.holder_dir)),
                   asio::detached);
    auto waiting = [&](std::size_t k) { return greetings_reach(*n.gate, k); };
    // Each one counted in (or its victim closed) before the next, so their order is their arrival.
    const std::size_t room = std::min(r.cap, r.per_source);
    std::vector<std::shared_ptr<Connection>> silent;
    std::vector<std::shared_ptr<Stream>> streams;
    for (std::size_t i = 0; i < r.silent; ++i) {
      silent.push_back(n.dial());
      if (i % 2 == 1) streams.push_back(half_a_hello(*silent.back()));
      if (i < room)
        ASSERT_TRUE(waiting(i + 1));
      else
        (void)await(silent[i - room]->async_closed(asio::use_future));
    }
    auto joined = n.join(code_for_step(the_seed(), kPairNow / 30));
    EXPECT_TRUE(joined) << joined.error().text();
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (std::find(r.closed.begin(), r.closed.end(), i) == r.closed.end()) {
        EXPECT_FALSE(silent[i]->close_info()) << i;
        continue;
      }
      const auto why = await(silent[i]->async_closed(asio::use_future));
      EXPECT_EQ(why.code, 1u) << i;
      EXPECT_EQ(why.reason, "pairing busy") << i;
    }
  }
}

// Reads the time only once let go: a joiner held there has its connection and has not spoken.
class HeldClock final : public CeremonyClock {
 public:
  std::uint64_t now() override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kDeadline, [&] { return released_; });
    return kPairNow;
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// Silent connections from many sources that keep coming while every place is taken push out no
// joiner: a newcomer may take only a place whose protection has lapsed, and finding none within
// its wait it is the one refused as busy.
TEST(PairingHost, SilentConnectionsFromManySourcesPushOutNoJoiner) {
  constexpr std::size_t kPlaces = 4;
  // The joiner's clock reads. It outlives the nodes: their workers post to it, and one may still
  // be inside a post (past its queue, before its wake-up) when the read it posted has run.
  asio::thread_pool reads(1);
  Nodes n(5000ms, std::make_shared<ManualCeremonyClock>(kPairNow), false);
  n.limits.hello = 10min;  // never reached here
  n.limits.greetings = kPlaces;
  n.limits.greeting_floor = 10min;
  n.limits.greeting_wait = 20ms;
  asio::co_spawn(n.net.io.io, serve_pairings(n.net.holder, n.net.holder_key(), n.gate, n.ctx(n.holder_dir)),
                 asio::detached);
  SocketAddr to;
  for (const auto& a : n.net.holder->local_addrs())
    if (a.family() == AF_INET) to = a;
  auto waiting = [&](std::size_t k) { return greetings_reach(*n.gate, k); };
  std::vector<std::unique_ptr<RawClient>> silent;
  auto arrive = [&] {
    silent.push_back(std::make_unique<RawClient>(to, n.net.holder->node_id(),
                                                 fmt::format("127.0.5.{}", 1 + silent.size()), kPairAlpn));
    RawClient& c = *silent.back();
    (void)c.run_until([&] { return c.conn->state() != quic::Conn::State::Handshaking; });
  };
  for (std::size_t i = 0; i + 1 < kPlaces; ++i) {
    arrive();
    ASSERT_TRUE(waiting(i + 1));
  }
  // The joiner's connection is in, and its Hello held back, while more come.
  auto clock = std::make_shared<HeldClock>();
  auto joiner_ctx = n.ctx(n.joiner_dir);
  joiner_ctx.clock = clock;
  joiner_ctx.clock_reads = reads.get_executor();
  joiner_ctx.limits.clock_read = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  auto joined = n.net.spawn(pair_join(n.net.joiner, n.net.joiner_key(), "home",
                                      code_for_step(the_seed(), kPairNow / 30), n.net.holder->addr(), joiner_ctx));
  ASSERT_TRUE(clock->wait_entered());
  ASSERT_TRUE(waiting(kPlaces));
  for (std::size_t i = 0; i < 2 * kPlaces; ++i) {
    arrive();
    RawClient& c = *silent.back();
    (void)c.run_until([&] { return c.conn->state() >= quic::Conn::State::Closing; });
  }
  clock->release();
  auto r = await(joined);
  EXPECT_TRUE(r) << r.error().text();
  reads.join();
}

// A crowd from many sources holding every greeting place and every place in the queue, silent
// or with one byte of a Hello, and back the instant it is refused or pushed out, keeps no joiner
// out: a place protects its holder only while a Hello may still be on its way, the joiner waits
// for the first to lapse, and it goes before the crowd's own, whose sources hold places already.
TEST(PairingHost, ACrowdBackTheInstantItIsRefusedKeepsNoJoinerOut) {
  struct Row {
    const char* name;
    bool talk;
    std::chrono::milliseconds renew;
  };
  const std::vector<Row> rows = {
      {"silent", false, 1h},
      {"one byte", true, 1h},
      {"one byte, renewed", true, 300ms},
  };
  constexpr std::size_t kPlaces = 4;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Nodes n(5000ms, std::make_shared<ManualCeremonyClock>(kPairNow), false);
    n.limits.hello = 10min;  // the crowd leaves only by the places' own rule
    n.limits.greetings = kPlaces;
    n.limits.greetings_per_source = 2;
    n.limits.greeting_queue = kPlaces;
    n.limits.greeting_queue_per_source = 2;
    n.limits.greeting_floor = std::chrono::duration_cast<std::chrono::milliseconds>(platform::generous(200ms));
    asio::co_spawn(n.net.io.io, serve_pairings(n.net.holder, n.net.holder_key(), n.gate, n.ctx(n.holder_dir)),
                   asio::detached);
    SocketAddr to;
    for (const auto& a : n.net.holder->local_addrs())
      if (a.family() == AF_INET) to = a;
    Crowd crowd(to, n.net.holder->node_id(), kPairAlpn, Crowd::Shape{4, 3, r.talk, r.renew});
    ASSERT_TRUE(greetings_reach(*n.gate, kPlaces));
    ASSERT_TRUE(queued_reach(*n.gate, kPlaces));
    auto joined = n.join(code_for_step(the_seed(), kPairNow / 30));
    EXPECT_TRUE(joined) << joined.error().text();
  }
}

// A peer failing ceremony after ceremony and never closing holds few connections: past the
// cap a failed one is closed at once, while an admitted joiner still gets its wait.
TEST(PairingHost, FailedCeremoniesHoldFewConnectionsInTheirClosingWait) {
  Nodes n(5000ms, std::make_shared<ManualCeremonyClock>(kPairNow), false);
  n.limits.closing = 10min;  // never reached here: a close comes from the cap
  n.limits.closing_waits = 1;
  asio::co_spawn(n.net.io.io, serve_pairings(n.net.holder, n.net.holder_key(), n.gate, n.ctx(n.holder_dir)),
                 asio::detached);
  auto fail_once = [&] {
    auto c = n.dial();
    auto s = open_stream(*c);
    send_raw(*s, F::encode_hello("nowhere", kPairNow / 30, std::nullopt));
    EXPECT_EQ(std::get<F::Abort>(recv_frame(*s).body).reason, 4);
    // The holder decides about the wait before it frees the gate.
    EXPECT_TRUE(gate_free(*n.gate));
    return c;
  };
  auto waiting = fail_once();
  auto over = fail_once();
  const std::string why = await(over->async_closed(asio::use_future)).text();
  EXPECT_NE(why.find("pairing over"), std::string::npos) << why;
  EXPECT_FALSE(waiting->close_info());

  auto r = n.join(code_for_step(the_seed(), kPairNow / 30));
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_FALSE(waiting->close_info());
}

TEST(PairingHost, PeerTextIsEscapedInTheLines) {
  Nodes n;
  diag::Capture lines;
  auto conn = n.dial();
  auto s = open_stream(*conn);
  send_raw(*s, F::encode_hello("no\nPAIRED: x", kPairNow / 30, std::nullopt));
  EXPECT_EQ(std::get<F::Abort>(recv_frame(*s).body).reason, 4);
  ASSERT_TRUE(wait_line(lines, "PAIRING_ATTEMPT_FAIL: "));
  EXPECT_EQ(lines.lines(),
            std::vector<std::string>{"PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet no\\x0aPAIRED: x"});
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
