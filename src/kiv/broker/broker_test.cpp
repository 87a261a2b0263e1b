#include "kiv/broker/broker.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/json/held.hpp"
#include "kiv/json/record.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/proto/writer.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/memory_test.hpp"
#include "kiv/platform/test_socket_test.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using json::Value;
using proto::Envelope;
using proto::transport::Connection;

std::string unique_name() { return platform::testing::test_socket_name("kivb"); }

// Bounds every blocking read of a test client, so a missing reply fails instead of hanging.
void read_deadline(const Connection& c) { ASSERT_TRUE(c.set_read_bound(platform::generous(std::chrono::seconds(10)))); }

// The hello and frame bounds of the tests that wait them out, in place of the real ones.
constexpr auto kShortBound = platform::generous(std::chrono::milliseconds(1000));

// Writes `bytes` to a connection a byte per pace, on a thread of its own, until done, stopped
// or a write fails.
class Drip {
 public:
  static constexpr auto kPace = kShortBound / 8;
  Drip(Connection& c, std::string bytes)
      : thread_([this, &c, bytes = std::move(bytes)] {
          for (char b : bytes) {
            if (stop_ || !c.write(std::span(reinterpret_cast<const std::uint8_t*>(&b), 1))) return;
            std::this_thread::sleep_for(kPace);
          }
        }) {}
  ~Drip() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The broker closes `c` (end of stream, no frame) within `bound`.
void expect_closed(Connection& c, std::chrono::milliseconds bound, std::string_view what) {
  ASSERT_TRUE(c.set_read_bound(bound));
  auto closed = proto::codec::read_frame(c);
  ASSERT_FALSE(closed.has_value()) << what << " got " << closed->kind;
  EXPECT_EQ(closed.error().kind, platform::IoErrorKind::UnexpectedEof) << what << ": " << closed.error().text();
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kiv-broker-" + unique_name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    served_.stop();
    fs::remove_all(dir_);
  }

  // Binds a broker and runs its accept loop on a thread of its own; the broker started before
  // is stopped first, so a second start is a restart of the home's broker.
  std::shared_ptr<Broker> start(BrainRestartFlag flag = nullptr, ConnectionBounds bounds = {}) {
    served_.stop();
    name_ = unique_name();
    auto b = Broker::bind(name_, dir_ / "effects.log", nullptr, kDefaultRingCapacity, std::move(flag), bounds);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
    if (!b) return nullptr;
    served_ = ServedBroker(*b);
    return *b;
  }

  Connection connect_raw() {
    auto c = proto::transport::connect(name_);
    EXPECT_TRUE(c.has_value());
    read_deadline(*c);
    return std::move(*c);
  }
  Connection connect_brain() {
    Connection c = connect_raw();
    EXPECT_TRUE(proto::transport::send_hello(c, proto::Role::Brain).has_value());
    return c;
  }

  static Envelope request(Connection& c, std::string_view kind, const Value& payload) {
    EXPECT_TRUE(proto::codec::write_frame(c, Envelope::make(kind, payload)).has_value());
    auto reply = proto::codec::read_frame(c);
    EXPECT_TRUE(reply.has_value()) << kind << ": " << (reply ? "" : reply.error().text());
    return reply ? std::move(*reply) : Envelope{};
  }

  fs::path dir_;
  std::string name_;
  ServedBroker served_;
};

TEST_F(BrokerTest, BadFirstFrameClosesWithoutReply) {
  auto broker = start();
  ASSERT_TRUE(broker);
  const Envelope first_frames[] = {
      Envelope::make("spawn", Value::parse(R"({"program":"sh","rows":24,"cols":80})")),
      Envelope::make("hello", Value::parse(R"({"protocol_version":1,"role":"broker"})")),
      Envelope::make("hello", Value::parse(R"({"protocol_version":0,"role":"brain"})")),
      Envelope::make("hello", Value()),
  };
  for (const auto& frame : first_frames) {
    Connection c = connect_raw();
    ASSERT_TRUE(proto::codec::write_frame(c, frame).has_value());
    auto reply = proto::codec::read_frame(c);
    ASSERT_FALSE(reply.has_value()) << frame.kind << " got " << reply->kind;
    EXPECT_EQ(reply.error().kind, platform::IoErrorKind::UnexpectedEof) << reply.error().text();
  }
}

// A client cannot make the broker hold threads without end: a connection that never says hello,
// or trickles it a byte at a time, is closed once the bound has passed; and past the cap a new
// one is closed unread until a served one ends.
TEST_F(BrokerTest, SilentAndSurplusConnectionsAreClosed) {
  auto broker = start(nullptr, {kShortBound, kShortBound});
  ASSERT_TRUE(broker);
  Connection silent = connect_raw();
  Connection trickler = connect_raw();
  // A whole hello, a byte per pace: each byte comes well inside the bound, the last one long
  // after it.
  struct Collect final : proto::ByteWriter {
    std::string bytes;
    platform::IoResult<std::size_t> write(std::span<const std::uint8_t> b) override {
      bytes.append(b.begin(), b.end());
      return b.size();
    }
  } hello;
  ASSERT_TRUE(proto::transport::send_hello(hello, proto::Role::Brain).has_value());
  const std::string bytes = std::move(hello.bytes);
  ASSERT_GT(bytes.size() * Drip::kPace, 3 * kShortBound);
  {
    Drip drip(trickler, bytes);
    expect_closed(silent, 3 * kShortBound, "silent");
    expect_closed(trickler, 3 * kShortBound, "trickler");
  }

  std::vector<Connection> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(connect_brain());
    if (i % 128 == 0) {
      EXPECT_EQ(request(held.back(), "sessions", Value()).kind, "sessions-reply");
    }
  }
  EXPECT_EQ(request(held.back(), "sessions", Value()).kind, "sessions-reply");
  // Closed unread: its writes may already fail.
  Connection surplus = connect_raw();
  (void)proto::transport::send_hello(surplus, proto::Role::Brain);
  (void)proto::codec::write_frame(surplus, Envelope::make("sessions", Value()));
  EXPECT_FALSE(proto::codec::read_frame(surplus).has_value());

  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    Connection next = connect_raw();
    (void)proto::transport::send_hello(next, proto::Role::Brain);
    (void)proto::codec::write_frame(next, Envelope::make("sessions", Value()));
    auto reply = proto::codec::read_frame(next);
    served = reply && reply->kind == "sessions-reply";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// A client that stops inside a request frame loses its connection once the frame's bound has
// passed, wherever it stopped and however slowly it trickles; one quiet between frames keeps
// it, and the broker serves others meanwhile.
TEST_F(BrokerTest, ClientsStoppedInsideAFrameAreClosed) {
  auto broker = start(nullptr, {kShortBound, kShortBound});
  ASSERT_TRUE(broker);
  auto frame_bytes = [](const Envelope& e) {
    auto f = proto::codec::encode_frame(e);
    EXPECT_TRUE(f.has_value());
    std::string out(f->header.begin(), f->header.end());
    return out + f->body;
  };
  auto header_of = [](std::uint32_t len) {
    return std::string{static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                       static_cast<char>(len)};
  };
  const std::string sessions = frame_bytes(Envelope::make("sessions", Value()));
  const std::uint32_t huge = static_cast<std::uint32_t>(proto::codec::kMaxFrameBody);
  struct Stuck {
    std::string_view what;
    std::string sent;
    bool answered_first = false;
  };
  const Stuck stuck[] = {
      {"half a header", header_of(huge).substr(0, 2)},
      {"a header alone", header_of(huge)},
      {"a large frame half sent", header_of(huge) + std::string(1 << 20, ' ')},
      {"a small frame half sent", sessions.substr(0, sessions.size() / 2)},
      {"a whole frame and half the next", sessions + sessions.substr(0, 6), true},
  };
  std::vector<Connection> conns;
  for (const auto& st : stuck) {
    conns.push_back(connect_brain());
    for (std::size_t done = 0; done < st.sent.size();) {
      auto n = conns.back().write(
          std::span(reinterpret_cast<const std::uint8_t*>(st.sent.data()) + done, st.sent.size() - done));
      ASSERT_TRUE(n.has_value()) << st.what;
      done += *n;
    }
  }
  // More large frames stopped after their header than the room of held texts takes: those that
  // wait for room hold nothing meanwhile, and each gets its whole bound once granted.
  std::vector<Connection> crowd;
  for (std::size_t i = 0; i <= json::kHeldTextBudget / json::kMaxHeldText; ++i) {
    crowd.push_back(connect_brain());
    const std::string header = header_of(huge);
    ASSERT_TRUE(crowd.back().write(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), 4)).has_value());
  }
  // A whole request, a byte per pace: each byte well inside the bound, the last long after.
  Connection trickler = connect_brain();
  ASSERT_GT(sessions.size() * Drip::kPace, 3 * kShortBound);
  auto drip = std::make_unique<Drip>(trickler, sessions);
  Connection quiet = connect_brain();

  Connection genuine = connect_brain();
  EXPECT_EQ(request(genuine, "sessions", Value()).kind, "sessions-reply");

  for (std::size_t i = 0; i < conns.size(); ++i) {
    if (stuck[i].answered_first) {
      auto reply = proto::codec::read_frame(conns[i]);
      ASSERT_TRUE(reply.has_value()) << stuck[i].what;
      EXPECT_EQ(reply->kind, "sessions-reply") << stuck[i].what;
    }
    expect_closed(conns[i], 3 * kShortBound, stuck[i].what);
  }
  expect_closed(trickler, 3 * kShortBound, "the trickler");
  drip.reset();
  for (auto& c : crowd) expect_closed(c, 3 * kShortBound, "a large frame waiting for its room");
  EXPECT_EQ(json::held_room_in_use(), 0u);

  // Quiet for longer than the bound between frames, and still served.
  EXPECT_EQ(request(quiet, "sessions", Value()).kind, "sessions-reply");
  EXPECT_EQ(request(genuine, "sessions", Value()).kind, "sessions-reply");
}

TEST_F(BrokerTest, AnswersWithoutNetworkHostAndStaysUsable) {
  auto broker = start();
  ASSERT_TRUE(broker);
  const std::string long_text(proto::kNetDisabled);
  const std::string bad_b64 = "bad net-stream-send base64: " + proto::decode_b64("!!!!").error().text();
  struct Case {
    std::string_view kind;
    std::string_view payload;
    std::string_view reply_kind;
    Value reply;
  };
  auto error = [](std::string text) { return Value{{"message", std::move(text)}}; };
  const Case cases[] = {
      {"Spawn", "null", "error", error("unknown command kind Spawn")},
      {"hello", R"({"protocol_version":1,"role":"brain"})", "error", error("unknown command kind hello")},
      {"sessions", "null", "sessions-reply", Value::parse(R"({"sessions":[]})")},
      {"net-status", "null", "net-status-reply", Value::parse(R"({"enabled":false,"addr":null,"conn_count":0})")},
      {"net-dial", R"({"addr":{"id":"x"},"op_id":3})", "error", error(long_text)},
      {"net-dial", "{}", "error", error("bad net-dial payload: missing field `addr`")},
      {"net-dial-loopback", "null", "error", error(long_text)},
      {"pair-join", R"({"subnet":"s","code":"123456"})", "error", error(long_text)},
      {"pair-join", R"({"subnet":"s"})", "error", error("bad pair-join payload: missing field `code`")},
      {"net-streams", "null", "error", error("net disabled")},
      {"net-stream-open", R"({"conn_id":1})", "error", error("net disabled")},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"aGk="})", "error", error("net disabled")},
      {"net-stream-send", R"({"stream_id":1,"data_b64":"!!!!"})", "error", error(bad_b64)},
      {"net-stream-subscribe", R"({"stream_id":1,"from_seq":0})", "error", error("net disabled")},
      {"net-presence-subscribe", R"({"from_seq":0})", "error", error("net disabled")},
      {"net-presence-subscribe", "{}", "error", error("bad net-presence-subscribe payload: missing field `from_seq`")},
      {"brain-restart", "null", "brain-restarted", Value::parse(R"({"honored":false})")},
  };
  // One connection for all: every answer, errors included, leaves it usable.
  Connection c = connect_brain();
  for (const auto& tc : cases) {
    const Envelope reply = request(c, tc.kind, Value::parse(tc.payload));
    EXPECT_EQ(reply.kind, tc.reply_kind) << tc.kind << " " << tc.payload;
    EXPECT_EQ(reply.payload, tc.reply) << tc.kind << " " << tc.payload;
  }
}

// The endpoint is the client's text: a line break in it stays inside the line that names it.
TEST_F(BrokerTest, EndpointInputNamesItsEndpointOnOneLine) {
  auto broker = start();
  ASSERT_TRUE(broker);
  const std::string endpoint = "ep\nFORGED: x";
  diag::Capture lines;
  Connection c = connect_brain();
  const Envelope spawned =
      request(c, "spawn", Value{{"program", "cat"}, {"rows", 24}, {"cols", 80}, {"endpoint", endpoint}});
  ASSERT_EQ(spawned.kind, "spawned");
  ASSERT_TRUE(proto::codec::write_frame(c, Envelope::make("endpoint-input",
                                                         Value{{"endpoint", endpoint}, {"data_b64", "aGk="}}))
                  .has_value());
  for (auto ev = proto::codec::read_frame(c); ev && ev->kind != "endpoint-injected"; ev = proto::codec::read_frame(c)) {
  }
  (void)request(c, "kill", spawned.payload);
  const std::vector<std::string> want = {"ENDPOINT_INJECT:ep\\x0aFORGED: x (2 bytes, idle-direct \u2014 activity not yet gated)"};
  EXPECT_EQ(lines.lines(), want);
}

TEST_F(BrokerTest, BrainRestartSetsTheFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto broker = start(flag);
  ASSERT_TRUE(broker);
  Connection c = connect_brain();
  const Envelope reply = request(c, "brain-restart", Value());
  EXPECT_EQ(reply.kind, "brain-restarted");
  EXPECT_EQ(reply.payload, Value::parse(R"({"honored":true})"));
  EXPECT_TRUE(flag->load());
}

std::shared_ptr<SessionEntry> make_entry(std::uint64_t id, std::string endpoint) {
  auto e = std::make_shared<SessionEntry>();
  e->endpoint = endpoint;
  e->session = std::make_shared<LockedSession>(id, kDefaultRingCapacity, std::move(endpoint), 24, 80);
  return e;
}

std::shared_ptr<proto::ConnectionWriter> memory_writer() {
  return std::make_shared<proto::ConnectionWriter>(std::make_unique<proto::MemoryStream>());
}

TEST_F(BrokerTest, SessionsListsEachSessionWithItsControllerOrigin) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto driven = make_entry(1, "");
  auto anonymous = make_entry(2, "");
  auto idle = make_entry(3, "");
  idle->endpoint = "perch-c";  // the listing reads the entry's endpoint
  {
    std::lock_guard l1(driven->session->mu), l2(anonymous->session->mu);
    driven->session->state.set_controller(memory_writer(), "A", 0);
    anonymous->session->state.set_controller(memory_writer(), std::nullopt, 0);
  }
  broker->sessions()->insert(1, driven);
  broker->sessions()->insert(2, anonymous);
  broker->sessions()->insert(3, idle);

  Connection c = connect_brain();
  const Envelope reply = request(c, "sessions", Value());
  ASSERT_EQ(reply.kind, "sessions-reply");
  auto listed = json::from_value<proto::SessionsReply>(reply.payload);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::ranges::sort(listed->sessions, {}, &proto::SessionInfo::session_id);
  const std::vector<proto::SessionInfo> want = {
      {1, "", 0, "A"},
      {2, "", 0, std::nullopt},
      {3, "perch-c", 0, std::nullopt},
  };
  EXPECT_EQ(listed->sessions, want);
  // A missing origin travels as an explicit null.
  for (const auto& s : reply.payload["sessions"]) {
    EXPECT_TRUE(s.contains("controller_by"));
  }
}

TEST_F(BrokerTest, EndedConnectionIsDetachedFromItsSessions) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto mine = memory_writer();
  auto other = memory_writer();
  auto controlled = make_entry(1, "");
  auto watched = make_entry(2, "");
  {
    std::lock_guard l1(controlled->session->mu), l2(watched->session->mu);
    controlled->session->state.set_controller(mine, "A", 0);
    controlled->session->state.add_viewer(other, 0);
    watched->session->state.set_controller(other, "B", 0);
    watched->session->state.add_viewer(mine, 0);
    watched->session->state.add_viewer(other, 0);
    watched->session->state.add_viewer(mine, 0);
  }
  broker->sessions()->insert(1, controlled);
  broker->sessions()->insert(2, watched);

  broker::Connection conn(*broker, mine);
  conn.attach_session(1);
  conn.attach_session(9);  // gone from the table: skipped
  conn.attach_session(2);
  conn.attach_session(2);
  broker->end_connection(conn);

  // Sessions outlive the connections that drove them. Asked before the session locks are taken:
  // the table lock comes first.
  EXPECT_EQ(broker->session_count(), 2u);
  std::lock_guard l1(controlled->session->mu), l2(watched->session->mu);
  EXPECT_FALSE(controlled->session->state.has_controller());
  EXPECT_EQ(controlled->session->state.subscriber_writers(), std::vector<WriterPtr>{other});
  EXPECT_EQ(watched->session->state.subscriber_writers(), (std::vector<WriterPtr>{other, other}));
}

TEST_F(BrokerTest, BindFailsOnUnreadableJournalAndReleasesTheName) {
  const auto log = dir_ / "effects.log";
  std::ofstream(log, std::ios::binary) << "DONE 1 2\n\xff\n";
  const std::string name = unique_name();
  auto bad = Broker::bind_without_net(name, log);
  ASSERT_FALSE(bad.has_value());

  std::ofstream(log, std::ios::binary) << "DONE 1 2\n";
  auto good = Broker::bind_without_net(name, log);
  ASSERT_TRUE(good.has_value()) << good.error().text();
  EXPECT_TRUE((*good)->journal().is_done({1, 2}));
}

// A broker bound again to the same effects log (a restart) numbers its sessions above every id
// of its earlier life: a client resuming an old id finds no session rather than a new program's
// output under that number.
TEST_F(BrokerTest, ARestartedBrokerNeverReusesASessionId) {
  const proto::SpawnReq cat{"cat", {}, 24, 80, "", {}, {}, {}};
  auto spawn_on_fresh_broker = [&]() -> IoResult<std::uint64_t> {
    if (!start()) return std::unexpected(IoError{IoErrorKind::Other, "bind failed"});
    auto brain = Brain::connect_with_deadline(name_, 1, platform::generous(std::chrono::seconds(10)));
    if (!brain) return std::unexpected(brain.error());
    auto id = brain->spawn(cat);
    if (id) (void)brain->kill();
    return id;
  };
  EXPECT_EQ(spawn_on_fresh_broker(), 1u);
  auto second = spawn_on_fresh_broker();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_GT(*second, 1u);

  auto brain = Brain::connect_with_deadline(name_, 1, platform::generous(std::chrono::seconds(10)));
  ASSERT_TRUE(brain.has_value()) << brain.error().text();
  ASSERT_TRUE(brain->view_from(1, 0, "resumer"));
  auto ev = brain->next_event();
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  ASSERT_TRUE(ev->is<BrainEvent::Error>()) << ev->kind();
  EXPECT_EQ(ev->get<BrainEvent::Error>()->message, "no such session 1");

  // Every id handed out: a spawn fails and leaves nothing behind, with no wrap to 0.
  std::ofstream(SessionIds::path_beside(dir_ / "effects.log"), std::ios::binary) << "18446744073709551615\n";
  auto none = spawn_on_fresh_broker();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "spawn failed: session ids are exhausted");
}

TEST_F(BrokerTest, BindFailsOnACorruptSessionIdRecord) {
  std::ofstream(SessionIds::path_beside(dir_ / "effects.log"), std::ios::binary) << "twelve\n";
  auto bad = Broker::bind_without_net(unique_name(), dir_ / "effects.log");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "session id record " + SessionIds::path_beside(dir_ / "effects.log").string() + " holds no session id");
}

// Replies from the connection thread and events from other threads share one writer; a frame
// larger than the socket buffer goes out in several writes and must still arrive whole.
TEST(ConnectionWriterUse, ConcurrentWritersNeverInterleaveFrames) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Connection local{platform::LocalStream{platform::Fd{fds[0]}}};
  Connection peer{platform::LocalStream{platform::Fd{fds[1]}}};
  read_deadline(peer);
  auto [recv, send] = std::move(local).split();
  auto writer = std::make_shared<proto::ConnectionWriter>(std::move(send));

  constexpr int kFramesPerThread = 40;
  const std::size_t kBody = 300 * 1024;
  auto write_many = [&](char fill) {
    const Envelope env = Envelope::make("output", Value{{"data", std::string(kBody, fill)}});
    for (int i = 0; i < kFramesPerThread; ++i) ASSERT_TRUE(writer->write_event(env).has_value());
  };
  std::thread a(write_many, 'a');
  std::thread b(write_many, 'b');
  // Unblocks and joins the writers however the reading below ends.
  struct Join {
    proto::ConnectionWriter& w;
    std::thread& a;
    std::thread& b;
    ~Join() {
      w.shutdown();
      a.join();
      b.join();
    }
  } join{*writer, a, b};

  int seen_a = 0, seen_b = 0;
  for (int i = 0; i < 2 * kFramesPerThread; ++i) {
    auto frame = proto::codec::read_frame(peer);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    const std::string data = frame->payload["data"].get<std::string>();
    ASSERT_EQ(data.size(), kBody);
    const char fill = data.front();
    ASSERT_EQ(data.find_first_not_of(fill), std::string::npos);
    (fill == 'a' ? seen_a : seen_b)++;
  }
  EXPECT_EQ(seen_a, kFramesPerThread);
  EXPECT_EQ(seen_b, kFramesPerThread);
}

// Frames and attach lines at the size limit that build the most per byte, on many connections
// and streams at once: each waits for its room before its bytes are taken in, and is refused
// once it passes what its size allows to be built, so the process's peak stays bounded; a plain
// request is answered meanwhile.
TEST_F(BrokerTest, WorstShapedFramesAndLinesAtOnceHoldBoundedMemory) {
  auto broker = start();
  ASSERT_TRUE(broker);
  // Twice what the room of held texts takes, each text's parse taking its turn; under a
  // sanitizer, where every parse is slow and the bound loose, two of each.
  constexpr std::size_t kSenders = platform::kSanitizerSlowdown > 1 ? 2 : 8;
  constexpr std::size_t kLen = proto::codec::kMaxFrameBody;
  static_assert(kLen == net::ndjson::kMaxLine);
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  std::string frame{static_cast<char>(kLen >> 24), static_cast<char>(kLen >> 16), static_cast<char>(kLen >> 8),
                    static_cast<char>(kLen)};
  frame.reserve(4 + kLen);
  frame += '[';
  while (frame.size() + nested.size() + 2 <= 4 + kLen) frame += nested + ',';
  frame.resize(4 + kLen - 1, ' ');
  frame += ']';
  ASSERT_EQ(frame.size(), 4 + kLen);
  const auto line = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()) + 4, kLen);

  std::vector<Connection> conns;
  for (std::size_t i = 0; i < kSenders; ++i) conns.push_back(connect_brain());
  Connection genuine = connect_brain();
  ::malloc_trim(0);
  const double before = platform::testing::status_mib("VmRSS");
  platform::testing::reset_peak();
  std::vector<std::thread> writers;
  std::atomic<std::size_t> sent{0};
  std::atomic<std::size_t> lines_read{0};
  for (std::size_t i = 0; i < kSenders; ++i) {
    writers.emplace_back([&c = conns[i], &frame, &sent] {
      for (std::size_t done = 0; done < frame.size();) {
        auto n = c.write(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()) + done, frame.size() - done));
        if (!n) return;
        done += *n;
      }
      ++sent;
    });
    // A stream of a peer of its own, its line reaching the pump a chunk at a time.
    writers.emplace_back([i, &line, &lines_read] {
      constexpr std::size_t kChunk = 48 * 1024;
      net::ndjson::LineBuffer buf(fmt::format("peer-{}", i));
      for (std::size_t at = 0; at < line.size(); at += kChunk) {
        auto r = net::ndjson::feed_lines(buf, line.subspan(at, std::min(kChunk, line.size() - at)));
        if (!r || !r->empty()) return;
      }
      const std::uint8_t lf = '\n';
      auto r = net::ndjson::feed_lines(buf, std::span(&lf, 1));
      if (r && r->empty() && buf.empty() && buf.room() == 0) ++lines_read;
    });
  }
  EXPECT_EQ(request(genuine, "sessions", Value()).kind, "sessions-reply");
  for (auto& w : writers) w.join();
  EXPECT_EQ(sent.load(), kSenders);
  EXPECT_EQ(lines_read.load(), kSenders);
  for (auto& c : conns) {
    auto r = proto::codec::read_frame(c);
    EXPECT_FALSE(r.has_value() && r->kind != "error") << r->kind;
    if (r) expect_closed(c, platform::generous(std::chrono::milliseconds(10000)), "after a refused frame");
  }
  const double peak = platform::testing::status_mib("VmHWM") - before;
  // A sanitizer's own memory grows with what the program holds.
  EXPECT_LT(peak, 512.0 * platform::kSanitizerSlowdown) << "MiB over idle";
  EXPECT_EQ(request(genuine, "sessions", Value()).kind, "sessions-reply");
  EXPECT_EQ(json::held_room_in_use(), 0u);
}

}  // namespace
}  // namespace kiv::broker
