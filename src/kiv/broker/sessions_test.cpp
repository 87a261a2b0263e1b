// The session commands over real sockets: a broker on a unique name, raw clients speaking the
// frame codec, and real ptys running the echo child (`grep .` prints back each line).
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/broker/session_table.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/procs_test.hpp"
#include "kiv/platform/refuse_threads_test.hpp"

namespace kiv::broker {
namespace {

using json::Value;
using proto::Envelope;
using proto::transport::Connection;

constexpr std::uint64_t kLiveSession = std::numeric_limits<std::uint64_t>::max();

std::string sessions_socket_name() { return platform::testing::test_socket_name("kivs"); }

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// One raw client. Every read is bounded, so a missing frame fails the test instead of hanging.
class Client {
 public:
  explicit Client(const std::string& name) {
    auto c = proto::transport::connect(name);
    EXPECT_TRUE(c.has_value());
    conn_ = std::make_unique<Connection>(std::move(*c));
    EXPECT_TRUE(conn_->set_read_bound(platform::generous(std::chrono::seconds(10))));
    EXPECT_TRUE(proto::transport::send_hello(*conn_, proto::Role::Brain).has_value());
  }

  void send(std::string_view kind, Value payload) {
    ASSERT_TRUE(proto::codec::write_frame(*conn_, Envelope::make(kind, std::move(payload))).has_value());
  }
  Envelope next() {
    auto f = proto::codec::read_frame(*conn_);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().text());
    return f ? std::move(*f) : Envelope::make("(read failed)", Value());
  }
  // The next frame that is not "output"; the skipped output is appended to `seen`, and its
  // numbers must follow on from the last one this client saw.
  Envelope next_event() {
    for (;;) {
      Envelope f = next();
      if (f.kind != "output") return f;
      const auto seq = f.payload["seq"].get<std::uint64_t>();
      if (next_seq_) {
        EXPECT_EQ(seq, *next_seq_) << "output gap or duplicate";
      }
      next_seq_ = seq + 1;
      seqs.push_back(seq);
      auto bytes = proto::decode_b64(f.payload["data_b64"].get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      if (bytes) seen.append(bytes->begin(), bytes->end());
    }
  }
  // Reads until the output holds `needle` `times` times; false when another event comes first.
  bool read_until_output(std::string_view needle, std::size_t times = 1) {
    while (count(seen, needle) < times) {
      Envelope f = next();
      if (f.kind != "output") return false;
      auto bytes = proto::decode_b64(f.payload["data_b64"].get<std::string>());
      if (bytes) seen.append(bytes->begin(), bytes->end());
      seqs.push_back(f.payload["seq"].get<std::uint64_t>());
    }
    return true;
  }
  // Reads up to the "subscribed" reply and returns its payload. Replayed frames may come on
  // either side of it; a "size" before it is kept in `sizes`.
  Value subscribed() {
    for (;;) {
      Envelope f = next_event();
      if (f.kind == "subscribed") return f.payload;
      EXPECT_EQ(f.kind, "size") << f.payload.dump();
      if (f.kind != "size") return Value();
      sizes.push_back(f.payload);
    }
  }
  // The first "size" frame, before or after the reply.
  Value first_size() {
    if (!sizes.empty()) return sizes.front();
    Envelope f = next_event();
    EXPECT_EQ(f.kind, "size");
    return f.payload;
  }
  // Sends "sessions" and returns the first non-output frame after it: anything but the
  // listing means an earlier request was answered when it should not have been.
  Envelope fence() {
    send("sessions", Value());
    return next_event();
  }

  std::string seen;
  std::vector<std::uint64_t> seqs;
  std::vector<Value> sizes;

 private:
  std::unique_ptr<Connection> conn_;
  std::optional<std::uint64_t> next_seq_;
};

Value spawn_req(std::string program, std::vector<std::string> args, std::string endpoint = "") {
  proto::SpawnReq r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.rows = 24;
  r.cols = 80;
  r.endpoint = std::move(endpoint);
  return json::to_value(r);
}
Value echo_child(std::string endpoint = "") { return spawn_req("grep", {"."}, std::move(endpoint)); }

Value input_req(std::uint64_t session, std::string_view text, std::optional<std::uint64_t> op = std::nullopt,
                bool ack = true) {
  return json::to_value(proto::InputReq{session, proto::encode_b64(text), op, ack});
}
Value subscribe_req(std::uint64_t session, std::uint64_t from, std::string_view intent,
                    std::optional<std::string> by = std::nullopt) {
  Value v{{"session_id", session}, {"from_seq", from}, {"intent", intent}};
  if (by) v["by"] = *by;
  return v;
}
Value error(std::string text) { return Value{{"message", std::move(text)}}; }

// This process's children, those that ended and were not reaped yet included.
std::set<pid_t> own_children() {
  std::set<pid_t> out;
  for (const auto& p : platform::testing::processes()) {
    if (p.ppid == ::getpid()) out.insert(p.pid);
  }
  return out;
}

// Waits until the children are `want` again; the last set seen either way.
std::set<pid_t> wait_children(const std::set<pid_t>& want) {
  const auto until = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(10));
  for (;;) {
    auto now = own_children();
    if (now == want || std::chrono::steady_clock::now() > until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("KIV_HOME", home_.path().string());
    name_ = sessions_socket_name();
    auto b = Broker::bind(name_, home_.path() / "effects.log");
    ASSERT_TRUE(b.has_value()) << b.error().text();
    broker_ = *b;
    broker_->set_clock(clock_);
    served_ = ServedBroker(broker_);
  }

  Client client() { return Client(name_); }
  // Spawns and returns the "spawned" payload.
  Value spawn(Client& c, Value req) {
    c.send("spawn", std::move(req));
    Envelope f = c.next_event();
    EXPECT_EQ(f.kind, "spawned") << f.payload.dump();
    return f.payload;
  }
  // Waits, by asking, until the broker lists no sessions.
  bool wait_no_sessions(Client& c) {
    const auto until = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < until) {
      Envelope f = c.fence();
      if (f.kind == "sessions-reply" && f.payload["sessions"].empty()) return true;
    }
    return false;
  }

  store::testing::TempDir home_;
  store::testing::ScopedEnv env_;
  std::string name_;
  // Moves only when a test moves it: nothing here loses its slot to the stall rule by being slow.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Broker> broker_;
  ServedBroker served_;  // stopped first, while the home is still there
};

TEST_F(SessionsTest, SpawnNumbersSessionsAndOutputAndFailedSpawnsUseNoId) {
  Client a = client(), b = client();
  EXPECT_EQ(spawn(a, echo_child())["session_id"], 1);
  b.send("spawn", spawn_req("kiv-no-such-program-anywhere", {}));
  Envelope failed = b.next();
  ASSERT_EQ(failed.kind, "error");
  EXPECT_TRUE(failed.payload["message"].get<std::string>().starts_with("spawn failed: ")) << failed.payload.dump();
  b.send("spawn", Value{{"rows", 1}});
  EXPECT_EQ(b.next().payload, error("bad spawn payload: missing field `program`"));
  const Value spawned = spawn(b, echo_child());
  EXPECT_EQ(spawned["session_id"], 2);
  EXPECT_TRUE(spawned["pid"].is_number());

  a.send("input", input_req(1, "hello\r"));
  ASSERT_TRUE(a.read_until_output("hello\r\n", 2)) << a.seen;
  ASSERT_FALSE(a.seqs.empty());
  EXPECT_EQ(a.seqs.front(), 0u);
  EXPECT_EQ(broker_->session_count(), 2u);
}

// A spawn that cannot start one of its session's threads is answered with an error naming it;
// its child ends and no session, output or exit of it is ever seen.
TEST_F(SessionsTest, AThreadThatCannotStartFailsItsSpawnAndLeavesNothing) {
  const std::string refused = "start a thread: Resource temporarily unavailable (os error 11)";
  struct Case {
    std::string thread;
    std::string error;
  };
  const Case cases[] = {
      {"kiv-pty-input", "spawn failed: cannot start the input writer: " + refused},
      {"kiv-controller", "spawn failed: cannot start the controller writer: " + refused},
      {"kiv-pty-reader", "drain failed: surface i/o failed: " + refused},
      {"kiv-exit-wait", "spawn failed: cannot start the exit waiter: " + refused},
  };
  Client c = client();
  const std::set<pid_t> before = own_children();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.thread);
    {
      platform::testing::RefuseThreads refuse(k.thread);
      // Prints at once, so output would be there to leak.
      c.send("spawn", spawn_req("sh", {"-c", "echo up; exec grep ."}));
      EXPECT_EQ(c.next().payload, error(k.error));
      EXPECT_EQ(platform::testing::RefuseThreads::refused(), 1);
    }
    c.send("sessions", Value());
    Envelope listed = c.next();
    ASSERT_EQ(listed.kind, "sessions-reply") << listed.payload.dump();
    EXPECT_TRUE(listed.payload["sessions"].empty()) << listed.payload.dump();
    EXPECT_EQ(wait_children(before), before);
  }
  // The broker goes on as before.
  const Value spawned = spawn(c, echo_child());
  c.send("input", input_req(spawned["session_id"].get<std::uint64_t>(), "again\r"));
  EXPECT_TRUE(c.read_until_output("again\r\n", 2)) << c.seen;
}

// A subscribe whose writer cannot start is answered with an error and leaves no subscriber.
TEST_F(SessionsTest, ASubscriberWhoseWriterCannotStartIsRefused) {
  Client spawner = client(), other = client();
  const auto id = spawn(spawner, echo_child())["session_id"].get<std::uint64_t>();
  const std::string refused = "start a thread: Resource temporarily unavailable (os error 11)";
  {
    platform::testing::RefuseThreads refuse("kiv-viewer");
    other.send("subscribe", subscribe_req(id, 0, "viewer"));
    EXPECT_EQ(other.next().payload, error("subscribe failed: cannot start the viewer writer: " + refused));
  }
  {
    platform::testing::RefuseThreads refuse("kiv-controller");
    other.send("subscribe", subscribe_req(id, 0, "control", "B"));
    EXPECT_EQ(other.next().payload, error("subscribe failed: cannot start the controller writer: " + refused));
  }
  {
    auto entry = broker_->sessions()->find(id);
    ASSERT_TRUE(entry);
    std::lock_guard lk(entry->session->mu);
    EXPECT_EQ(entry->session->state.viewer_count(), 0u);
    EXPECT_FALSE(entry->session->state.has_controller());
  }
  // Nothing was left to reach the refused client; a later subscribe works as ever.
  other.send("subscribe", subscribe_req(id, kLiveSession, "control", "B"));
  EXPECT_EQ(other.next().payload, Value::parse(R"({"session_id":1,"role":"controller"})"));
  other.send("input", input_req(id, "mine\r"));
  EXPECT_TRUE(other.read_until_output("mine\r\n", 2)) << other.seen;
}

// A child that prints (or ends) at once: "spawned" is the spawner's first frame, and all of the
// output and the exit follow it, so a client that waits for the reply misses nothing.
TEST_F(SessionsTest, SpawnedPrecedesTheChildsFirstOutputAndItsExit) {
  struct Case {
    std::string script;
    std::string output;
    int code;
  };
  const Case cases[] = {{"printf hello", "hello", 0}, {"exit 3", "", 3}};
  std::uint64_t id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    Client c = client();
    c.send("spawn", spawn_req("sh", {"-c", k.script}));
    Envelope first = c.next();
    ASSERT_EQ(first.kind, "spawned") << first.payload.dump();
    EXPECT_EQ(first.payload["session_id"], ++id);
    Envelope exit = c.next_event();
    EXPECT_EQ(exit.kind, "exit") << exit.payload.dump();
    EXPECT_EQ(exit.payload["code"], k.code);
    EXPECT_EQ(c.seen, k.output);
  }
}

TEST_F(SessionsTest, InputWithAnOperationIdReachesThePtyOnce) {
  Client c = client();
  spawn(c, echo_child());
  c.send("input", input_req(1, "once\r", 7));
  EXPECT_EQ(c.next_event().payload, Value::parse(R"({"session_id":1,"op_id":7,"applied_now":true})"));
  c.send("input", input_req(1, "once\r", 7));
  EXPECT_EQ(c.next_event().payload, Value::parse(R"({"session_id":1,"op_id":7,"applied_now":false})"));
  // Without an op id no reply even with ack; with ack false a journaled input is silent too.
  c.send("input", input_req(1, "plain\r", std::nullopt, true));
  c.send("input", input_req(1, "quiet\r", 8, false));
  EXPECT_EQ(c.fence().kind, "sessions-reply");
  c.send("input", input_req(1, "end\r"));
  ASSERT_TRUE(c.read_until_output("end\r\n", 2)) << c.seen;
  // The terminal echoes each line and grep prints it: two copies per delivery.
  EXPECT_EQ(count(c.seen, "once"), 2u) << c.seen;
  EXPECT_EQ(count(c.seen, "quiet"), 2u) << c.seen;

  struct Case {
    Value payload;
    std::string want;
  };
  const Case errors[] = {
      {Value{{"session_id", 1}}, "bad input payload: missing field `data_b64`"},
      {Value{{"session_id", 99}, {"data_b64", "!!!!"}},
       "bad input base64: " + proto::decode_b64("!!!!").error().text()},
      {input_req(99, "x"), "no such session 99"},
  };
  for (const auto& e : errors) {
    c.send("input", e.payload);
    EXPECT_EQ(c.next_event().payload, error(e.want));
  }
}

TEST_F(SessionsTest, SubscribeRolesReplayAndResizeOverTheWire) {
  Client spawner = client(), a = client(), b = client(), viewer = client();
  spawn(spawner, echo_child());
  spawner.send("input", input_req(1, "first\r"));
  ASSERT_TRUE(spawner.read_until_output("first\r\n", 2));

  // A viewer from the live edge gets one "size" and nothing from before.
  viewer.send("subscribe", subscribe_req(1, kLiveSession, "viewer"));
  EXPECT_EQ(viewer.subscribed(), Value::parse(R"({"session_id":1,"role":"viewer"})"));
  EXPECT_EQ(viewer.first_size(), Value::parse(R"({"session_id":1,"rows":24,"cols":80})"));

  // "A" replaces the anonymous spawner silently and replays from 0.
  a.send("subscribe", subscribe_req(1, 0, "control", "A"));
  EXPECT_EQ(a.subscribed(), Value::parse(R"({"session_id":1,"role":"controller"})"));
  EXPECT_TRUE(a.sizes.empty());
  ASSERT_TRUE(a.read_until_output("first\r\n", 2)) << a.seen;
  EXPECT_EQ(a.seqs.front(), 0u);
  b.send("subscribe", subscribe_req(1, kLiveSession, "control", "B"));
  EXPECT_EQ(b.subscribed(), Value::parse(R"({"session_id":1,"role":"busy_controlled","by":"A"})"));

  // Only the controller may resize; the viewers hear of it, the controller does not.
  for (Client* who : {&b, &viewer, &spawner}) {
    who->send("resize", Value{{"session_id", 1}, {"rows", 40}, {"cols", 120}});
    EXPECT_EQ(who->next_event().payload,
              error("resize is controller-exclusive: only the interactive controller may resize"));
  }
  a.send("resize", Value{{"session_id", 1}, {"rows", 40}, {"cols", 120}});
  EXPECT_EQ(a.fence().kind, "sessions-reply");
  Envelope size = viewer.next_event();
  EXPECT_EQ(size.kind, "size");
  EXPECT_EQ(size.payload, Value::parse(R"({"session_id":1,"rows":40,"cols":120})"));

  // Live output reaches both, numbered on from where each stands.
  a.send("input", input_req(1, "second\r"));
  ASSERT_TRUE(a.read_until_output("second\r\n", 2));
  ASSERT_TRUE(viewer.read_until_output("second\r\n", 2));

  const std::string bad_intent = "bad subscribe payload: ";
  b.send("subscribe", subscribe_req(1, 0, "steal", "B"));
  EXPECT_TRUE(b.next_event().payload["message"].get<std::string>().starts_with(bad_intent));
  b.send("subscribe", subscribe_req(77, 0, "viewer"));
  EXPECT_EQ(b.next_event().payload, error("no such session 77"));
  b.send("resize", Value{{"session_id", 77}, {"rows", 1}, {"cols", 1}});
  EXPECT_EQ(b.next_event().payload, error("no such session 77"));

  // "unsubscribe" of an unknown session answers nothing and says so on standard error.
  std::vector<std::string> lines;
  std::mutex lines_mu;
  diag::ScopedCapture capture([&](std::string_view l) {
    std::lock_guard lk(lines_mu);
    lines.emplace_back(l);
  });
  b.send("unsubscribe", Value{{"session_id", 77}});
  EXPECT_EQ(b.fence().kind, "sessions-reply");
  std::lock_guard lk(lines_mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DBG unsubscribe: no session 77"), lines.end());
}

// The child prints and exits at once: every subscriber gets all of its output, then "exit".
TEST_F(SessionsTest, ExitReachesEverySubscriberAfterItsOutput) {
  Client ctl = client(), viewer = client(), later = client();
  spawn(ctl, spawn_req("sh", {"-c", "read go; i=0; while [ $i -lt 300 ]; do echo line$i; i=$((i+1)); done"}));
  viewer.send("subscribe", subscribe_req(1, 0, "viewer"));
  EXPECT_EQ(viewer.subscribed()["role"], "viewer");
  viewer.first_size();
  ctl.send("input", input_req(1, "go\r"));
  for (Client* c : {&ctl, &viewer}) {
    Envelope exit = c->next_event();
    EXPECT_EQ(exit.kind, "exit");
    EXPECT_EQ(exit.payload, Value::parse(R"({"session_id":1,"code":0})"));
    EXPECT_NE(c->seen.find("line299\r\n"), std::string::npos) << c->seen.substr(c->seen.size() > 200 ? c->seen.size() - 200 : 0);
  }
  EXPECT_TRUE(wait_no_sessions(later));
  later.send("subscribe", subscribe_req(1, 0, "viewer"));
  EXPECT_EQ(later.next_event().payload, error("no such session 1"));
}

TEST_F(SessionsTest, KillEndsTheSessionThroughItsExit) {
  Client ctl = client(), other = client();
  spawn(ctl, echo_child());
  other.send("kill", Value{{"session_id", 1}});
  EXPECT_EQ(other.fence().kind, "sessions-reply");
  Envelope exit = ctl.next_event();
  EXPECT_EQ(exit.kind, "exit");
  EXPECT_TRUE(exit.payload["code"].is_number());
  EXPECT_TRUE(wait_no_sessions(other));
  other.send("kill", Value{{"session_id", 1}});
  EXPECT_EQ(other.next_event().payload, error("no such session 1"));
}

TEST_F(SessionsTest, EndpointInputFindsTheSessionByName) {
  Client c = client();
  spawn(c, echo_child("perch-e"));
  auto inject = [&](std::string_view endpoint, std::string_view text) {
    c.send("endpoint-input", Value{{"endpoint", endpoint}, {"data_b64", proto::encode_b64(text)}});
    return c.next_event();
  };
  EXPECT_EQ(inject("perch-x", "lost\r").payload, Value::parse(R"({"endpoint":"perch-x","delivered":false})"));
  EXPECT_EQ(inject("perch-e", "typed\r").payload, Value::parse(R"({"endpoint":"perch-e","delivered":true})"));
  ASSERT_TRUE(c.read_until_output("typed\r\n", 2)) << c.seen;
  c.send("endpoint-input", Value{{"endpoint", "perch-e"}});
  EXPECT_EQ(c.next_event().payload, error("bad endpoint-input payload: missing field `data_b64`"));
}

// "delivered" says the bytes were queued: endpoint input that the session's full queue refuses
// (a child that reads nothing, behind a queue one chunk deep) is reported undelivered.
TEST_F(SessionsTest, EndpointInputThatAFullQueueRefusesIsNotDelivered) {
  env_.set("KIV_INPUT_QUEUE_DEPTH", "1");
  Client c = client();
  spawn(c, spawn_req("sleep", {"600"}, "perch-f"));
  // Whole lines, which the terminal keeps for the child until its buffers are full and the
  // queue's writer waits; an overlong line it would discard instead.
  const std::string line = std::string(2000, 'x') + "\r";
  const Value queued = Value::parse(R"({"endpoint":"perch-f","delivered":true})");
  std::uint64_t sent = 0;
  Value r;
  do {
    ASSERT_LT(sent++, 1000u) << "every line was reported delivered";
    c.send("endpoint-input", Value{{"endpoint", "perch-f"}, {"data_b64", proto::encode_b64(line)}});
    r = c.next_event().payload;
  } while (r == queued);
  EXPECT_EQ(r, Value::parse(R"({"endpoint":"perch-f","delivered":false})"));
  EXPECT_GT(sent, 2u) << "refused before the queue was full";
}

// The spawner's connection closes; the session lives on, its slot empty.
TEST_F(SessionsTest, ClosingTheSpawnerLeavesTheSessionRunning) {
  {
    Client spawner = client();
    spawn(spawner, echo_child());
  }
  // The spawner has no origin, so the listing's controller_by says nothing: the slot itself is
  // watched until the broker has ended the spawner's connection.
  auto entry = broker_->sessions()->find(1);
  ASSERT_TRUE(entry);
  auto controlled = [&] {
    std::lock_guard lk(entry->session->mu);
    return entry->session->state.has_controller();
  };
  const auto until = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(10));
  while (controlled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(controlled());
  Client c = client();
  EXPECT_EQ(c.fence().payload["sessions"].size(), 1u);
  c.send("subscribe", subscribe_req(1, 0, "control", "A"));
  EXPECT_EQ(c.subscribed(), Value::parse(R"({"session_id":1,"role":"controller"})"));
}

// A controller that reads nothing while output streams loses the slot once its queue has been
// full for the stall time, and is told so after the output that was queued for it.
TEST_F(SessionsTest, AStalledControllerIsToldAfterItsQueuedOutput) {
  Client owner = client();
  spawn(owner, spawn_req("yes", {}));
  // `yes` never stops by itself.
  struct KillAtEnd {
    std::string name;
    ~KillAtEnd() { Client(name).send("kill", Value{{"session_id", 1}}); }
  } kill_at_end{name_};
  auto entry = broker_->sessions()->find(1);
  ASSERT_TRUE(entry);
  auto controlled = [&] {
    std::lock_guard lk(entry->session->mu);
    return entry->session->state.has_controller();
  };
  // Time moves on while the owner's socket and then its queue fill; the first chunk its full
  // queue refuses after that costs it the slot.
  const auto until = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(20));
  while (controlled() && std::chrono::steady_clock::now() < until) {
    clock_->advance(kControllerStall);
    std::this_thread::yield();
  }
  ASSERT_FALSE(controlled());
  Envelope told = owner.next_event();  // after every queued output, in order
  EXPECT_EQ(told.kind, "displaced");
  EXPECT_EQ(told.payload, Value::parse(R"({"session_id":1,"by":"controller stalled"})"));
  EXPECT_GE(owner.seqs.size(), kControllerQueueDepth);
}

}  // namespace
}  // namespace kiv::broker
