#include "kiv/broker/served_broker.hpp"
#include "kiv/services/shellchan.hpp"

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/services/test_util_test.hpp"
#include "kiv/platform/test_socket_test.hpp"

namespace kiv::services {
namespace {

namespace fs = std::filesystem;
using broker::Brain;

std::string shellchan_socket_name() { return platform::testing::test_socket_name("kiv-shellchan-test", ".sock"); }

// A spool whose pending rows are exactly `ids` (the spool numbers rows from 1): bodies "ROW<id>".
void spool_rows(const fs::path& dir, std::vector<std::int64_t> ids) {
  const std::int64_t last = ids.empty() ? 0 : ids.back();
  std::vector<std::int64_t> done;
  for (std::int64_t id = 1; id <= last; ++id) {
    ASSERT_TRUE(store::spool_enqueue(dir, "me", fmt::format("ROW{}", id)).has_value());
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) done.push_back(id);
  }
  if (!done.empty()) {
    ASSERT_TRUE(store::spool_mark_delivered(dir, done).has_value());
  }
}

std::vector<std::int64_t> pending_ids(const fs::path& dir) {
  std::vector<std::int64_t> out;
  auto rows = store::spool_pending(dir);
  EXPECT_TRUE(rows.has_value());
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.id);
  }
  return out;
}

struct ShellNode {
  std::string endpoint = shellchan_socket_name();
  std::shared_ptr<broker::Broker> broker;
  broker::ServedBroker served;
};

ShellNode shell_node(const fs::path& dir, std::size_t ring = broker::kDefaultRingCapacity) {
  ShellNode n;
  auto b = broker::Broker::bind(n.endpoint, dir / "effects.log", nullptr, ring);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  n.broker = *b;
  n.served = broker::ServedBroker(*b);
  return n;
}

proto::SpawnReq stdin_shell(std::string endpoint, std::string script = "exec grep .") {
  return proto::SpawnReq{"sh", {"-c", std::move(script)}, 24, 512, std::move(endpoint), std::nullopt, {}, std::nullopt};
}

std::string text(const broker::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ShellChannel, OnABroker) {
  struct Case {
    const char* name;
    std::string endpoint;    // of the session spawned
    std::string script;      // its shell script
    std::size_t ring;
    std::vector<std::int64_t> rows;
    ChannelResult result;
    std::vector<std::int64_t> pending_after;
  };
  const std::string busy = "i=0; while [ $i -lt 30 ]; do echo L$i; i=$((i+1)); sleep 0.01; done; exec grep .";
  const std::vector<Case> cases = {
      {"rows in order", "own/shells/sh", "exec grep .", broker::kDefaultRingCapacity, {7, 9}, 2, {}},
      {"a session named only by the shell", "sh", "exec grep .", broker::kDefaultRingCapacity, {1},
       std::unexpected(std::string("no broker session for own/shells/sh (shell offline?)")), {1}},
      // The mend: its ring has rolled past sequence 0, so the replay starts with an output gap.
      {"a busy shell", "own/shells/sh", busy, 4, {1, 2}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    const fs::path root = home.path() / "owlery";
    const fs::path dir = store::shell_dir(root, "own", "sh");
    auto n = shell_node(home.path() / "broker", c.ring);
    auto spawner = Brain::connect(n.endpoint, 1);
    ASSERT_TRUE(spawner.has_value());
    auto session = spawner->spawn(stdin_shell(c.endpoint, c.script));
    ASSERT_TRUE(session.has_value());
    broker::Bytes log;
    if (c.script == busy) {
      ASSERT_TRUE(spawner->read_until_output("L29", log).has_value());
    }
    spool_rows(dir, c.rows);

    EXPECT_EQ(deliver_spool_to_shell(n.endpoint, root, "own", "sh"), c.result);
    EXPECT_EQ(pending_ids(dir), c.pending_after);
    if (c.result) {
      // Each body reached the shell, in order (a viewer's replay; the channel took the slot).
      auto viewer = Brain::connect(n.endpoint, 1);
      ASSERT_TRUE(viewer.has_value());
      ASSERT_TRUE(viewer->view_from(*session, 0, "test").has_value());
      broker::Bytes seen;
      const std::string last = fmt::format("ROW{}", c.rows.back());
      ASSERT_TRUE(viewer->read_until_output(last, seen).has_value());
      EXPECT_LT(text(seen).find(fmt::format("ROW{}", c.rows.front())), text(seen).find(last));
    }
    (void)spawner->kill();
  }
}

// A stdin shell "own/sh" on a broker of its own, spawned by `spawner`; `file` is for what the
// shell reads.
class ShellOnABroker : public ::testing::Test {
 protected:
  void spawn(std::string script) {
    auto b = Brain::connect(n.endpoint, 1);
    ASSERT_TRUE(b.has_value());
    spawner.emplace(std::move(*b));
    ASSERT_TRUE(spawner->spawn(stdin_shell("own/shells/sh", std::move(script))).has_value());
  }
  ChannelResult deliver() { return deliver_spool_to_shell(n.endpoint, root, "own", "sh"); }
  void TearDown() override {
    if (spawner) (void)spawner->kill();
  }

  testing::ScopedHome home;
  const fs::path root = home.path() / "owlery";
  const fs::path dir = store::shell_dir(root, "own", "sh");
  const fs::path file = home.path() / "got";
  ShellNode n = shell_node(home.path() / "broker");
  std::optional<Brain> spawner;
};

// A client's op id, sent and acknowledged on the shell's session.
void client_input(Brain& b, std::uint64_t op, std::string_view line) {
  ASSERT_TRUE(b.input(op, line).has_value());
  for (;;) {
    auto ev = b.next_event();
    ASSERT_TRUE(ev.has_value()) << ev.error().text();
    if (auto* a = ev->get<broker::BrainEvent::Applied>(); a && a->op_id == op) return;
  }
}

// The journal keys input on (session, op id) for every client: a row must never be taken for a
// client's input, nor a client's input for a row, whatever ids the client draws.
TEST_F(ShellOnABroker, RowsAndClientInputNeverShareAnOperation) {
  ASSERT_NO_FATAL_FAILURE(spawn("exec cat > " + file.string()));
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
  // Small ids, and ids with the top bit set, from before the rows and after them.
  ASSERT_NO_FATAL_FAILURE(client_input(*spawner, 1, "C1\n"));
  ASSERT_NO_FATAL_FAILURE(client_input(*spawner, kHigh | 1, "C2\n"));
  spool_rows(dir, {1, 2});

  EXPECT_EQ(deliver(), ChannelResult(2));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dir / kRowOpsDir, ec));  // a delivered row's id goes with it
  ASSERT_NO_FATAL_FAILURE(client_input(*spawner, kHigh | 2, "C3\n"));
  ASSERT_NO_FATAL_FAILURE(client_input(*spawner, 2, "C4\n"));
  const std::string want = "C1\nC2\nROW1\nROW2\nC3\nC4\n";
  EXPECT_TRUE(testing::eventually([&] { return testing::slurp(file).size() >= want.size(); }));
  EXPECT_EQ(testing::slurp(file), want);

  // A row an earlier run sent but did not live to mark goes again under the id kept for it:
  // acknowledged again, not written twice.
  ASSERT_TRUE(store::spool_enqueue(dir, "me", "ROW3").has_value());
  testing::put(dir / kRowOpsDir / "3", "1234567");
  ASSERT_TRUE(spawner->input(1234567, "ROW3\n").has_value());
  EXPECT_EQ(deliver(), ChannelResult(1));
  ASSERT_NO_FATAL_FAILURE(client_input(*spawner, 3, "END\n"));
  EXPECT_TRUE(testing::eventually([&] { return testing::slurp(file).ends_with("END\n"); }));
  EXPECT_EQ(testing::slurp(file), want + "ROW3\nEND\n");
}

// A shell that reads nothing yet, behind a queue two chunks deep and a console that fills: a row
// the queue refuses stops the channel with the broker's error and stays pending, so every row
// marked delivered is one the shell reads, and the next run goes on from the first one left.
TEST_F(ShellOnABroker, ARowTheQueueRefusesStaysPending) {
  const fs::path go = home.path() / "go";
  ::setenv("KIV_INPUT_QUEUE_DEPTH", "2", 1);
  spawn(fmt::format("while [ ! -e {} ]; do sleep 0.05; done; exec cat > {}", go.string(), file.string()));
  ::unsetenv("KIV_INPUT_QUEUE_DEPTH");
  if (HasFatalFailure()) return;
  // Far more than the console holds unread (some 20 KiB here).
  constexpr int kRows = 200;
  std::string all;
  for (int i = 1; i <= kRows; ++i) {
    const std::string body = fmt::format("ROW{:04}{}", i, std::string(500, 'x'));
    ASSERT_TRUE(store::spool_enqueue(dir, "me", body).has_value());
    all += body + "\n";
  }

  auto first = deliver();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with("broker error: input enqueue failed: ")) << first.error();
  const auto left = pending_ids(dir);
  ASSERT_FALSE(left.empty());
  const auto marked = static_cast<std::size_t>(left.front() - 1);
  EXPECT_EQ(left.size(), kRows - marked);
  const std::string delivered = all.substr(0, marked * (all.size() / kRows));

  testing::put(go, "");
  EXPECT_TRUE(testing::eventually([&] { return testing::slurp(file).size() >= delivered.size(); }));
  EXPECT_EQ(testing::slurp(file), delivered);
  // The shell reads now: later runs deliver the rest, each row once.
  EXPECT_TRUE(testing::eventually([&] {
    (void)deliver();
    return pending_ids(dir).empty();
  }));
  EXPECT_TRUE(testing::eventually([&] { return testing::slurp(file).size() >= all.size(); }));
  EXPECT_EQ(testing::slurp(file), all);
}

TEST(ShellChannel, AnEmptySpoolConnectsToNothing) {
  testing::ScopedHome home;
  EXPECT_EQ(deliver_spool_to_shell(shellchan_socket_name(), home.path(), "own", "sh"), ChannelResult(0));
}

// The test plays the broker, so it says when each row is applied.
TEST(ShellChannel, EachRowWaitsForItsOwnApplied) {
  testing::ScopedHome home;
  const fs::path root = home.path();
  const fs::path dir = store::shell_dir(root, "own", "sh");
  spool_rows(dir, {7, 9, 11});
  const std::string name = shellchan_socket_name();
  auto listener = proto::transport::listen(name);
  ASSERT_TRUE(listener.has_value());
  auto result = std::async(std::launch::async, [&] { return deliver_spool_to_shell(name, root, "own", "sh"); });

  auto conn = listener->accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(proto::transport::accept_hello(*conn, proto::Role::Brain).has_value());
  auto frame = [&] {
    auto f = proto::codec::read_frame(*conn);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : proto::Envelope{};
  };
  auto send = [&](const proto::Envelope& e) { ASSERT_TRUE(proto::codec::write_frame(*conn, e).has_value()); };
  // The op id the row went under: the one kept beside it.
  auto expect_input = [&](std::int64_t row) -> std::uint64_t {
    auto in = frame();
    EXPECT_EQ(in.kind, "input");
    auto req = json::from_value<proto::InputReq>(in.payload);
    EXPECT_TRUE(req.has_value() && req->op_id);
    if (!req || !req->op_id) return 0;
    EXPECT_EQ(testing::slurp(dir / kRowOpsDir / std::to_string(row)), std::to_string(*req->op_id));
    auto data = proto::decode_b64(req->data_b64);
    EXPECT_TRUE(data.has_value());
    EXPECT_EQ(data ? text(*data) : "", fmt::format("ROW{}\n", row));
    return *req->op_id;
  };

  EXPECT_EQ(frame().kind, "sessions");
  proto::SessionsReply listing;
  listing.sessions = {proto::SessionInfo{3, "sh", 0, std::nullopt}, proto::SessionInfo{5, "own/shells/sh", 0, std::nullopt}};
  send(proto::Envelope::make("sessions-reply", json::to_value(listing)));
  auto sub = frame();
  EXPECT_EQ(sub.kind, "subscribe");
  EXPECT_EQ(sub.payload["session_id"], 5);

  const std::uint64_t op7 = expect_input(7);
  send(proto::msg::output_event(5, 0, broker::Bytes{'x'}));
  send(proto::msg::applied_event(5, 99, true));  // someone else's: row 7 stays pending
  send(proto::msg::applied_event(5, 7, true));   // a client's op 7 is not row 7's either
  send(proto::msg::applied_event(5, op7, true));
  const std::uint64_t op9 = expect_input(9);  // sent only once row 7 is marked
  EXPECT_NE(op9, op7);
  EXPECT_EQ(pending_ids(dir), (std::vector<std::int64_t>{9, 11}));
  send(proto::msg::applied_event(5, op7, false));  // a repeat of the last one's is no use to row 9
  send(proto::msg::exit_event(5, 0));
  EXPECT_EQ(result.get(), ChannelResult(std::unexpected(std::string(kShellExited))));
  EXPECT_EQ(pending_ids(dir), (std::vector<std::int64_t>{9, 11}));
  // Row 9 keeps its id for the next run.
  EXPECT_EQ(testing::slurp(dir / kRowOpsDir / "9"), std::to_string(op9));
}

}  // namespace
}  // namespace kiv::services
