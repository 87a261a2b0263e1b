// A perch's rest states driven end to end: attaches through a node's attach pump put the perch
// to rest and wake it; the wake surfaces a notification and relaunches the perch's stdin shell
// in a real daemon (the built runner, started by ensure_daemon); a suspension closes that shell
// with its signed close line.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kiv/store/db.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/services/daemon.hpp"
#include "kiv/services/resting.hpp"
#include "kiv/services/shellchan.hpp"
#include "kiv/services/shellhost.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/services/test_util_test.hpp"

namespace kiv::scenarios {
namespace {

using services::testing::slurp;
using services::testing::put;
using services::testing::eventually;
using services::testing::running;

using Clock = std::chrono::steady_clock;
using services::RestEvent;

// Stops the daemon of the home by its pid file, then removes the run's files.
struct RunCleanup {
  ~RunCleanup() {
    const std::string pid = slurp(test_home() / "daemon.pid");
    if (!pid.empty() && ::kill(std::stoi(pid), SIGTERM) == 0) {
      EXPECT_TRUE(eventually([&] { return !running(std::stoi(pid)); })) << "daemon " << pid << " still runs";
    }
    remove_run_files();
  }
};

// The incoming stream at the target's broker that is not among `seen`.
std::uint64_t await_new_stream(Brain& target, std::set<std::uint64_t>& seen) {
  WaitBound bound;
  for (int poll = 0; poll < 400; ++poll) {
    for (const auto& s : must(target.net_streams(), "net-streams")) {
      if (!s.initiated_locally && seen.insert(s.stream_id).second) return s.stream_id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fail("attach stream never appeared at the target's broker");
}

// One controlling attach over the node's loopback connection: granted (its input echoes back),
// then detached by the operator.
void attach_and_detach(const std::string& endpoint, std::uint64_t session, std::string_view perch,
                       std::set<std::uint64_t>& seen, std::uint64_t op_id, std::string_view text) {
  Brain op = connect_brain(endpoint);
  const auto loop = step("loopback dial", [&] { return op.net_dial_loopback(); });
  const auto stream = step("attach request", [&] {
    return broker::send_attach_request(op, loop.conn_id, session, 0, op_id, proto::AttachIntent::Control);
  });
  step("operator subscribe", [&] { return op.net_stream_subscribe(stream, 0); });
  Brain target = connect_brain(endpoint);
  const auto incoming = await_new_stream(target, seen);
  auto serve = serve_attach_thread(std::move(target), endpoint, incoming, perch, loop.remote_id_hex, "serve", false);
  step("attach input", [&] { return broker::send_attach_input(op, stream, fmt::format("{}\n", text), op_id + 1); });
  net::ndjson::LineBuffer lines;
  Bytes viewport;
  std::uint64_t seq = 0;
  render_until_marker(op, stream, lines, seq, viewport, text);
  step("detach", [&] { return op.net_stream_send(stream, std::string_view{}, std::nullopt, true); });
  expect_eq(serve.join().outcome, broker::AttachOutcome::detached(), "attach end");
}

TEST(RestEndToEnd, AttachesRestAndWakeAPerchWhoseShellASuspensionCloses) {
  const fs::path home = test_home();
  RunCleanup cleanup;
  ::unsetenv("KIV_FORCE_LAUNCH_RUNG");
  auto daemon = services::DaemonPlatform::system();
  daemon.current_exe = []() -> platform::IoResult<std::string> { return std::string(KIV_SCENARIO_RUNNER); };

  const std::string endpoint = unique_endpoint_name();
  auto node = bring_up_node(endpoint, home / "node");
  auto previous = services::install_attach_rest_step(daemon);

  // The perch, its echo session, and its offline persistent stdin shell.
  const std::string perch = "restful";
  const fs::path perch_dir = *store::perch_dir(perch);
  fs::create_directories(perch_dir);
  ASSERT_TRUE(store::write_info(perch_dir, store::InfoJson::make(perch, "2026-01-01T00:00:00Z", 1, "1", "running")));
  Brain spawner = connect_brain(endpoint);
  auto spec = echo_spawn_spec();
  spec.endpoint = perch;
  const auto session = step("spawn echo", [&] { return spawner.spawn(spec); });

  const fs::path shell_dir = store::shell_dir(home / "owlery", perch, "sh1");
  ASSERT_TRUE(store::write_shell_info(shell_dir, store::ShellInfo{"Shell", perch, "tty", "offline", std::nullopt}));
  const std::string d = shell_dir.string();
  put(home / "adapters/tty/record.toml",
      "name = \"tty\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"\"\nregistered_at_ms = 1\nactive = true\n");
  put(home / "adapters/tty/manifest.toml",
      fmt::format("[adapter]\nname = \"tty\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
                  "[session.notif]\ncommand = 'sh -c \"printf %s $1 > {0}/notified\" sh {{notif_id}}'\n"
                  "[shell]\nspawn = 'sh -c \"head -n 1 > {0}/line\" sh {{link_token}}'\n"
                  "command_receipt = \"stdin\"\npersistent = true\npre_close = \"bye\"\nclose_timeout_ms = 600000\n",
                  d));

  // A notification for the perch's subnet, waiting.
  store::SubnetStore subnets;
  subnets.subnets.push_back(store::SubnetRecord{"home", std::string(40, 'a'), 1, {}, {}, "0", false});
  ASSERT_TRUE(subnets.save());
  {
    ASSERT_TRUE(store::NotifStore::open());
    auto db = store::Db::open(*store::notifs_db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                         "VALUES ('noteA', 'home', 'msg', 'nodeA', 'wake up', 1)"));
  }

  // Attached and detached: the perch rests.
  std::set<std::uint64_t> seen;
  attach_and_detach(endpoint, session, perch, seen, 10, "first");
  auto info = store::read_info(perch_dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rest_state, "dormant");
  EXPECT_TRUE(info->dormant_since_ms.has_value());
  EXPECT_TRUE(fs::exists(perch_dir / ".more-done"));
  EXPECT_FALSE(fs::exists(shell_dir / "shell.pid"));

  // The next attach wakes it: the notification is surfaced and the shell runs in the daemon.
  attach_and_detach(endpoint, session, perch, seen, 20, "second");
  auto spooled = store::spool_pending(perch_dir);
  ASSERT_TRUE(spooled);
  ASSERT_EQ(spooled->size(), 1u);
  EXPECT_EQ(spooled->front().body, "<EVENT type=\"notify\" from=\"nodeA\" notif_id=\"noteA\" subnet=\"home\">wake up</EVENT>");
  EXPECT_TRUE(eventually([&] { return slurp(shell_dir / "notified") == "noteA"; }));
  EXPECT_TRUE(fs::exists(home / "identity/sync-pull-now"));
  EXPECT_EQ(store::read_shell_info(shell_dir)->status, "online");
  const auto token = services::read_link_token(shell_dir);
  ASSERT_TRUE(token);
  {
    auto client = Brain::connect(services::broker_socket_name(), 1);
    ASSERT_TRUE(client) << client.error().text();
    auto sessions = client->sessions();
    ASSERT_TRUE(sessions);
    const auto address = services::shell_address(perch, "sh1");
    EXPECT_TRUE(std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) { return s.endpoint == address; }));
  }
  // That attach's end put it back to rest; the shell stays.
  EXPECT_EQ(store::read_info(perch_dir)->rest_state, "dormant");

  // Suspended: the shell reads its signed close line and its record goes offline.
  const auto suspended = services::run_rest_step(perch, RestEvent::suspend(), std::nullopt, daemon);
  ASSERT_TRUE(suspended) << suspended.error();
  ASSERT_TRUE(suspended->has_value());
  EXPECT_EQ((*suspended)->to, services::RestState::Suspended);
  const std::string record = "<EVENT type=\"shell_close\" from=\"restful\">bye</EVENT>";
  const std::string line = slurp(shell_dir / "line");
  ASSERT_EQ(line.size(), 64 + 1 + record.size() + 1) << line;
  EXPECT_EQ(line.substr(65), record + "\n");
  EXPECT_EQ(line.substr(0, 64), services::hmac_hex(services::link_mac_key(*token), record));
  EXPECT_EQ(store::read_shell_info(shell_dir)->status, "offline");
  EXPECT_EQ(store::read_info(perch_dir)->rest_state, "suspended");

  broker::install_rest_step(std::move(previous));
}

}  // namespace
}  // namespace kiv::scenarios
