/*
 * Drives the mesh commands end to end: real brokers on local endpoints, each bound with a network
 * host, and clients that exchange framed messages with them. A test builds one or two nodes,
 * connects clients and checks both the replies and the state of the host behind the broker.
 * Subscription events share a connection with the replies, so the helpers read frames until the
 * wanted kind or an error turns up. Tests about restarts and repeated op ids depend on the effects
 * log, which is kept in a directory of the fixture and can be reused by a second node.
 */
#include "kiv/broker/cmd_mesh.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/json/record.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/net/host/nethost_test_util_test.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using json::Value;
using proto::Envelope;
using proto::transport::Connection;

std::string mesh_socket_name() { return platform::testing::test_socket_name("kivm"); }

// Every call generates a new node key, so two hosts in a test have different ids. Relays and
// discovery are off, which keeps the tests on this machine. A failed start is recorded as a test
// failure and yields null.
std::shared_ptr<net::NetHost> loopback_host() {
  auto h = net::NetHost::start(net::NetHostConfig{.relay_mode = net::RelaySetting::Disabled,
                                                  .node_key = store::NodeKey::generate(),
                                                  .seed_source = nullptr,
                                                  .bind_mode = net::BindMode::LoopbackOnly,
                                                  .port = 0,
                                                  .discovery_off = true});
  EXPECT_TRUE(h.has_value());
  return h ? *h : nullptr;
}

// A node: a host and a broker bound with it on a fresh local endpoint, over one effects log.
struct Node {
  std::string name = mesh_socket_name();
  std::shared_ptr<net::NetHost> host;
  std::shared_ptr<Broker> broker;
  // Declared last, so it is destroyed first, before the node lets go of its broker and host.
  ServedBroker served;

  // The parameter h has been moved from by the time the body runs, so the member is what gets
  // passed to the broker. The node keeps its own reference for tests that look at the host
  // directly.
  Node(const fs::path& log, std::shared_ptr<net::NetHost> h) : host(std::move(h)) {
    auto b = Broker::bind(name, log, host);
    EXPECT_TRUE(b.has_value());
    broker = *b;
    served = ServedBroker(broker);
  }

  // The hello has to go out before any request. The read bound turns a reply that never comes into
  // a failed read, and so into a test failure, instead of a hang.
  Connection client() {
    auto c = proto::transport::connect(name);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->set_read_bound(platform::generous(std::chrono::seconds(20))));
    EXPECT_TRUE(proto::transport::send_hello(*c, proto::Role::Brain).has_value());
    return std::move(*c);
  }
};

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not the test
// that called it.
void send(Connection& c, std::string_view kind, const Value& payload) {
  ASSERT_TRUE(proto::codec::write_frame(c, Envelope::make(kind, payload)).has_value());
}

// The next frame of `kind` (or an error; any frame for an empty kind), skipping events of the
// connection's subscriptions.
Envelope next_of(Connection& c, std::string_view kind) {
  for (;;) {
    auto f = proto::codec::read_frame(c);
    if (!f) {
      ADD_FAILURE() << "waiting for " << kind << ": " << f.error().text();
      return {};
    }
    // An error frame is handed back even when another kind was awaited. Otherwise a refused
    // request would be skipped over and the wait would last until the read bound.
    if (kind.empty() || f->kind == kind || f->kind == proto::kind::error) return std::move(*f);
  }
}

// Meant for requests that get an answer. A successful subscribe, or a send without an op id, has
// no reply, so tests use send for those unless they expect an error.
Envelope request(Connection& c, std::string_view kind, const Value& payload, std::string_view reply_kind) {
  send(c, kind, payload);
  return next_of(c, reply_kind);
}

// A payload without a message gives an empty text, so a comparison with the expected text fails
// instead of throwing for the missing key.
std::string error_text(const Envelope& e) {
  EXPECT_EQ(e.kind, proto::kind::error);
  return e.payload.value("message", "");
}

// A payload that does not parse is recorded as a failure along with the frame's kind, which shows
// "error" if the request was refused. The default value returned lets the test go on.
template <class T>
T payload(const Envelope& e) {
  auto r = json::from_value<T>(e.payload);
  EXPECT_TRUE(r.has_value()) << e.kind;
  return r ? *r : T{};
}

class MeshCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kiv-mesh-" + mesh_socket_name());
    fs::create_directories(dir_);
  }
  // Runs after the locals of the test body are destroyed, so the nodes have gone before their logs
  // are deleted.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Node b dials a, opens a stream and sends on it, each step under its own op id (7, 8 and 9) and
// each repeated once. A repeat has to give the same ids with applied_now false and leave no second
// effect on the host or at the peer.
TEST_F(MeshCommands, DialOpenSendSubscribeAcrossTwoNodes) {
  Node a(dir_ / "a.log", loopback_host());
  Node b(dir_ / "b.log", loopback_host());
  Connection ca = a.client();
  Connection cb = b.client();

  auto status = payload<proto::NetStatusReply>(request(ca, "net-status", nullptr, "net-status-reply"));
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.node_id_hex, a.host->node_id_hex());
  EXPECT_EQ(status.conn_count, 0u);
  EXPECT_EQ(status.loopback_only, true);

  // Sent without waiting, since a successful presence subscribe has no reply; the first sign of it
  // is the event caused by b's dial.
  send(ca, "net-presence-subscribe", Value{{"from_seq", 0}});
  auto dialed = payload<proto::NetDialed>(
      request(cb, "net-dial", Value{{"addr", status.addr}, {"op_id", 7}}, "net-dialed"));
  EXPECT_EQ(dialed.conn_id, 1u);
  EXPECT_EQ(dialed.remote_id_hex, a.host->node_id_hex());
  EXPECT_EQ(dialed.op_id, 7u);
  EXPECT_TRUE(dialed.applied_now);
  EXPECT_FALSE(dialed.remote_addr.is_null());
  auto presence = payload<proto::NetPresenceEvent>(next_of(ca, "net-presence-event"));
  EXPECT_EQ(presence.kind, "connected");
  EXPECT_EQ(presence.remote_id_hex, b.host->node_id_hex());

  // The same op id again: the same connection, not dialed twice.
  auto again = payload<proto::NetDialed>(
      request(cb, "net-dial", Value{{"addr", status.addr}, {"op_id", 7}}, "net-dialed"));
  EXPECT_EQ(again.conn_id, 1u);
  EXPECT_FALSE(again.applied_now);
  // The equal connection id alone would not rule out a second dial that went unreported; the
  // host's own count does.
  EXPECT_EQ(b.host->conn_count(), 1u);

  auto opened = payload<proto::NetStreamOpened>(
      request(cb, "net-stream-open", Value{{"conn_id", 1}, {"op_id", 8}}, "net-stream-opened"));
  EXPECT_TRUE(opened.applied_now);
  auto reopened = payload<proto::NetStreamOpened>(
      request(cb, "net-stream-open", Value{{"conn_id", 1}, {"op_id", 8}}, "net-stream-opened"));
  EXPECT_EQ(reopened.stream_id, opened.stream_id);
  EXPECT_FALSE(reopened.applied_now);

  // The same request is sent twice below with op 9, so "hi" must reach the peer once.
  const Value hi{{"stream_id", opened.stream_id}, {"data_b64", proto::encode_b64(std::string_view("hi"))},
                 {"op_id", 9}};
  auto sent = payload<proto::NetSent>(request(cb, "net-stream-send", hi, "net-sent"));
  EXPECT_TRUE(sent.applied_now);
  auto resent = payload<proto::NetSent>(request(cb, "net-stream-send", hi, "net-sent"));
  EXPECT_FALSE(resent.applied_now);
  // Without an op id a successful send is not answered; the finish follows it.
  send(cb, "net-stream-send",
       Value{{"stream_id", opened.stream_id}, {"data_b64", proto::encode_b64(std::string_view("!"))}, {"finish", true}});

  std::vector<proto::NetStreamInfo> streams;
  // The stream reaches node a on its own time, so its list is polled until the finish shows. Each
  // round waits for a reply, and 2000 rounds bound the loop.
  for (int i = 0; i < 2000 && (streams.empty() || !streams[0].finished); ++i) {
    streams = payload<proto::NetStreamsReply>(request(ca, "net-streams", nullptr, "net-streams-reply")).streams;
  }
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].remote_id_hex, b.host->node_id_hex());
  EXPECT_FALSE(streams[0].initiated_locally);
  EXPECT_EQ(streams[0].peer_proved, false);  // neither host has a seed source

  // Stream ids belong to a node: this uses the id from a's own listing, not the one b was given
  // when it opened the stream.
  send(ca, "net-stream-subscribe", Value{{"stream_id", streams[0].stream_id}, {"from_seq", 0}});
  std::string got;
  // The empty kind accepts any frame, because data and end both matter here. Presence events from
  // the earlier subscription may come in between and are passed over.
  for (;;) {
    auto e = next_of(ca, "");
    if (e.kind == proto::kind::net_stream_eof) break;
    if (e.kind != proto::kind::net_stream_data) continue;
    auto bytes = proto::decode_b64(payload<proto::NetStreamData>(e).data_b64);
    got.append(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(got, "hi!");  // the repeated op 9 sent nothing
}

// A connection that subscribed to a stream and to presence and then closes is taken off both,
// and a later connection subscribes to them again and gets what came meanwhile.
TEST_F(MeshCommands, AClosedConnectionLeavesItsSubscriptionsAndALaterOneTakesThem) {
  Node n(dir_ / "effects.log", loopback_host());
  auto peer = loopback_host();
  // Declared outside the block because the later client sends on the same stream after the first
  // has closed.
  std::uint64_t near = 0;
  {
    Connection c = n.client();
    // This dial to another host is what creates a presence event; a loopback dial creates none.
    request(c, "net-dial", Value{{"addr", peer->addr_value()}}, "net-dialed");
    // The loopback connection puts both ends of the stream on this node. The opener gets id near,
    // and the end that receives its data is near - 1.
    const auto lo = payload<proto::NetDialed>(request(c, "net-dial-loopback", nullptr, "net-dialed")).conn_id;
    near = payload<proto::NetStreamOpened>(request(c, "net-stream-open", Value{{"conn_id", lo}}, "net-stream-opened"))
               .stream_id;
    send(c, "net-stream-subscribe", Value{{"stream_id", near - 1}, {"from_seq", 0}});
    send(c, "net-presence-subscribe", Value{{"from_seq", 0}});
    // Neither subscribe is answered, so this event is the sign that they were handled: it comes
    // from the second of the two. Only then is the deliverer count meaningful, and it is one for
    // both subscriptions.
    EXPECT_EQ(next_of(c, "net-presence-event").payload.value("kind", ""), "connected");
    EXPECT_EQ(n.host->active_deliverers(), 1u);
  }
  // Its deliverer retires once it serves neither.
  EXPECT_TRUE(net::testing::eventually([&] { return n.host->active_deliverers() == 0; }));

  Connection later = n.client();
  // Written before anyone subscribes again, so the bytes have to be kept by the stream and
  // replayed from sequence 0.
  send(later, "net-stream-send", Value{{"stream_id", near}, {"data_b64", proto::encode_b64(std::string_view("meanwhile"))}});
  send(later, "net-stream-subscribe", Value{{"stream_id", near - 1}, {"from_seq", 0}});
  auto data = payload<proto::NetStreamData>(next_of(later, "net-stream-data"));
  EXPECT_EQ(data.seq, 0u);
  auto bytes = proto::decode_b64(data.data_b64);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "meanwhile");
  send(later, "net-presence-subscribe", Value{{"from_seq", 0}});
  // The event still comes from the first client's dial, since nothing has been dialed after it; it
  // is replayed because from_seq is 0.
  EXPECT_EQ(next_of(later, "net-presence-event").payload.value("kind", ""), "connected");
}

// A dialed connection lives while its client does: once the client has gone, leaving it
// unused, it is closed after the host's grace, and its op id then names a connection no longer
// held. A client still connected keeps its own.
TEST_F(MeshCommands, ADialIsClosedOnceItsClientHasGoneAndLeftItUnused) {
  auto cfg = net::NetHostConfig{.relay_mode = net::RelaySetting::Disabled,
                                .node_key = store::NodeKey::generate(),
                                .seed_source = nullptr,
                                .bind_mode = net::BindMode::LoopbackOnly,
                                .port = 0,
                                .discovery_off = true};
  // A short grace lets the test see an unused connection being closed without a long wait.
  cfg.limits.unused_grace = std::chrono::milliseconds(50);
  Node n(dir_ / "effects.log", *net::NetHost::start(std::move(cfg)));
  auto peer = loopback_host();
  Connection stays = n.client();
  // Op 4 belongs to the client that stays. Its connection is just as unused as the other one, so
  // what keeps it open is the client.
  const auto kept =
      payload<proto::NetDialed>(request(stays, "net-dial", Value{{"addr", peer->addr_value()}, {"op_id", 4}}, "net-dialed"));
  std::uint64_t gone = 0;
  {
    Connection c = n.client();
    gone = payload<proto::NetDialed>(request(c, "net-dial", Value{{"addr", peer->addr_value()}, {"op_id", 3}}, "net-dialed"))
               .conn_id;
  }
  // An empty remote id means that the connection has left the host's table.
  EXPECT_TRUE(net::testing::eventually([&] { return !n.host->remote_id_hex(gone); }));
  // The peer had two connections and must be left with the kept one, so the close has reached the
  // other side too.
  EXPECT_TRUE(net::testing::eventually([&] { return peer->conn_count() == 1; })) << peer->conn_count();
  // The host is still the same, so op 3 still maps to its old connection id. The failure is
  // therefore the missing connection, not the restart text, and nothing is dialed anew.
  EXPECT_EQ(error_text(request(stays, "net-dial", Value{{"addr", peer->addr_value()}, {"op_id", 3}}, "net-dialed")),
            "dialed connection missing from the conn table");
  EXPECT_TRUE(n.host->remote_id_hex(kept.conn_id));
}

// A subscribe's replay is written before the next request is read: every chunk the stream
// holds, and its end, come before the answer to a request sent in the same write.
TEST_F(MeshCommands, ASubscribesReplayComesBeforeTheNextAnswer) {
  // With chunks of 64 KiB this makes 1,310,720 bytes, and more once encoded as base64, so the
  // replay is far larger than the answer that must wait behind it.
  constexpr std::size_t kChunks = 20;
  Node n(dir_ / "effects.log", loopback_host());
  Connection c = n.client();
  const auto lo = payload<proto::NetDialed>(request(c, "net-dial-loopback", nullptr, "net-dialed")).conn_id;
  const auto near =
      payload<proto::NetStreamOpened>(request(c, "net-stream-open", Value{{"conn_id", lo}}, "net-stream-opened")).stream_id;
  const std::string chunk(64 * 1024, 'r');
  for (std::size_t i = 0; i < kChunks; ++i) {
    send(c, "net-stream-send", Value{{"stream_id", near}, {"data_b64", proto::encode_b64(std::string_view(chunk))}});
  }
  // An empty final send carries the finish on its own, after the last chunk.
  send(c, "net-stream-send", Value{{"stream_id", near}, {"data_b64", ""}, {"finish", true}});
  std::uint64_t held = 0;  // data events of the peer end
  // Waits until the receiving end is finished, so the replay is complete before anyone subscribes.
  // The count comes from next_seq, not from kChunks, so the test does not assume that one send
  // makes one data event.
  ASSERT_TRUE(net::testing::eventually([&] {
    for (const auto& s : n.host->streams()) {
      if (s.stream_id == near - 1 && s.finished) held = s.next_seq;
    }
    return held > 0;
  }));

  // Both frames are gathered in memory and then written at once, so the second request can already
  // be waiting while the first is handled.
  proto::MemoryStream both;
  ASSERT_TRUE(proto::codec::write_frame(
      both, Envelope::make("net-stream-subscribe", Value{{"stream_id", near - 1}, {"from_seq", 0}})));
  ASSERT_TRUE(proto::codec::write_frame(both, Envelope::make("net-streams", nullptr)));
  ASSERT_EQ(c.write(both.data()).value_or(0), both.data().size());
  std::uint64_t data = 0;
  bool eof = false;
  // The "net-streams" reply closes the count: data that arrived after it would be missing from the
  // total and fail the comparison below.
  for (Envelope e = next_of(c, ""); e.kind != proto::kind::net_streams_reply; e = next_of(c, "")) {
    ASSERT_NE(e.kind, proto::kind::error) << e.payload.dump();
    data += e.kind == proto::kind::net_stream_data;
    eof = eof || e.kind == proto::kind::net_stream_eof;
  }
  EXPECT_EQ(data, held) << "of the replay before the answer";
  EXPECT_TRUE(eof);
}

// Checks the error texts on a live node, then on a second node bound to the same log. Ops 1 and 2
// are journaled first because the later parts reuse them.
TEST_F(MeshCommands, ErrorsAndTheRestartTexts) {
  const fs::path log = dir_ / "effects.log";
  auto peer = loopback_host();
  // Saved now because the peer is dropped halfway through, while its address is still needed for
  // the repeated dials.
  auto peer_addr = peer->addr_value();
  {
    Node n(log, loopback_host());
    Connection c = n.client();
    ASSERT_EQ(request(c, "net-dial", Value{{"addr", peer_addr}, {"op_id", 1}}, "net-dialed").kind, "net-dialed");
    ASSERT_EQ(request(c, "net-stream-open", Value{{"conn_id", 1}, {"op_id", 2}}, "net-stream-opened").kind,
              "net-stream-opened");
    EXPECT_EQ(error_text(request(c, "net-stream-open", Value{{"conn_id", 99}}, "net-stream-opened")),
              "no such conn 99");
    // The same failure as above, but through the journal, which puts the command's name in front
    // of the host's text.
    EXPECT_EQ(error_text(request(c, "net-stream-open", Value{{"conn_id", 99}, {"op_id", 5}}, "net-stream-opened")),
              "net-stream-open failed: no such conn 99");
    EXPECT_EQ(error_text(request(c, "net-stream-send", Value{{"stream_id", 42}, {"data_b64", ""}}, "net-sent")),
              "no such stream 42");
    // No frame has the kind "x", so only an error can end this wait; a successful subscribe would
    // send no reply.
    EXPECT_EQ(error_text(request(c, "net-stream-subscribe", Value{{"stream_id", 42}, {"from_seq", 0}}, "x")),
              "no such stream 42");
    // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(error_text(request(c, "net-dial", Value{{"addr", nullptr}}, "net-dialed")).rfind("bad net-dial addr: ", 0),
              0u);
    EXPECT_EQ(error_text(request(c, "pair-join", Value{{"subnet", "s"}, {"code", "1"}, {"responder_addr", 7}},
                                 "pair-joined"))
                  .rfind("bad pair-join responder_addr: ", 0),
              0u);

    // A dialed connection that has closed since.
    peer.reset();
    // The node learns of the peer's end asynchronously. The deadline keeps the loop from running
    // forever, and the assertion after it reports a connection that is still there.
    const auto deadline = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(20));
    while (n.host->conn_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(n.host->conn_count(), 0u);
    // The host still knows which connection op 1 made, but that connection is gone, hence this
    // text and not the one about a restart.
    EXPECT_EQ(error_text(request(c, "net-dial", Value{{"addr", peer_addr}, {"op_id", 1}}, "net-dialed")),
              "dialed connection missing from the conn table");
  }
  // Bound again on the same log with a new host: the journal remembers, the host does not.
  Node n(log, loopback_host());
  Connection c = n.client();
  // The saved address no longer matters here: the op is already in the log, so no dial is
  // attempted.
  EXPECT_EQ(error_text(request(c, "net-dial", Value{{"addr", peer_addr}, {"op_id", 1}}, "net-dialed")),
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
            "fresh op_id");
  EXPECT_EQ(error_text(request(c, "net-stream-open", Value{{"conn_id", 1}, {"op_id", 2}}, "net-stream-opened")),
            "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
            "op_id");
  // The open's op id stays the open's: a send reusing it is refused, not "already applied".
  EXPECT_EQ(error_text(request(c, "net-stream-send", Value{{"stream_id", 1}, {"data_b64", ""}, {"op_id", 2}},
                               "net-sent")),
            "net-stream-send failed: operation id 2 was already used by net-stream-open");
}

// Two loopback dials must give one connection, with no presence event for it.
TEST_F(MeshCommands, LoopbackDialIsReusedAndSilent) {
  Node n(dir_ / "effects.log", loopback_host());
  Connection c = n.client();
  auto first = request(c, "net-dial-loopback", nullptr, "net-dialed");
  auto second = request(c, "net-dial-loopback", nullptr, "net-dialed");
  // Both answers say applied_now true, since a loopback dial has no op id by which to report a
  // repeat.
  EXPECT_EQ(first.payload, second.payload);
  // Comparing the whole text also shows that op_id is left out when there is none, not sent as
  // null.
  EXPECT_EQ(first.payload.dump(), Value({{"conn_id", 1},
                                         {"remote_id_hex", n.host->node_id_hex()},
                                         {"applied_now", true},
                                         {"remote_addr", nullptr}})
                                      .dump());
  EXPECT_EQ(payload<proto::NetStatusReply>(request(c, "net-status", nullptr, "net-status-reply")).conn_count, 1u);
  EXPECT_TRUE(n.host->presence_events().empty());

  // Both ends of a loopback stream are this node: listed as proved.
  request(c, "net-stream-open", Value{{"conn_id", 1}}, "net-stream-opened");
  auto streams = payload<proto::NetStreamsReply>(request(c, "net-streams", nullptr, "net-streams-reply")).streams;
  // One open gives two entries, because the node lists its own end and the receiving end.
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) EXPECT_EQ(s.peer_proved, true) << s.stream_id;
}

TEST_F(MeshCommands, StatusOfAHostBoundBeyondLoopback) {
  auto h = net::NetHost::start(net::NetHostConfig{.relay_mode = net::RelaySetting::Disabled,
                                                  .node_key = store::NodeKey::generate(),
                                                  .seed_source = nullptr,
                                                  .bind_mode = net::BindMode::AnyPort,
                                                  .port = 0,
                                                  .discovery_off = true,
                                                  // The system clock would ask a public time server.
                                                  .ceremony_clock =
                                                      std::make_shared<net::pairing::ManualCeremonyClock>(1)});
  // Asserted, not just expected, because the next line dereferences the result.
  ASSERT_TRUE(h.has_value());
  Node n(dir_ / "effects.log", *h);
  Connection c = n.client();
  auto status = request(c, "net-status", nullptr, "net-status-reply");
  // The fallback is true, the opposite of what is expected, so a reply without the field fails as
  // well.
  EXPECT_EQ(status.payload.value("loopback_only", true), false) << status.payload.dump();
}

}  // namespace
}  // namespace kiv::broker
