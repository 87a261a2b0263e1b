/*
 * Tests how an attach serves one session's terminal to an operator over a record stream, from
 * small value checks up to a real broker and two network hosts. The read tests queue a broker's
 * answers on a wired connection and pull events through next_controller_event, which repairs
 * dropped frames by subscribing again. The pump tests run serve_attach on its own thread between
 * two scripted sides: the wired connection carries the session's events and the operator's stream
 * data, while ScriptedBroker answers the connections the pump opens itself and parses what it
 * sends back. Their fixture must be arranged before start(), and its Brain has to outlive the
 * pump. The live tests replace both scripted sides with real ones to check the admission rules and
 * the loss of input at a full queue.
 */
#include "kiv/broker/attach.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/brain_test_util_test.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/broker/rest_step_seam.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/held.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::broker {
namespace {

using testing::text_of;
using testing::Wired;
using testing::wired_direct;

// The operator's node id in these tests. It is also the remote id of the fixture's listed stream,
// so the gate's comparison of the two holds unless a case changes one of them.
const std::string kOrigin(64, 'e');

TEST(AttachValues, IrrecoverablyBehindTravelsAsAnOtherError) {
  const ControllerIrrecoverablyBehind behind{4101};
  EXPECT_EQ(behind.text(),
            "controller fell irrecoverably behind the live ring at seq 4101 (dropped frames rolled out of the ring)");
  EXPECT_EQ(behind.debug(), "ControllerIrrecoverablyBehind { floor: 4101 }");
  // The condition travels inside a plain IoError and must come back with its floor, here 4101, so
  // the kind and the exact wording are both part of the contract.
  const IoError e = behind.to_io_error();
  EXPECT_EQ(e.kind, IoErrorKind::Other);
  EXPECT_EQ(controller_irrecoverably_behind(e), behind);
  EXPECT_FALSE(is_output_gap(e));

  // Three near misses follow: the right text under another kind, the right kind with unrelated
  // text, and the right wording with a sequence number that isn't a number.
  IoError wrong_kind = e;
  wrong_kind.kind = IoErrorKind::InvalidData;
  EXPECT_FALSE(is_controller_irrecoverably_behind(wrong_kind));
  EXPECT_FALSE(is_controller_irrecoverably_behind(IoError{IoErrorKind::Other, "no such session 3"}));
  EXPECT_FALSE(is_controller_irrecoverably_behind(
      IoError{IoErrorKind::Other, "controller fell irrecoverably behind the live ring at seq x (dropped frames rolled "
                                  "out of the ring)"}));

  // An output gap is told apart in the same way, by InvalidData together with its wording. A gap
  // on a network stream has the same kind and nearly the same text but must not match, or it would
  // be taken for lost session output.
  EXPECT_TRUE(is_output_gap(IoError{IoErrorKind::InvalidData, "output gap: got seq 5 want 3"}));
  EXPECT_FALSE(is_output_gap(IoError{IoErrorKind::Other, "output gap: got seq 5 want 3"}));
  EXPECT_FALSE(is_output_gap(IoError{IoErrorKind::InvalidData, "stream 2 gap: got seq 5 want 3"}));
}

TEST(AttachValues, TruncationMarkerAndOutcomeText) {
  // The marker goes out as ordinary output bytes, so it brings its own line break to start on a
  // fresh terminal line.
  EXPECT_EQ(kTruncationMarker.size(), 80u);
  EXPECT_TRUE(kTruncationMarker.starts_with("\r\n[kiv: output truncated"));
  // An exit with a code, even -1 or 0, is a different outcome from an exit whose code is unknown.
  EXPECT_EQ(to_string(AttachOutcome::exited(-1)), "Exited(Some(-1))");
  EXPECT_EQ(to_string(AttachOutcome::exited(std::nullopt)), "Exited(None)");
  EXPECT_NE(AttachOutcome::exited(0), AttachOutcome::exited(std::nullopt));
}

// ---- the controller's read, against a scripted broker ------------------------------------------

class ControllerRead : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSession = 7;

  // Reads the opening subscription here, so a later expect_subscribe in a test sees a re-fetch.
  // The opening one names no origin, while re-fetches carry kOrigin.
  void SetUp() override { ASSERT_TRUE(w_.brain.attach(kSession, 0).has_value()); expect_subscribe(0); }

  // Frames wait in the connection until the Brain reads them, so a test can queue the broker's
  // whole answer, replies included, before it asks for the first event.
  void out(std::uint64_t seq) { w_.output(kSession, seq, "f" + std::to_string(seq)); }
  void subscribed() { w_.send(proto::msg::subscribed_reply(kSession, proto::SubscribeOutcome::controller())); }

  // The next frame the Brain sent must be a control subscription from `from`.
  void expect_subscribe(std::uint64_t from, std::optional<std::string> by = std::nullopt) {
    auto f = w_.expect_frame();
    ASSERT_EQ(f.kind, "subscribe");
    auto req = json::from_value<proto::SubscribeReq>(f.payload);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->session_id, kSession);
    EXPECT_EQ(req->from_seq, from);
    EXPECT_EQ(req->intent, proto::AttachIntent::Control);
    EXPECT_EQ(req->by, by);
  }

  // Returns UINT64_MAX for an error or for an event that isn't output, so the caller's comparison
  // fails instead of a null pointer being read. It passes st_ on each call because a pending
  // re-fetch can outlast the call that began it.
  std::uint64_t next_output_seq() {
    auto ev = next_controller_event(w_.brain, kSession, kOrigin, st_);
    EXPECT_TRUE(ev.has_value()) << (ev ? "" : ev.error().text());
    if (!ev) return UINT64_MAX;
    auto* o = ev->get<BrainEvent::Output>();
    EXPECT_NE(o, nullptr) << ev->kind();
    return o ? o->seq : UINT64_MAX;
  }

  Wired w_ = wired_direct();
  // Carries an unfinished re-fetch from one read to the next.
  ControllerRefetch st_;
};

// After 0 and 1 the cursor is 2, so frame 3 is the gap and a subscription from 2 goes out. Frame 4
// then arrives while the reply is pending and is dropped without a second request, since the
// replay will bring it again.
TEST_F(ControllerRead, GapRefetchesOnceAndFramesInFlightDoNotCountAsASecondGap) {
  out(0);
  out(1);
  out(3);  // frame 2 was dropped at the broker: the gap
  out(4);  // queued before the re-fetch, still on its way
  w_.send(proto::msg::size_event(kSession, 30, 100));
  EXPECT_EQ(next_output_seq(), 0u);
  EXPECT_EQ(next_output_seq(), 1u);

  // The re-fetch's reply comes after an event the caller must see; the bookkeeping carries over.
  auto ev = next_controller_event(w_.brain, kSession, kOrigin, st_);
  ASSERT_TRUE(ev.has_value()) << ev.error().text();
  EXPECT_TRUE(ev->is<BrainEvent::Size>());
  // The request left during the read that returned the size event. It has been waiting at the
  // peer's end since then, so it can be checked after the fact.
  expect_subscribe(2, kOrigin);

  // This 4 comes ahead of the subscribed reply and so still belongs to the old subscription. What
  // follows the reply is the replay, which has to start at 2.
  out(4);
  subscribed();
  for (std::uint64_t s = 2; s <= 5; ++s) out(s);
  for (std::uint64_t s = 2; s <= 5; ++s) EXPECT_EQ(next_output_seq(), s);

  // A later gap at a new floor gets its own re-fetch.
  out(8);
  // The cursor is 6 by now, so frame 8 opens a gap there. The reply and frame 6 are already
  // queued, and one read goes through all three before it returns 6.
  subscribed();
  out(6);
  EXPECT_EQ(next_output_seq(), 6u);
  expect_subscribe(6, kOrigin);
  // The cursor is the next sequence number wanted, one past the last frame delivered.
  EXPECT_EQ(w_.brain.cursor(), 7u);
}

// Frame 3 precedes the reply and proves nothing about the ring. Frame 40 is the first one after
// it, and since it isn't 1 the wanted frame is gone. The error names the floor 1, where the output
// breaks off, and not 40.
TEST_F(ControllerRead, ReplayThatMissesTheFloorIsIrrecoverable) {
  out(0);
  out(2);  // gap at floor 1
  out(3);  // in flight
  subscribed();
  out(40);  // the replay: the ring starts beyond the floor now
  EXPECT_EQ(next_output_seq(), 0u);
  auto ev = next_controller_event(w_.brain, kSession, kOrigin, st_);
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(controller_irrecoverably_behind(ev.error()), ControllerIrrecoverablyBehind{1});
  expect_subscribe(1, kOrigin);
}

// An error event that arrives while a re-fetch is pending counts as the answer to it, so the read
// fails with the floor instead of handing out the event.
TEST_F(ControllerRead, RefusedRefetchIsIrrecoverable) {
  out(0);
  out(2);  // gap at floor 1
  w_.send(proto::msg::error_event("no such session 7"));  // the session ended before the re-fetch
  EXPECT_EQ(next_output_seq(), 0u);
  auto ev = next_controller_event(w_.brain, kSession, kOrigin, st_);
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(controller_irrecoverably_behind(ev.error()), ControllerIrrecoverablyBehind{1});
  expect_subscribe(1, kOrigin);
}

// The same error event as in the refusal test, but with no re-fetch pending, so it reaches the
// caller as an ordinary event.
TEST_F(ControllerRead, OtherFailuresAndEventsPassThrough) {
  w_.send(proto::msg::error_event("no such session 7"));
  auto ev = next_controller_event(w_.brain, kSession, kOrigin);
  ASSERT_TRUE(ev.has_value());
  ASSERT_TRUE(ev->is<BrainEvent::Error>());
  // Without a re-fetch, a "subscribed" is the caller's.
  subscribed();
  ev = next_controller_event(w_.brain, kSession, kOrigin);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->is<BrainEvent::Subscribed>());

}

TEST(AttachLines, OutputLineIsTheRecordLine) {
  // The pump builds output lines by hand, once per chunk; they must be the record's own line.
  const Bytes chunks[] = {{}, {'\x1b', '[', 'H', 0, 0xff, '\n'}, Bytes(70000, 'x')};
  // The chunks cover no bytes at all, bytes that are not text, including zero, 0xff and a newline,
  // and a chunk of 70000 bytes.
  for (const Bytes& chunk : chunks) {
    const std::string want = net::ndjson::encode_record(
        net::AttachRecord{net::AttachRecord::Output{18446744073709551615ull, proto::encode_b64(chunk)}});
    // The sequence number used is the largest 64-bit value, 20 digits long, so the overhead bound
    // is tested with the longest number a line can carry.
    EXPECT_LE(want.size(), proto::encode_b64(chunk).size() + attach_detail::kOutputLineOverhead);
    // Appended behind the records already batched.
    std::string line = "{}\n";
    // The builder must append: the batch already holds a record, and overwriting it would lose
    // output.
    attach_detail::output_line(line, 18446744073709551615ull, chunk);
    EXPECT_EQ(line, "{}\n" + want);
    line = "{}\n";
    // The variant for data that is already base64 must give the same bytes as the one that encodes
    // the chunk itself.
    attach_detail::output_line_b64(line, 18446744073709551615ull, proto::encode_b64(chunk));
    EXPECT_EQ(line, "{}\n" + want);
  }
}

// ---- the pump, against a scripted broker ----------------------------------------------------------

using net::AttachRecord;
using proto::Envelope;
namespace kind = proto::kind;

// Makes a view and copies nothing, so the text has to live until the call that uses the span
// returns. A temporary string passed in the same expression does.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The limit for waits on another thread. A passing test goes on as soon as its condition holds, so
// the length costs time only on a failure.
constexpr auto kWait = platform::generous(std::chrono::seconds(10));

// Records every activity report.
class RecordingRestStep final : public RestStep {
 public:
  void run(std::string_view perch, std::uint8_t activity) override {
    // Reports come from the pump's thread while the test's thread may be reading the list.
    std::lock_guard lk(mu_);
    calls_.emplace_back(std::string(perch), activity);
  }
  // Returns a copy, so the caller can go through it without the lock while further reports arrive.
  std::vector<std::pair<std::string, std::uint8_t>> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::uint8_t>> calls_;
};

// The broker's side of the connections the pump opens itself: it answers the gate's queries
// from the lists it is given and keeps every stream send.
class ScriptedBroker {
 public:
  // The process id and a counter keep the names of parallel test processes, and of several brokers
  // in one process, apart. The listener exists before the constructor returns, so the pump can
  // connect to name() right away.
  ScriptedBroker() {
    static std::atomic<int> n = 0;
    name_ = "kiv-attach-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    auto l = proto::transport::listen(name_);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().text());
    listener_.emplace(std::move(*l));
    // Started in the body and not in an initializer, because the loop uses the mutex and lists
    // that are declared after the thread member.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Stopping the listener and joining the accept thread guarantees that no
  // connection is added afterwards; then the known connections are shut down so that their threads
  // leave their reads.
  ~ScriptedBroker() {
    listener_->shutdown();
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& h : conns_) h.shutdown();
      // The threads are moved out and joined without the lock. A serving thread may need mu_ to
      // finish its current frame, so joining under the lock could hang.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();  // each ends at its connection's shutdown
  }

  const std::string& name() const { return name_; }
  // These three replies are filled in without the lock, so a test must set them before the pump
  // starts and connects.
  proto::NetStatusReply status;
  std::vector<proto::SessionInfo> sessions;
  std::vector<proto::NetStreamInfo> streams;

  // The stream's data as sent so far, cut into records, once `n` records or the finish are in.
  std::vector<AttachRecord> records(std::size_t n) {
    std::unique_lock lk(mu_);
    // The result of the wait is ignored on purpose: after a timeout the caller gets the records
    // that did arrive, and its own comparison shows what is lacking.
    cv_.wait_for(lk, kWait, [&] { return finished_ || parsed_.size() >= n; });
    return parsed_;
  }
  // Each stream send so far: its bytes, the records it completed, whether it finished.
  struct Send {
    std::size_t bytes = 0;
    std::size_t records = 0;
    bool finish = false;
  };
  std::vector<Send> sends() {
    std::lock_guard lk(mu_);
    return sends_;
  }
  // Waits for the finish and returns every record before it.
  std::optional<std::vector<AttachRecord>> finished_records() {
    std::unique_lock lk(mu_);
    // A timeout gives nullopt, which keeps a stream left open apart from one that was finished
    // without records.
    if (!cv_.wait_for(lk, kWait, [&] { return finished_; })) return std::nullopt;
    return parsed_;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto c = listener_->accept();
      // accept fails once the destructor shuts the listener down, and that ends the loop.
      if (!c) return;
      std::lock_guard lk(mu_);
      // The shutdown handle must be taken before the connection moves into its thread. It is the
      // destructor's way to interrupt a read that is blocked there.
      conns_.push_back(c->shutdown_handle());
      threads_.emplace_back([this, conn = std::move(*c)]() mutable { serve(conn); });
    }
  }

  // Handles one connection until it ends. The parsed stream belongs to the broker and not to the
  // connection, so sends are put together in one sequence whichever connection they come on.
  void serve(proto::transport::Connection& conn) {
    if (!proto::transport::accept_hello(conn, proto::Role::Brain)) return;
    for (;;) {
      auto f = proto::codec::read_frame(conn);
      if (!f) return;
      // Held until the frame is dealt with, reply included, so two connections can't interleave
      // their changes to the line buffer and the record list.
      std::unique_lock lk(mu_);
      if (f->kind == kind::net_status) {
        (void)proto::codec::write_frame(conn, Envelope::make(kind::net_status_reply, json::to_value(status)));
      } else if (f->kind == kind::sessions) {
        (void)proto::codec::write_frame(
            conn, Envelope::make(kind::sessions_reply, json::to_value(proto::SessionsReply{sessions})));
      } else if (f->kind == kind::net_streams) {
        (void)proto::codec::write_frame(
            conn, Envelope::make(kind::net_streams_reply, json::to_value(proto::NetStreamsReply{streams})));
      } else if (f->kind == kind::net_stream_send) {
        auto req = json::from_value<proto::NetStreamSendReq>(f->payload);
        EXPECT_TRUE(req.has_value());
        // The finish closes the stream, so anything sent after it would be lost to a real
        // operator.
        EXPECT_FALSE(finished_) << "a send after the finish";
        EXPECT_EQ(req->op_id, std::nullopt);
        auto data = proto::decode_b64(req->data_b64);
        // The buffer keeps an incomplete line for the next send. A record split over two sends is
        // therefore counted with the one that completes it.
        auto recs = net::ndjson::feed_lines(line_, *data);
        parsed_.insert(parsed_.end(), recs->begin(), recs->end());
        sends_.push_back(Send{data->size(), recs->size(), req->finish});
        // At the finish the buffer has to be empty, or the last record was cut short and the
        // operator could not read it.
        if (req->finish) {
          finished_ = true;
          EXPECT_TRUE(line_.empty()) << "an unfinished line before the finish";
        }
        // Notified after the records and the finish flag are both updated under the lock, so a
        // waiter that wakes on the finish also sees the records sent with it.
        cv_.notify_all();
      }
    }
  }

  std::string name_;
  std::optional<proto::transport::Listener> listener_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::transport::ShutdownHandle> conns_;
  std::vector<std::thread> threads_;
  net::ndjson::LineBuffer line_;
  std::vector<AttachRecord> parsed_;
  std::vector<Send> sends_;
  bool finished_ = false;
};

// Runs serve_attach on a thread while the test plays everyone around it: the session's broker and
// the operator through w_, and the broker the pump connects to by name through broker_.
class Pump : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStream = 5;
  static constexpr std::uint64_t kSession = 7;

  // The defaults describe an attach the gate admits: the session belongs to "ling", the stream's
  // remote id is the origin, and the host is bound to loopback. KIV_HOME is an empty directory, so
  // there is no access file until a test writes one.
  void SetUp() override {
    env_.set("KIV_HOME", home_.path().string());
    previous_ = install_rest_step(rest_);
    // A host bound to loopback only, as the scenarios bind theirs; the peer is unproved (no
    // seed source).
    broker_.status = proto::NetStatusReply{true, std::string(64, '1'), nullptr, 1, true};
    broker_.sessions = {proto::SessionInfo{kSession, "ling", 0, std::nullopt}};
    broker_.streams = {proto::NetStreamInfo{kStream, 1, kOrigin, 0, false, false, false}};
  }
  // The pump is joined before the previous rest step is put back, because it may report an
  // activity right up to its end.
  void TearDown() override {
    if (pump_.joinable()) pump_.join();
    install_rest_step(previous_);
  }

  void start() {
    // The outcome comes back through a future because a wait on a future can have a limit, while
    // joining a thread cannot.
    auto done = std::make_shared<std::promise<IoResult<AttachOutcome>>>();
    result_ = done->get_future();
    pump_ = std::thread([this, done] {
      done->set_value(serve_attach(w_.brain, broker_.name(), kStream, "ling", kOrigin, 0, line_bound_));
    });
    // Takes the pump's subscription to the stream off the connection, so the frames a test expects
    // begin with what the pump does about the records.
    Envelope f = w_.expect_frame();
    EXPECT_EQ(f.kind, kind::net_stream_subscribe);
  }
  // Can be called once per test, since get() empties the future.
  IoResult<AttachOutcome> result() {
    if (result_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the pump did not end";
      std::abort();  // it still uses this fixture's Brain
    }
    return result_.get();
  }

  // Stream data as the broker delivers it; numbered from 0.
  void stream(std::string_view bytes) { w_.send(proto::msg::net_stream_data_event(kStream, stream_seq_++, bytes_of(bytes))); }
  static std::string line(AttachRecord r) { return net::ndjson::encode_record(r); }
  // Asks for the session from sequence 0, which is why the pump's first subscription starts at 0
  // as well.
  static std::string request(proto::AttachIntent intent) {
    return line(AttachRecord{AttachRecord::Request{kSession, 0, intent}});
  }
  static std::string input(std::string_view bytes, std::uint64_t op) {
    return line(AttachRecord{AttachRecord::Input{proto::encode_b64(bytes), op}});
  }
  void granted(proto::SubscribeOutcome o) { w_.send(proto::msg::subscribed_reply(kSession, o)); }

  Envelope expect(std::string_view k) {
    Envelope f = w_.expect_frame();
    EXPECT_EQ(f.kind, k);
    return f;
  }
  // Reads the next frame as an input and checks its operation id, its bytes and whether the pump
  // asked for an acknowledgement. Frames are compared in arrival order, so successive calls also
  // check the order of the inputs.
  void expect_input(std::uint64_t op, std::string_view bytes, bool ack) {
    auto req = json::from_value<proto::InputReq>(expect(kind::input).payload);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->op_id, op);
    EXPECT_EQ(req->ack, ack);
    EXPECT_EQ(text_of(*proto::decode_b64(req->data_b64)), bytes);
  }
  proto::SubscribeReq expect_subscribe() {
    auto req = json::from_value<proto::SubscribeReq>(expect(kind::subscribe).payload);
    EXPECT_TRUE(req.has_value());
    // Every subscription of the pump, a re-fetch included, must name the operator it acts for.
    EXPECT_EQ(req->by, kOrigin);
    return req ? *req : proto::SubscribeReq{};
  }
  // Nothing more was sent to the subscriber connection (checked once the pump has ended).
  bool subscriber_quiet() {
    // A zero timeout only looks at what is already there. A test has to read the frames it expects
    // beforehand, or one of those would count as noise.
    pollfd p{w_.peer.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // Gives the reports in order without their perch, after checking that each one names the
  // attached endpoint.
  std::vector<std::uint8_t> activity() const {
    std::vector<std::uint8_t> out;
    for (auto& [perch, a] : rest_->calls()) {
      EXPECT_EQ(perch, "ling");
      out.push_back(a);
    }
    return out;
  }

  store::testing::TempDir home_;
  store::testing::ScopedEnv env_;
  std::shared_ptr<RecordingRestStep> rest_ = std::make_shared<RecordingRestStep>();
  std::shared_ptr<RestStep> previous_;
  ScriptedBroker broker_;
  Wired w_ = wired_direct();
  // The number of the next stream event. The end-of-stream event takes it too, so it follows
  // directly on the last data.
  std::uint64_t stream_seq_ = 0;
  // The pump's thread reads this when it calls serve_attach, so a test that wants a shorter bound
  // must set it before start().
  std::chrono::milliseconds line_bound_ = net::ndjson::kLongLineBound;
  std::thread pump_;
  std::future<IoResult<AttachOutcome>> result_;
};

TEST_F(Pump, ControlAttachHoldsEarlyInputForTheGrantAndEndsWithTheExit) {
  start();
  // One request and two inputs, cut in the middle of a line.
  const std::string early = request(proto::AttachIntent::Control) + input("ONE\r", 1) + input("TWO\r", 2);
  // The cut after 30 bytes leaves a partial record, so the pump has to keep it until the rest
  // arrives.
  stream(early.substr(0, 30));
  stream(early.substr(30));
  auto sub = expect_subscribe();
  EXPECT_EQ(sub.session_id, kSession);
  EXPECT_EQ(sub.intent, proto::AttachIntent::Control);

  // The subscription went out with two inputs already delivered. They may go to the session only
  // now, because before the grant the operator isn't known to be its controller.
  granted(proto::SubscribeOutcome::controller());
  // The inputs held for the grant go out in their order and ask for an acknowledgement. THREE,
  // sent after the grant, goes without one.
  expect_input(1, "ONE\r", true);
  expect_input(2, "TWO\r", true);
  stream(input("THREE\r", 3) + line(AttachRecord{AttachRecord::Resize{30, 100}}));
  expect_input(3, "THREE\r", false);
  auto rz = json::from_value<proto::ResizeReq>(expect(kind::resize).payload);
  EXPECT_EQ(rz->rows, 30);
  EXPECT_EQ(rz->cols, 100);

  w_.output(kSession, 0, "ONE\r\n");
  w_.output(kSession, 1, "TWO\r\n");
  w_.send(proto::msg::size_event(kSession, 30, 100));
  // The exit ends the run: its record is the last one, and the outcome repeats its code 3.
  w_.send(proto::msg::exit_event(kSession, 3));
  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::exited(3));
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  const std::vector<AttachRecord> want{
      {AttachRecord::Output{0, proto::encode_b64("ONE\r\n")}},
      {AttachRecord::Output{1, proto::encode_b64("TWO\r\n")}},
      {AttachRecord::Size{30, 100}},
      {AttachRecord::Exit{3}},
  };
  EXPECT_EQ(*recs, want);
  EXPECT_EQ(activity(), (std::vector<std::uint8_t>{kActivityAttachStarted, kActivityAttachEnded}));
}

TEST_F(Pump, ViewerIgnoresInputAndResizeAndComesBackLiveAfterEviction) {
  start();
  // The input and the resize follow the request at once, so the pump meets them while it still
  // waits for the grant. For a viewer they must be dropped, not held and sent later.
  stream(request(proto::AttachIntent::Viewer) + input("NO\r", 1) + line(AttachRecord{AttachRecord::Resize{1, 1}}));
  auto sub = expect_subscribe();
  EXPECT_EQ(sub.intent, proto::AttachIntent::Viewer);
  granted(proto::SubscribeOutcome::viewer());
  w_.send(proto::msg::size_event(kSession, 24, 80));
  w_.output(kSession, 0, "a");
  // Done twice, because coming back after one eviction must not use up the right to come back
  // after the next. Each return starts at the live edge and not at the frame after the last one
  // seen.
  for (int i = 0; i < 2; ++i) {
    w_.send(proto::msg::viewer_evicted_event(kSession));
    auto live = expect_subscribe();
    EXPECT_EQ(live.intent, proto::AttachIntent::Viewer);
    EXPECT_EQ(live.from_seq, kLiveEdgeSeq);
    granted(proto::SubscribeOutcome::viewer());
  }
  // The step from 0 to 40 would be a gap for a controller. For a viewer it is passed on as it is,
  // with no subscription to fill it.
  w_.output(kSession, 40, "b");  // the live edge: a jump the attaching side sees
  stream(input("NO AGAIN\r", 2));
  w_.send(proto::msg::net_stream_eof_event(kStream, stream_seq_));

  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::detached());
  // This is the next frame after the last subscription, so neither the inputs nor the resize
  // reached the broker in between.
  auto un = json::from_value<proto::UnsubscribeReq>(expect(kind::unsubscribe).payload);
  EXPECT_EQ(un->session_id, kSession);
  EXPECT_TRUE(subscriber_quiet()) << "input or resize of a viewer went to the broker";
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  const std::vector<AttachRecord> want{
      {AttachRecord::Size{24, 80}},
      {AttachRecord::Output{0, proto::encode_b64("a")}},
      {AttachRecord::Output{40, proto::encode_b64("b")}},
  };
  EXPECT_EQ(*recs, want);
  // Watching is not control, so a viewer leaves no activity report.
  EXPECT_TRUE(activity().empty());
}

// Records whose events have all arrived leave together in one stream send, the finish with them;
// a record whose event comes alone goes at once, not held back for company; a burst of more
// than one send carries is cut into sends of at most the bound, in order.
TEST_F(Pump, RecordsReadyTogetherShareAStreamSend) {
  start();
  stream(request(proto::AttachIntent::Control));
  expect_subscribe();
  granted(proto::SubscribeOutcome::controller());
  std::vector<AttachRecord> want;
  // The letter depends on the sequence number, so swapped or mixed chunks show up in the
  // comparison.
  auto chunk = [](std::uint64_t seq, std::size_t n) { return std::string(n, static_cast<char>('a' + seq % 26)); };
  auto add = [&](std::vector<Envelope>& burst, std::uint64_t seq, std::size_t n) {
    burst.push_back(proto::msg::output_event(kSession, seq, bytes_of(chunk(seq, n))));
    want.push_back({AttachRecord::Output{seq, proto::encode_b64(chunk(seq, n))}});
  };

  w_.output(kSession, 0, "alone");
  want.push_back({AttachRecord::Output{0, proto::encode_b64("alone")}});
  EXPECT_EQ(broker_.records(1), want) << "a lone output waited for more";

  // Larger than one send: cut, whatever the reads.
  std::vector<Envelope> big;
  // Twelve chunks of 6000 bytes become 8000 base64 characters each, about 96,000 in all, which the
  // bound on a send must split.
  for (std::uint64_t seq = 1; seq <= 12; ++seq) add(big, seq, 6000);
  ASSERT_TRUE(proto::codec::write_frames(w_.peer, big).has_value());
  // Waits for the lone record and the twelve, so that no send of this burst is still to come when
  // the sends are counted below.
  EXPECT_EQ(broker_.records(13).size(), 13u);

  // Small and written at once: one send, finish included.
  std::vector<Envelope> small;
  for (std::uint64_t seq = 13; seq <= 17; ++seq) add(small, seq, 100);
  small.push_back(proto::msg::size_event(kSession, 30, 100));
  small.push_back(proto::msg::exit_event(kSession, 0));
  want.push_back({AttachRecord::Size{30, 100}});
  want.push_back({AttachRecord::Exit{0}});
  const std::size_t sends_before = broker_.sends().size();
  ASSERT_TRUE(proto::codec::write_frames(w_.peer, small).has_value());

  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::exited(0));
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  EXPECT_EQ(*recs, want);
  const auto sends = broker_.sends();
  // The last burst may add exactly one send. It holds five outputs, the size and the exit, seven
  // records, and carries the finish too.
  ASSERT_EQ(sends.size(), sends_before + 1);
  EXPECT_EQ(sends.back().records, 7u);
  EXPECT_TRUE(sends.back().finish);
  std::size_t big_sends = 0;
  // Send 0 carried the lone output, so the count of the big burst starts at 1.
  for (std::size_t i = 1; i < sends_before; ++i) {
    EXPECT_LE(sends[i].bytes, kMaxAttachBatch);
    ++big_sends;
  }
  EXPECT_GE(big_sends, 3u) << "12 records of 8 KB in fewer sends than the bound allows";
}

TEST_F(Pump, DetachOfAControllerUnsubscribesAndReportsTheEnd) {
  start();
  stream(request(proto::AttachIntent::Take));
  // Taking control is another way to become controller: its grant differs, but the activity
  // reports are the same as for a plain control attach.
  EXPECT_EQ(expect_subscribe().intent, proto::AttachIntent::Take);
  granted(proto::SubscribeOutcome::took_control());
  w_.send(proto::msg::net_stream_eof_event(kStream, stream_seq_));
  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::detached());
  // The operator left while the session lives on, so the pump must withdraw its subscription. The
  // stream then gets its finish and no record.
  expect(kind::unsubscribe);
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  EXPECT_TRUE(recs->empty());
  EXPECT_EQ(activity(), (std::vector<std::uint8_t>{kActivityAttachStarted, kActivityAttachEnded}));
}

// A taker reports its own grant, so a take leaves no report; the stall rule's drop leaves nobody
// in control, and the perch rests.
class PumpDisplaced : public Pump, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(PumpDisplaced, EndsWithTheDisplacedRecordAndReportsTheEndOnlyForAStall) {
  const auto [by, rests] = GetParam();
  start();
  stream(request(proto::AttachIntent::Control));
  expect_subscribe();
  granted(proto::SubscribeOutcome::controller());
  // The name given here must come out unchanged in the displaced record, which is how the operator
  // learns who or what ended the control.
  w_.send(proto::msg::displaced_event(kSession, by));
  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::displaced());
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  EXPECT_EQ(*recs, (std::vector<AttachRecord>{{AttachRecord::Displaced{by}}}));
  // For "newcomer" the list stays at the start alone; for the stall it is the start followed by
  // the end.
  std::vector<std::uint8_t> want{kActivityAttachStarted};
  if (rests) want.push_back(kActivityAttachEnded);
  EXPECT_EQ(activity(), want);
}

INSTANTIATE_TEST_SUITE_P(By, PumpDisplaced,
                         ::testing::Values(std::pair{"newcomer", false},
                                           std::pair{proto::kControllerStalled.data(), true}));

TEST_F(Pump, ControllerGapIsRefetchedOnceThenTruncatedWhenTheRingLostIt) {
  start();
  stream(request(proto::AttachIntent::Control));
  expect_subscribe();
  granted(proto::SubscribeOutcome::controller());
  w_.output(kSession, 0, "0");
  // The cursor is 1 after frame 0, so frame 2 starts a re-fetch from 1. Frames 2 and 3 come again
  // in the replay, and the operator must still get each of them once.
  w_.output(kSession, 2, "2");  // 1 was dropped at the broker
  EXPECT_EQ(expect_subscribe().from_seq, 1u);
  w_.output(kSession, 3, "3");  // already on its way
  granted(proto::SubscribeOutcome::controller());
  for (std::uint64_t s = 1; s <= 3; ++s) w_.output(kSession, s, std::to_string(s));
  auto recs = broker_.records(4);
  ASSERT_EQ(recs.size(), 4u);
  for (std::uint64_t s = 0; s < 4; ++s) EXPECT_EQ(recs[s].get<AttachRecord::Output>()->seq, s);
  // The re-fetch's own reply is not a second grant.
  EXPECT_EQ(activity(), (std::vector<std::uint8_t>{kActivityAttachStarted}));

  w_.output(kSession, 9, "9");  // 4 lost
  // With 0 to 3 delivered the cursor is 4, so this is a new gap with a re-fetch of its own. The
  // replay then begins at 6, so frame 4 is gone.
  EXPECT_EQ(expect_subscribe().from_seq, 4u);
  granted(proto::SubscribeOutcome::controller());
  w_.output(kSession, 6, "6");  // the ring starts at 6 now
  auto result = this->result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(controller_irrecoverably_behind(result.error()), ControllerIrrecoverablyBehind{4});
  auto all = broker_.finished_records();
  ASSERT_TRUE(all.has_value());
  // Frames 0 to 3 and the marker make five. Neither 9 nor 6 is passed on, since output after a
  // hole would garble the terminal.
  ASSERT_EQ(all->size(), 5u);
  // The marker takes the sequence number of the first lost frame, so the operator's numbering goes
  // on without a jump.
  EXPECT_EQ(all->back(), (AttachRecord{AttachRecord::Output{4, proto::encode_b64(kTruncationMarker)}}));
  EXPECT_EQ(activity(), (std::vector<std::uint8_t>{kActivityAttachStarted, kActivityAttachEnded}));
}

// A request from 0 on a ring that has rolled starts at its oldest frame; a later gap the ring
// lost still ends with the marker.
TEST_F(Pump, RequestFromZeroStartsAtTheOldestRetainedFrame) {
  start();
  stream(request(proto::AttachIntent::Control));
  EXPECT_EQ(expect_subscribe().from_seq, 0u);
  granted(proto::SubscribeOutcome::controller());
  // Before any frame is delivered, a start at 44 is accepted for a request from 0. There is no
  // earlier output that it could break off from.
  w_.output(kSession, 44, "44");  // the ring's oldest
  w_.output(kSession, 45, "45");
  auto recs = broker_.records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].get<AttachRecord::Output>()->seq, 44u);
  EXPECT_EQ(recs[1].get<AttachRecord::Output>()->seq, 45u);

  w_.output(kSession, 47, "47");  // 46 dropped
  // After 45 the same kind of jump is a gap, and the replay that starts at 48 instead of 46 ends
  // the attach.
  EXPECT_EQ(expect_subscribe().from_seq, 46u);
  granted(proto::SubscribeOutcome::controller());
  w_.output(kSession, 48, "48");  // the ring lost 46 meanwhile
  auto result = this->result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(controller_irrecoverably_behind(result.error()), ControllerIrrecoverablyBehind{46});
  auto all = broker_.finished_records();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->back(), (AttachRecord{AttachRecord::Output{46, proto::encode_b64(kTruncationMarker)}}));
}

void grant_access(const std::filesystem::path& home, const std::string& node) {
  std::filesystem::create_directories(home / "identity" / "trust");
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before the pump can look at it.
  std::ofstream(home / "identity" / "trust" / "access.json")
      << R"({"entries":[{"endpoint":"ling","nodes":[")" << node << R"("]}]})";
}

// Each case changes what the broker lists (net-status, sessions, net-streams) or access.json;
// the pump reads the facts from those replies.
struct AttachGateCase {
  const char* name;
  // Applied before the pump starts, on top of the fixture's defaults.
  std::function<void(ScriptedBroker&, const std::filesystem::path& home)> arrange;
  bool refused;
};

void bound_beyond_loopback(ScriptedBroker& b) { b.status.loopback_only = false; }

// The fixture's defaults are admitted, as the case with the empty arrangement shows, so each other
// case tells what its change does. An entry that lists other nodes refuses even on a loopback-only
// host, and a host bound wider needs a proved peer, a listing or the node's own id.
const AttachGateCase kGateCases[] = {
    {"session of another endpoint",
     [](ScriptedBroker& b, const auto&) { b.sessions = {proto::SessionInfo{7, "other-ep", 0, std::nullopt}}; },
     true},
    {"access entry listing other nodes", [](ScriptedBroker&, const auto& home) { grant_access(home, std::string(64, 'c')); },
     true},
    {"origin is not the stream's proven remote",
     [](ScriptedBroker& b, const auto&) { b.streams[0].remote_id_hex = std::string(64, 'd'); }, true},
    {"loopback-only host, unproved peer, no entry", [](ScriptedBroker&, const auto&) {}, false},
    {"host bound beyond loopback, unproved peer, no entry", [](ScriptedBroker& b, const auto&) { bound_beyond_loopback(b); }, true},
    {"a listing that states neither fact",
     [](ScriptedBroker& b, const auto&) {
       // Facts that are not stated must not count in the peer's favour, so with both absent the
       // answer is a refusal.
       b.status.loopback_only.reset();
       b.streams[0].peer_proved.reset();
     },
     true},
    {"host bound beyond loopback, proved peer",
     [](ScriptedBroker& b, const auto&) {
       bound_beyond_loopback(b);
       b.streams[0].peer_proved = true;
     },
     false},
    {"host bound beyond loopback, unproved peer listed for the endpoint",
     [](ScriptedBroker& b, const auto& home) {
       bound_beyond_loopback(b);
       grant_access(home, kOrigin);
     },
     false},
    {"host bound beyond loopback, the origin is this node's own id",
     [](ScriptedBroker& b, const auto&) {
       bound_beyond_loopback(b);
       b.status.node_id_hex = kOrigin;
     },
     false},
};

class PumpGate : public Pump, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PumpGate, RefusalSubscribesNothingAndAdmissionSubscribes) {
  const AttachGateCase& c = kGateCases[GetParam()];
  SCOPED_TRACE(c.name);
  c.arrange(broker_, home_.path());
  start();
  stream(request(proto::AttachIntent::Control) + input("X\r", 1));
  if (!c.refused) {
    EXPECT_EQ(expect_subscribe().session_id, kSession);
    // An admitted attach is ended by the operator before any grant, so it yields detached and
    // still has to unsubscribe.
    w_.send(proto::msg::net_stream_eof_event(kStream, stream_seq_));
  }
  auto result = this->result();
  // Joined before the quiet check, since a pump that still runs could write after the look at the
  // connection.
  pump_.join();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // A refusal is a regular outcome and not an error. The operator sees the stream finish with no
  // record to explain it.
  EXPECT_EQ(*result, c.refused ? AttachOutcome::refused() : AttachOutcome::detached());
  if (!c.refused) expect(kind::unsubscribe);
  EXPECT_TRUE(subscriber_quiet());
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  EXPECT_TRUE(recs->empty());
  EXPECT_TRUE(activity().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PumpGate, ::testing::Range<std::size_t>(0, std::size(kGateCases)));

TEST_F(Pump, BusyControlledIsRefused) {
  start();
  stream(request(proto::AttachIntent::Control));
  expect_subscribe();
  // Someone else keeps control, so the run ends refused, and no start is reported because control
  // was never granted.
  granted(proto::SubscribeOutcome::busy_controlled("holder"));
  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::refused());
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  EXPECT_TRUE(recs->empty());
  EXPECT_TRUE(activity().empty());
}

TEST_F(Pump, InputHeldBeforeTheGrantIsBounded) {
  std::vector<std::string> diags;
  diag::ScopedCapture capture([&](std::string_view l) { diags.emplace_back(l); });
  start();
  stream(request(proto::AttachIntent::Control));
  expect_subscribe();
  const std::string chunk(48 * 1024, 'k');
  std::string lines;
  // The loop runs until the inputs together pass the limit. Were it 100,000 bytes, i would take 0,
  // 1 and 2, as 2 times 49,152 is 98,304, and the three chunks would make 147,456 bytes.
  for (std::size_t i = 0; i * chunk.size() <= kMaxPendingInputBytes; ++i) lines += input(chunk, i);
  // One input is 65,536 base64 characters, so a delivery of 60,000 bytes doesn't hold a whole
  // record and the lines must be pieced together.
  for (std::size_t at = 0; at < lines.size(); at += 60000) stream(lines.substr(at, 60000));
  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::refused());
  expect(kind::unsubscribe);  // the subscription already sent is withdrawn
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value());
  EXPECT_TRUE(recs->empty());
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_TRUE(diags[0].starts_with("ATTACH: ")) << diags[0];
}

// A peer that stops half way through a long line is refused once the line's bound has passed,
// counted from when its room was granted, and the room goes to the next line waiting for it.
TEST_F(Pump, LongLineStalledPastItsBoundIsRefusedAndGivesItsRoomBack) {
  constexpr std::size_t kRoom = 2 * json::kUngatedText;  // what the stalled line takes
  std::vector<json::HeldRoom> full;
  // Uses up the whole budget. If it were four times the largest holding, the loop would take three
  // of them, and the fourth would be split into all but kRoom here and kRoom in `last`.
  for (std::size_t i = 1; i < json::kHeldTextBudget / json::kMaxHeldText; ++i) full.emplace_back(json::kMaxHeldText);
  full.emplace_back(json::kMaxHeldText - kRoom);
  // Held apart so that its release frees room for one waiting line and no more.
  json::HeldRoom last(kRoom);
  ASSERT_EQ(json::held_room_in_use(), json::kHeldTextBudget);
  auto waiting_becomes = [](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (json::held_room_waiting() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Read once more after the loop, so a change that comes right at the deadline still counts.
    return json::held_room_waiting() == n;
  };

  std::vector<std::string> diags;
  diag::ScopedCapture capture([&](std::string_view l) { diags.emplace_back(l); });
  line_bound_ = std::chrono::milliseconds(100);
  start();
  stream(request(proto::AttachIntent::Control));
  expect_subscribe();
  // The base64 form is a third longer than the raw bytes, so half of the line is about 1.33 times
  // the ungated size. That is enough to need room, yet within the two times that kRoom provides.
  const std::string paste = input(std::string(2 * json::kUngatedText, 'p'), 1);
  stream(paste.substr(0, paste.size() / 2));
  // Waiting for one line before the other is fed fixes their turns. Without it the second could be
  // served ahead of the stalled one.
  ASSERT_TRUE(waiting_becomes(1));
  net::ndjson::LineBuffer other("another peer");
  std::thread next([&] {
    // One byte over the ungated size also needs room, so this call blocks until some is free. That
    // is why it has a thread of its own.
    EXPECT_TRUE(net::ndjson::feed_lines(other, bytes_of(std::string(json::kUngatedText + 1, ' '))).has_value());
  });
  ASSERT_TRUE(waiting_becomes(2));

  last.release();  // the stalled line's turn first, then the other's
  auto result = this->result();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, AttachOutcome::refused());
  expect(kind::unsubscribe);
  // This join returns only if the refused line gave its room back, as nothing else was released.
  next.join();
  EXPECT_EQ(other.room(), kRoom);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_NE(diags[0].find("an unfinished record line over its bound"), std::string::npos) << diags[0];
  // The holdings go back one after another, and the zero that follows shows that the stalled line
  // kept nothing.
  other.clear();
  full.clear();
  EXPECT_EQ(json::held_room_in_use(), 0u);
}

// Every failure of a run ends the operator's side of the stream (the finish, no record) and
// withdraws the session's subscription: an open stream that carries nothing would look like a
// live attach for ever.
struct FailureCase {
  const char* name;
  bool granted;  // the broker granted control before the failure
  // The actions stand outside the fixture, so they are handed the connection and a function that
  // delivers stream data.
  std::function<void(testing::Wired&, const std::function<void(std::string_view)>& stream)> fail;
  IoErrorKind kind;
  const char* text;  // empty: any
};

const FailureCase kFailureCases[] = {
    {"no such session", false,
     [](testing::Wired& w, const auto&) { w.send(proto::msg::error_event("no such session 99")); }, IoErrorKind::Other,
     "no such session 99"},
    {"an error event after the grant", true,
     [](testing::Wired& w, const auto&) {
       w.send(proto::msg::error_event("resize is controller-exclusive: only the interactive controller may resize"));
     },
     IoErrorKind::Other, "resize is controller-exclusive: only the interactive controller may resize"},
    {"input that is not base64", false,
     [](testing::Wired&, const auto& stream) {
       // Sent before the grant: data that can't be decoded fails the run even while inputs are
       // still being held.
       stream(net::ndjson::encode_record(AttachRecord{AttachRecord::Input{"no base64!", 1}}));
     },
     IoErrorKind::InvalidData, ""},
    {"the subscriber connection ends", true, [](testing::Wired& w, const auto&) { w.peer.shutdown(); },
     IoErrorKind::UnexpectedEof, ""},
};

class PumpFailure : public Pump, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PumpFailure, EndsTheStreamAndWithdrawsTheSubscription) {
  const FailureCase& c = kFailureCases[GetParam()];
  SCOPED_TRACE(c.name);
  start();
  stream(request(proto::AttachIntent::Control));
  EXPECT_EQ(expect_subscribe().session_id, kSession);
  if (c.granted) granted(proto::SubscribeOutcome::controller());
  c.fail(w_, [&](std::string_view bytes) { stream(bytes); });
  auto result = this->result();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, c.kind) << result.error().text();
  if (*c.text) {
    EXPECT_EQ(result.error().text(), c.text);
  }
  auto recs = broker_.finished_records();
  ASSERT_TRUE(recs.has_value()) << "the stream was left open";
  EXPECT_TRUE(recs->empty());
  // When the connection itself was cut there is nowhere left to read an unsubscribe from, so it is
  // checked in the other cases only.
  if (c.kind != IoErrorKind::UnexpectedEof) {
    auto un = json::from_value<proto::UnsubscribeReq>(expect(kind::unsubscribe).payload);
    EXPECT_EQ(un->session_id, kSession);
  }
  // The end is reported when a start was, so a failure before the grant leaves no report at all.
  const std::vector<std::uint8_t> held{kActivityAttachStarted, kActivityAttachEnded};
  EXPECT_EQ(activity(), c.granted ? held : std::vector<std::uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PumpFailure, ::testing::Range<std::size_t>(0, std::size(kFailureCases)));

// ---- the gate against a real broker and network host ------------------------------------------

struct OneSubnet final : net::SeedSource {
  std::vector<net::SubnetSeed> current_seeds() override {
    // Every host built with this source gets the same seed, which puts both nodes in one subnet.
    return {net::SubnetSeed{"home", std::vector<std::uint8_t>(20, 's'), 1, std::nullopt}};
  }
};

// A host any machine may reach, as a daemon's is; with the seed source its peers are proved.
std::shared_ptr<net::NetHost> open_host(bool seeds) {
  auto h = net::NetHost::start(net::NetHostConfig{.relay_mode = net::RelaySetting::Disabled,
                                                  .node_key = store::NodeKey::generate(),
                                                  .seed_source = seeds ? std::make_shared<OneSubnet>() : nullptr,
                                                  .bind_mode = net::BindMode::AnyPort,
                                                  .port = 0,
                                                  .discovery_off = true,
                                                  // The system clock would ask a public time server.
                                                  .ceremony_clock =
                                                      std::make_shared<net::pairing::ManualCeremonyClock>(1)});
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().text());
  // Gives null when the host didn't start; TwoNodes then leaves `served` empty, which its users
  // check.
  return h ? *h : nullptr;
}

// Two nodes on loopback: the target's broker with its open host, and the operator's host dialed
// to it, with `home` as KIV_HOME.
struct TwoNodes {
  explicit TwoNodes(bool seeds) : target(open_host(seeds)), op(open_host(seeds)) {
    env.set("KIV_HOME", home.path().string());
    if (!target || !op) return;
    auto b = Broker::bind(name, home.path() / "effects.log", target);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    if (b) served.emplace(*b);
  }

  // Dials the target, opens a stream and writes `records`; the stream as the target's broker
  // lists it, once it does.
  std::optional<proto::NetStreamInfo> open_attach(Brain& brain, const std::string& records) {
    auto addr = net::EndpointAddr::from_json(target->addr_value());
    EXPECT_TRUE(addr.has_value());
    if (!addr) return std::nullopt;
    // The open host advertises every interface; the test talks to its loopback entries only.
    std::erase_if(addr->addrs, [](const net::SocketAddr& a) {
      // Compares each entry with the loopback address at the entry's own port, so the ports
      // needn't be known.
      return a != net::SocketAddr::v4_loopback(a.port()) && a != net::SocketAddr::v6_loopback(a.port());
    });
    EXPECT_FALSE(addr->addrs.empty());
    auto dialed = op->dial(*addr);
    EXPECT_TRUE(dialed.has_value()) << dialed.error().text();
    if (!dialed) return std::nullopt;
    auto sid = op->open_stream(dialed->conn_id);
    EXPECT_TRUE(sid.has_value()) << sid.error().text();
    if (!sid) return std::nullopt;
    // Kept so that a test can go on writing to the stream or finish it later.
    op_stream = *sid;
    EXPECT_TRUE(op->send_stream(*sid, net::quic::Bytes(records.begin(), records.end()), false).has_value());
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The stream reaches the target in its own time, so the broker is asked again until it lists
    // one.
    while (std::chrono::steady_clock::now() < deadline) {
      auto listed = brain.net_streams();
      EXPECT_TRUE(listed.has_value()) << listed.error().text();
      if (!listed) return std::nullopt;
      for (auto& s : *listed) {
        // The first stream that this node didn't open itself is the operator's, as nobody else
        // dials the target.
        if (!s.initiated_locally) return s;
      }
    }
    ADD_FAILURE() << "the operator's stream never reached the broker";
    return std::nullopt;
  }

  store::testing::TempDir home;
  store::testing::ScopedEnv env;
  std::shared_ptr<net::NetHost> target;
  std::shared_ptr<net::NetHost> op;
  const std::string name = platform::testing::test_socket_name("kiv-attach-live");
  // Declared after the hosts and so destroyed before them: the broker stops while the host it
  // works with still exists.
  std::optional<ServedBroker> served;
  std::uint64_t op_stream = 0;
};

std::string request_line(std::uint64_t session) {
  return net::ndjson::encode_record(AttachRecord{AttachRecord::Request{session, 0, proto::AttachIntent::Control}});
}

struct LiveGateCase {
  const char* name;
  bool seeds;  // both hosts prove their peers
  bool grant;  // access.json lists the operator for the endpoint
  bool refused;
};

// An operator's host dials a broker's open host and asks for a session; the pump there decides
// from what that broker lists. Admitted, it subscribes and the broker answers that session 7
// does not exist.
TEST(AttachGateLive, UnprovedPeerOfAnOpenHostNeedsAGrant) {
  const LiveGateCase cases[] = {
      {"unproved peer, no entry", false, false, true},
      {"unproved peer listed for the endpoint", false, true, false},
      {"proved peer, no entry", true, false, false},
  };
  for (const LiveGateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TwoNodes n(c.seeds);
    ASSERT_TRUE(n.served.has_value());
    // Written before the pump runs, because the gate consults the file when the request comes in.
    if (c.grant) grant_access(n.home.path(), n.op->node_id_hex());

    auto brain = Brain::connect(n.name, now_unix_ms());
    ASSERT_TRUE(brain.has_value()) << brain.error().text();
    // Nobody spawned session 7, which makes admission visible: a refused request gives an outcome,
    // while an admitted one comes back with the broker's error about the session.
    auto incoming = n.open_attach(*brain, request_line(7));
    ASSERT_TRUE(incoming.has_value());
    EXPECT_EQ(incoming->remote_id_hex, n.op->node_id_hex());
    EXPECT_EQ(incoming->peer_proved, c.seeds);

    // Called on the test's own thread, since both results end the run without the operator doing
    // anything more.
    auto r = serve_attach(*brain, n.name, incoming->stream_id, "ling", incoming->remote_id_hex, 0);
    if (c.refused) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, AttachOutcome::refused());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "no such session 7");
    }
  }
}

// Records the activity reports and lets a test wait for one.
class WaitableRestStep final : public RestStep {
 public:
  void run(std::string_view, std::uint8_t activity) override {
    std::lock_guard lk(mu_);
    seen_.push_back(activity);
    cv_.notify_all();
  }
  bool wait_for(std::uint8_t activity) {
    std::unique_lock lk(mu_);
    // Searches everything reported so far, so a report that came before the call is found and not
    // waited for.
    return cv_.wait_for(lk, kWait, [&] { return std::ranges::find(seen_, activity) != seen_.end(); });
  }
  std::vector<std::uint8_t> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> seen_;
};

struct InstalledRestStep {
  std::shared_ptr<RestStep> previous;
  // Puts the earlier step back however the test leaves its scope, a failed assertion included.
  ~InstalledRestStep() { install_rest_step(previous); }
};

// Input held for the grant meets a session whose one-chunk queue its child never empties: what
// the queue refuses is that input's loss, and the attach goes on until the operator detaches.
TEST(AttachLive, FullInputQueueAtTheGrantLosesTheInputNotTheAttach) {
  TwoNodes n(true);
  ASSERT_TRUE(n.served.has_value());
  // Set before the spawn below, so that session gets the short queue.
  n.env.set("KIV_INPUT_QUEUE_DEPTH", "1");
  auto rest = std::make_shared<WaitableRestStep>();
  const InstalledRestStep installed{install_rest_step(rest)};

  auto brain = Brain::connect(n.name, now_unix_ms());
  ASSERT_TRUE(brain.has_value()) << brain.error().text();
  const proto::SpawnReq child{"sh", {"-c", "sleep 60"}, 24, 80, "ling", {}, {}, {}};
  auto session = brain->spawn(child);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  // A viewer sees the resize that the operator sends after the grant.
  auto viewer = Brain::connect_with_deadline(n.name, now_unix_ms(), kWait);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().text();
  // Subscribed before the operator attaches, so the resize can't pass unseen.
  ASSERT_TRUE(viewer->view_from(*session, 0, "check").has_value());

  std::string records = request_line(*session);
  // The 24 inputs of 3001 bytes come to 72,024 bytes, far more than a queue of one chunk can take
  // while the child sleeps and reads nothing.
  for (std::uint64_t op = 1; op <= 24; ++op) {
    records += net::ndjson::encode_record(AttachRecord{AttachRecord::Input{proto::encode_b64(std::string(3001, 'i')), op}});
  }
  auto incoming = n.open_attach(*brain, records);
  ASSERT_TRUE(incoming.has_value());
  auto done = std::async(std::launch::async, [&] {
    return serve_attach(*brain, n.name, incoming->stream_id, "ling", incoming->remote_id_hex, 0);
  });
  // However the test ends, the operator detaches, so the pump ends before the nodes go.
  const struct Detach {
    TwoNodes& n;
    // Being declared after `done`, this goes first when the scope ends: the finish is sent, and
    // then the destructor of the async future waits for a pump that can now end.
    ~Detach() { (void)n.op->send_stream(n.op_stream, {}, true); }
  } detach{n};

  // The grant's report comes before the held inputs go out, so the resize is read after them and
  // reaches the broker after every answer to them.
  ASSERT_TRUE(rest->wait_for(kActivityAttachStarted));
  const std::string resize = net::ndjson::encode_record(AttachRecord{AttachRecord::Resize{30, 100}});
  ASSERT_TRUE(n.op->send_stream(n.op_stream, net::quic::Bytes(resize.begin(), resize.end()), false).has_value());
  const auto deadline = BrainClock::now() + kWait;
  for (bool resized = false; !resized;) {
    auto ev = viewer->next_event_within(deadline);
    ASSERT_TRUE(ev.has_value()) << "the operator's resize never reached the session: " << ev.error().text();
    // The session started with 24 rows, so events with that size are passed over until the
    // operator's 30 arrives. Its arrival shows that the attach outlived the refused inputs.
    if (auto* z = ev->get<BrainEvent::Size>()) resized = z->rows == 30;
  }
  // An empty send with the finish set is how the operator detaches.
  ASSERT_TRUE(n.op->send_stream(n.op_stream, {}, true).has_value());
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "the pump did not end";
  auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, AttachOutcome::detached());
  // One start and one end: the lost inputs neither stopped the attach early nor added a report.
  EXPECT_EQ(rest->seen(), (std::vector<std::uint8_t>{kActivityAttachStarted, kActivityAttachEnded}));
  (void)brain->kill();
}

}  // namespace
}  // namespace kiv::broker
