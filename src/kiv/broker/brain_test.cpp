/*
 * Tests a Brain against a peer socket that the test itself drives, so every frame on the wire is
 * chosen here. Frames are usually written to the peer first; then a read or request on the Brain
 * finds them waiting, which lets one thread play both sides. Replies come back as events, while
 * requests are taken off the peer and compared with the expected envelope. The same behaviour is
 * checked in direct mode, where the caller reads the socket, and in threaded mode, where a reader
 * thread queues what arrives.
 */
#include "kiv/broker/brain.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/brain_test_util_test.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using json::Value;
using proto::Envelope;
using testing::text_of;
using testing::wired_direct;
using testing::wired_threaded;

// Goes through the record's own JSON conversion, so the same helper serves for frames to send and
// for the frames a request is expected to produce.
template <class T>
Envelope env_of(std::string_view kind, const T& rec) {
  return Envelope::make(kind, json::to_value(rec));
}

// Every kind of the table decodes to its own alternative, in table order; any other kind is
// Other with the envelope as it came.
TEST(BrainDecode, EveryKindToItsVariant) {
  // `index` is the position in the event's variant; 19 is Other, the last alternative.
  struct Case {
    Envelope env;
    std::size_t index;
  };
  const Case cases[] = {
      {proto::msg::output_event(1, 0, std::span<const std::uint8_t>()), 0},
      {env_of(proto::kind::spawned, proto::Spawned{3, 77}), 1},
      {proto::msg::exit_event(1, -1), 2},
      {proto::msg::subscribed_reply(1, proto::SubscribeOutcome::viewer()), 3},
      {proto::msg::size_event(1, 24, 80), 4},
      {proto::msg::displaced_event(1, "op"), 5},
      {proto::msg::viewer_evicted_event(9), 6},
      {proto::msg::applied_event(1, 5, true), 7},
      {env_of(proto::kind::net_status_reply, proto::NetStatusReply{}), 8},
      {proto::msg::net_dialed_event(1, "ab", 4, true, nullptr), 9},
      {env_of(proto::kind::net_stream_opened, proto::NetStreamOpened{2, 1, std::nullopt, true}), 10},
      {env_of(proto::kind::net_sent, proto::NetSent{2, 3, true}), 11},
      {env_of(proto::kind::net_streams_reply, proto::NetStreamsReply{{proto::NetStreamInfo{1, 2, "x", 3}}}), 12},
      {env_of(proto::kind::sessions_reply, proto::SessionsReply{{proto::SessionInfo{1, "ep", 0, std::nullopt}}}), 13},
      {env_of(proto::kind::pair_joined, proto::PairJoinReply::joined("home")), 14},
      {proto::msg::net_stream_data_event(4, 0, std::span<const std::uint8_t>()), 15},
      {proto::msg::net_stream_eof_event(4, 1), 16},
      {env_of(proto::kind::net_presence_event, proto::NetPresenceEvent{0, "connected", 1, "ab"}), 17},
      {proto::msg::error_event("boom"), 18},
      {env_of(proto::kind::brain_restarted, proto::BrainRestarted{true}), 19},
      {Envelope::make("endpoint-injected", Value{{"endpoint", "e"}, {"delivered", true}}), 19},
      {Envelope::make("Output", nullptr), 19},  // case-sensitive
  };
  // One Brain reads the whole table, so the numbered frames must also satisfy its continuity
  // checks: output, stream data and presence each start at seq 0 here. A second output row would
  // need seq 1, or it would be dropped and the events would no longer line up with the rows.
  auto w = wired_direct();
  for (const auto& c : cases) w.send(c.env);
  for (const auto& c : cases) {
    auto ev = w.brain.next_event();
    ASSERT_TRUE(ev.has_value()) << c.env.kind << ": " << ev.error().text();
    EXPECT_EQ(ev->v.index(), c.index) << c.env.kind;
    EXPECT_EQ(ev->kind(), c.env.kind);
    // The whole envelope is compared because an unknown kind has no record to decode into; a null
    // payload has to survive too.
    if (c.index == 19) {
      EXPECT_EQ(ev->get<BrainEvent::Other>()->envelope, c.env);
    }
  }
}

TEST(BrainDecode, OutputBytesDecodedAndRecordsCarried) {
  auto w = wired_direct();
  w.output(2, 0, "hello\r\n");
  // An exit without a code must stay distinguishable from one with a code, so the absent value is
  // sent and compared as such.
  w.send(proto::msg::exit_event(2, std::nullopt));
  w.send(proto::msg::error_event("no such session 9"));
  auto out = w.brain.next_event();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->is<BrainEvent::Output>());
  EXPECT_EQ(out->get<BrainEvent::Output>()->session_id, 2u);
  EXPECT_EQ(text_of(out->get<BrainEvent::Output>()->data), "hello\r\n");
  // The encoded text is checked while that output is still the last event read.
  EXPECT_EQ(w.brain.output_b64(), proto::encode_b64(std::string_view("hello\r\n")));
  auto ex = w.brain.next_event();
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(*ex->get<BrainEvent::Exit>(), (proto::ExitEvent{2, std::nullopt}));
  auto er = w.brain.next_event();
  ASSERT_TRUE(er.has_value());
  EXPECT_EQ(er->get<BrainEvent::Error>()->message, "no such session 9");
}

// Bytes handed back are reused: the next output or stream data, shorter or longer, holds its
// own bytes only, whatever was handed back between.
TEST(BrainDecode, RecycledBytesHoldOnlyTheNextChunk) {
  auto w = wired_direct();
  // The chunk lengths run 5000, 2, 4, 9000: the short ones would show stale bytes left over from
  // the long one, and the last needs more room than the first did.
  const std::string long_chunk(5000, 'x');
  w.output(2, 0, long_chunk);
  w.output(2, 1, "ab");
  w.send(proto::msg::exit_event(2, std::nullopt));
  w.send(proto::msg::net_stream_data_event(7, 0, std::span(reinterpret_cast<const std::uint8_t*>("cdef"), 4)));
  w.output(2, 2, std::string(9000, 'y'));

  auto first = w.brain.next_event();
  ASSERT_TRUE(first.has_value());
  // Kept only to compare addresses after the event has been given back; it is not read through.
  const std::uint8_t* room = first->get<BrainEvent::Output>()->data.data();
  w.brain.recycle(std::move(*first));
  auto second = w.brain.next_event();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(text_of(second->get<BrainEvent::Output>()->data), "ab");
  // The same address shows that the second chunk was decoded into the storage handed back with the
  // first.
  EXPECT_EQ(second->get<BrainEvent::Output>()->data.data(), room);
  w.brain.recycle(std::move(*second));
  auto exit = w.brain.next_event();
  ASSERT_TRUE(exit.has_value());
  // An exit event carries no bytes. Handing it back must be accepted and must not spoil the next
  // decode.
  w.brain.recycle(std::move(*exit));
  auto data = w.brain.next_event();
  ASSERT_TRUE(data.has_value());
  ASSERT_TRUE(data->is<BrainEvent::NetStreamData>());
  EXPECT_EQ(text_of(data->get<BrainEvent::NetStreamData>()->data), "cdef");
  w.brain.recycle(std::move(*data));
  auto last = w.brain.next_event();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(text_of(last->get<BrainEvent::Output>()->data), std::string(9000, 'y'));
}

TEST(BrainDecode, MalformedPayloadsAreInvalidData) {
  struct Case {
    Envelope env;
    std::string text;
  };
  // An empty text means that only the error kind is checked. The first two rows are base64 of
  // three and five characters, neither a multiple of four; '!' is character 33; and 70000 does not
  // fit in 16 bits.
  const Case cases[] = {
      {Envelope::make("output", Value{{"session_id", 1}, {"seq", 0}, {"data_b64", "aGk"}}), "Invalid padding"},
      {Envelope::make("output", Value{{"session_id", 1}, {"seq", 0}, {"data_b64", "aGk=="}}), ""},
      {Envelope::make("net-stream-data", Value{{"stream_id", 1}, {"seq", 0}, {"data_b64", "!!!!"}}),
       "Invalid symbol 33, offset 0."},
      {Envelope::make("spawned", Value{{"pid", 3}}), "missing field `session_id`"},
      {Envelope::make("size", Value{{"session_id", 1}, {"rows", 70000}, {"cols", 1}}), ""},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh Brain. A bad output still moves the cursor, so after the first row
    // another output with seq 0 would be dropped as old and the read would wait for a frame that
    // never comes.
    auto w = wired_direct();
    w.send(c.env);
    auto ev = w.brain.next_event();
    ASSERT_FALSE(ev.has_value()) << c.env.kind;
    EXPECT_EQ(ev.error().kind, IoErrorKind::InvalidData) << c.env.kind;
    if (!c.text.empty()) {
      EXPECT_EQ(ev.error().text(), c.text);
    }
  }
}

// Collects the reader thread's diagnostic lines and lets a test wait for one.
class ReaderLines {
 public:
  ReaderLines()
      : capture_([this](std::string_view l) {
          // Runs on whichever thread writes the line, so it takes the lock, and it stores a copy
          // because the view is only borrowed for the call.
          std::lock_guard lock(mu_);
          lines_.emplace_back(l);
          cv_.notify_all();
        }) {}
  // Looks through all lines gathered so far, so a line that came before the call counts as well.
  // Returns false if it has not come within the bound.
  bool wait_for(std::string_view line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, platform::generous(10s), [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Returns a copy made under the lock, so the caller can compare it while the capture is still
  // active.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Must stay the last member: it is built after the lock, the condition and the list its callback
  // uses, and destroyed before them, so no line can arrive once they are gone.
  diag::ScopedCapture capture_;
};

TEST(BrainThreaded, DeadlineElapsesWhenNothingIsQueued) {
  auto w = wired_threaded(platform::generous(5s));
  EXPECT_TRUE(w.brain.threaded());
  // The explicit deadline applies here, not the longer one the Brain was set up with. Running out
  // of time is an error from this call, unlike `next_event_by`, which reports it as an empty
  // result.
  auto none = w.brain.next_event_within(BrainClock::now() + 20ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(none.error().text(), kReadDeadlineElapsed);
  // The Brain is still usable after a timeout.
  w.send(proto::msg::size_event(1, 2, 2));
  // The frame has to pass through the reader thread first, so this deadline is long; it only
  // bounds a failing run.
  auto ev = w.brain.next_event_within(BrainClock::now() + platform::generous(10s));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->get<BrainEvent::Size>()->rows, 2);
}

// Queued frames are taken even past the deadline; then the reader's own end-of-stream error,
// then the ended channel on every later read.
TEST(BrainThreaded, QueuedFramesThenEndOfStream) {
  // Declared before the Brain so that the capture is in place when the reader starts; otherwise
  // the "spawned" line compared at the end could be missed.
  ReaderLines diag_lines;
  auto w = wired_threaded(platform::generous(5s));
  w.send(proto::msg::size_event(1, 1, 1));
  w.send(proto::msg::size_event(1, 2, 2));
  w.peer.shutdown();
  // "exited" comes after the reader has queued everything it read.
  ASSERT_TRUE(diag_lines.wait_for("PUMP_IPC_READER: exited"));
  // With the deadline already behind, a read has no time to wait, so whatever it returns must have
  // been queued before the call.
  const auto past = BrainClock::now() - 1s;
  EXPECT_EQ(w.brain.next_event_within(past)->get<BrainEvent::Size>()->rows, 1);
  EXPECT_EQ(w.brain.next_event_within(past)->get<BrainEvent::Size>()->rows, 2);
  auto first = w.brain.next_event_within(past);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, IoErrorKind::UnexpectedEof);
  // The first error is the one the reader met on the socket, and its text differs from the fixed
  // one that later reads give.
  EXPECT_NE(first.error().text(), kReaderEnded);
  // Both kinds of read are tried. The ended channel wins over the passed deadline, so the second
  // one reports end of stream and not a timeout.
  for (int i = 0; i < 2; ++i) {
    auto later = i == 0 ? w.brain.next_event() : w.brain.next_event_within(past);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(later.error().text(), kReaderEnded);
  }
  // The exact list also shows that the reader started once, ended once and reported nothing else.
  EXPECT_EQ(diag_lines.lines(), (std::vector<std::string>{"PUMP_IPC_READER: spawned", "PUMP_IPC_READER: exited"}));
}

TEST(BrainThreaded, DirectModeIgnoresDeadline) {
  auto w = wired_direct();
  w.send(proto::msg::size_event(1, 4, 4));
  // A deadline already past: a direct read still blocks for (and returns) the frame.
  auto ev = w.brain.next_event_within(BrainClock::now() - 1s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->is<BrainEvent::Size>());
}

// In either mode a read by a deadline gives up there with none, and takes what has come.
TEST(BrainThreaded, NextEventByGivesUpAtItsDeadlineInBothModes) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    auto w = threaded ? wired_threaded(platform::generous(5s)) : wired_direct();
    // The result has two layers: the outer one fails on a real read error, while the inner one is
    // empty when the deadline passes. Direct mode keeps to this deadline too, though it ignores
    // the one given to `next_event_within`.
    auto none = w.brain.next_event_by(BrainClock::now() + 20ms);
    ASSERT_TRUE(none.has_value()) << none.error().text();
    EXPECT_FALSE(none->has_value());
    w.send(proto::msg::size_event(1, 3, 3));
    auto ev = w.brain.next_event_by(BrainClock::now() + platform::generous(10s));
    ASSERT_TRUE(ev.has_value() && ev->has_value());
    EXPECT_EQ((*ev)->get<BrainEvent::Size>()->rows, 3);
  }
}

// Frames are parsed where they lie in the read buffer: ones that straddle its end, one larger
// than it, and a stream that ends inside a frame, in both modes.
TEST(BrainFrames, AcrossAndBeyondTheReadBuffer) {
  // Makes 42 frames: 40 of 7001 bytes, one of 100000 in the middle at index 20, and one of a
  // single byte at the end. The odd size makes frames start at shifting offsets in the buffer, and
  // base64 lengthens each on the wire, 7001 bytes becoming 9336 characters.
  std::vector<std::size_t> sizes(40, 7001);
  sizes.insert(sizes.begin() + 20, 100000);
  sizes.push_back(1);
  // The letter follows the frame's index, so bytes left from a neighbouring frame would show up as
  // a wrong letter.
  auto data_of = [](std::size_t i, std::size_t n) { return std::string(n, static_cast<char>('a' + i % 26)); };
  for (bool threaded : {false, true}) {
    auto w = threaded ? wired_threaded(platform::generous(10s)) : wired_direct();
    // The peer writes from its own thread because the total may exceed what the socket holds;
    // writing it all before the first read could block for good.
    std::thread peer([&] {
      // The index doubles as the seq, which keeps the output free of gaps for the strict cursor.
      for (std::size_t i = 0; i < sizes.size(); ++i) w.output(1, i, data_of(i, sizes[i]));
      // A header promising ten bytes, then three, then the end.
      const std::uint8_t cut[] = {0, 0, 0, 10, '{', '"', 'k'};
      ASSERT_TRUE(w.peer.write(cut).has_value());
      w.peer.shutdown();
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto ev = w.brain.next_event();
      ASSERT_TRUE(ev.has_value()) << ev.error().text();
      ASSERT_TRUE(ev->is<BrainEvent::Output>());
      EXPECT_EQ(text_of(ev->get<BrainEvent::Output>()->data), data_of(i, sizes[i])) << i;
    }
    // The three bytes of the unfinished body must end in an error, not come out as a short frame.
    auto end = w.brain.next_event();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
    peer.join();
  }
  // A length over the limit is refused from the header alone.
  auto w = wired_direct();
  // The length is big-endian: 0x01000001 is 16777216 + 1 = 16777217. No body follows, so a Brain
  // that waited for one before checking the length would hang here.
  const std::uint8_t huge[] = {0x01, 0x00, 0x00, 0x01};
  ASSERT_TRUE(w.peer.write(huge).has_value());
  auto refused = w.brain.next_event();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "frame too large: 16777217 bytes");
}

// What has been read ahead is taken without another read; a frame only half in is left for
// the read that waits for the rest.
TEST(BrainFrames, ReadyEventsComeWithoutAnotherRead) {
  auto w = wired_direct();
  // Joins header and body into one run of bytes, so that several frames, or part of one, can go
  // out in a single write.
  auto frame = [](std::uint64_t seq) {
    auto f = proto::codec::encode_frame(proto::msg::output_event(1, seq, std::vector<std::uint8_t>{'x'}));
    std::vector<std::uint8_t> b(f->header.begin(), f->header.end());
    b.insert(b.end(), f->body.begin(), f->body.end());
    return b;
  };
  // Nothing has been read yet, so this must return an empty success at once instead of blocking on
  // the socket.
  auto none = w.brain.next_event_if_ready();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  std::vector<std::uint8_t> bytes = frame(0);
  const auto second = frame(1), third = frame(2);
  bytes.insert(bytes.end(), second.begin(), second.end());
  // Six bytes of the third frame are its four-byte length and the first two bytes of its body, so
  // the length is known but the frame is incomplete.
  bytes.insert(bytes.end(), third.begin(), third.begin() + 6);
  // All of it goes out in one write, so the read that fetches frame 0 can bring in frame 1 and the
  // partial frame 2 along with it.
  ASSERT_TRUE(w.peer.write(bytes).has_value());
  auto first = w.brain.next_event();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get<BrainEvent::Output>()->seq, 0u);
  auto ready = w.brain.next_event_if_ready();
  ASSERT_TRUE(ready.has_value() && ready->has_value());
  EXPECT_EQ((*ready)->get<BrainEvent::Output>()->seq, 1u);
  // Returning none must leave the six bytes in the buffer; the last read of this test depends on
  // them.
  auto half = w.brain.next_event_if_ready();
  ASSERT_TRUE(half.has_value());
  EXPECT_FALSE(half->has_value());

  // Sends only what is missing. Frame 2 can be parsed only if these bytes are joined to the six
  // kept earlier.
  ASSERT_TRUE(w.peer.write(std::span(third).subspan(6)).has_value());
  auto rest = w.brain.next_event();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->get<BrainEvent::Output>()->seq, 2u);
}

// Dropping a threaded Brain ends the connection at once: the peer reads end of stream without
// having to send anything first.
TEST(BrainThreaded, DropShutsTheSocketDown) {
  auto w = wired_threaded(platform::generous(5s));
  { Brain gone = std::move(w.brain); }
  std::uint8_t b;
  // End of stream is a successful read of zero bytes. If the dropped Brain still held the
  // connection open, this read would block.
  auto n = w.peer.read(std::span(&b, 1));
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 0u);
}

TEST(BrainRequests, WithoutSessionNothingIsWritten) {
  auto w = wired_direct();
  const std::uint8_t data[] = {'x'};
  // The list is built before the loop body runs, so all four requests have been made by the time
  // the first result is checked.
  for (auto r : {w.brain.input(1, data), w.brain.input_no_ack(1, data), w.brain.resize(1, 1), w.brain.kill()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(r.error().text(), kNoActiveSession);
  }
  // Names its session itself and so works without an active one. Its frame arriving first proves
  // that the four refused requests wrote nothing.
  ASSERT_TRUE(w.brain.unsubscribe(5).has_value());
  EXPECT_EQ(w.expect_frame().kind, "unsubscribe");  // the first frame the peer sees
}

// The payloads built by hand match the records' own wire form, keys in order.
TEST(BrainRequests, PayloadsMatchTheRecords) {
  auto w = wired_direct();
  // Attaching makes 4 the active session, which input, resize and kill below use without being
  // given an id.
  ASSERT_TRUE(w.brain.attach(4, 2).has_value());
  EXPECT_EQ(w.expect_frame(), env_of("subscribe", proto::SubscribeReq{4, 2, proto::AttachIntent::Control, std::nullopt}));
  ASSERT_TRUE(w.brain.input(7, "ab\r").has_value());
  // Comparing the compact text checks the order of the keys as well as their values.
  EXPECT_EQ(json::dump_compact(w.expect_frame().payload),
            json::to_compact(proto::InputReq{4, proto::encode_b64("ab\r"), 7, true}));
  // Empty input is still sent, with empty data and the acknowledgement flag off.
  ASSERT_TRUE(w.brain.input_no_ack(8, "").has_value());
  EXPECT_EQ(json::dump_compact(w.expect_frame().payload), json::to_compact(proto::InputReq{4, "", 8, false}));
  ASSERT_TRUE(w.brain.resize(30, 100).has_value());
  EXPECT_EQ(w.expect_frame(), env_of("resize", proto::ResizeReq{4, 30, 100}));
  ASSERT_TRUE(w.brain.kill().has_value());
  EXPECT_EQ(w.expect_frame(), env_of("kill", proto::KillReq{4}));
  // The request carries `kLiveEdgeSeq` as its starting point, so no replay position has to be
  // known by the caller.
  ASSERT_TRUE(w.brain.view_live(4, "node-b").has_value());
  EXPECT_EQ(w.expect_frame(),
            env_of("subscribe", proto::SubscribeReq{4, kLiveEdgeSeq, proto::AttachIntent::Viewer, "node-b"}));
  ASSERT_TRUE(w.brain.attach_as(4, 0, proto::AttachIntent::Take, "node-c").has_value());
  EXPECT_EQ(w.expect_frame(), env_of("subscribe", proto::SubscribeReq{4, 0, proto::AttachIntent::Take, "node-c"}));
  // Without an op id there is no reply to wait for, so this returns although the peer never
  // answers.
  ASSERT_TRUE(w.brain.net_stream_send(3, "line\n", std::nullopt, true).has_value());
  EXPECT_EQ(json::dump_compact(w.expect_frame().payload),
            json::to_compact(proto::NetStreamSendReq{3, proto::encode_b64("line\n"), std::nullopt, true}));
  ASSERT_TRUE(w.brain.net_stream_subscribe(3, 0).has_value());
  EXPECT_EQ(w.expect_frame(), env_of("net-stream-subscribe", proto::NetStreamSubscribeReq{3, 0}));
}

TEST(BrainWaits, ReplyErrorAndDiscardedEvents) {
  auto w = wired_direct();
  // Output, size and an unrelated net-sent that arrive during a wait are discarded.
  w.output(1, 0, "a");
  // These are queued ahead of the reply that `spawn` waits for, so the wait has to read past them
  // in order before it reaches `spawned`.
  w.send(env_of(proto::kind::net_sent, proto::NetSent{3, 1, true}));
  w.send(env_of(proto::kind::spawned, proto::Spawned{6, std::nullopt}));
  proto::SpawnReq req;
  req.program = "sh";
  auto sp = w.brain.spawn(req);
  ASSERT_TRUE(sp.has_value()) << sp.error().text();
  EXPECT_EQ(*sp, 6u);
  EXPECT_EQ(w.brain.session_id(), 6u);
  EXPECT_EQ(w.brain.next_seq(), 1u);  // the discarded output still moved the cursor
  // Each request's frame is taken off the peer in turn; one left behind would be what the next
  // `expect_frame` returns.
  EXPECT_EQ(w.expect_frame().kind, "spawn");

  // An error ends the wait, whatever request it answered.
  w.send(proto::msg::error_event("resize is controller-exclusive"));
  auto st = w.brain.net_status();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, IoErrorKind::Other);
  EXPECT_EQ(st.error().text(), "resize is controller-exclusive");
  EXPECT_EQ(w.expect_frame(), Envelope::make("net-status", nullptr));

  // The wait that ended in an error leaves the Brain usable: the next request gets its own reply.
  w.send(env_of(proto::kind::sessions_reply, proto::SessionsReply{{proto::SessionInfo{6, "ep", 1, "x"}}}));
  auto ss = w.brain.sessions();
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(*ss, (std::vector<proto::SessionInfo>{{6, "ep", 1, "x"}}));
  EXPECT_EQ(w.expect_frame(), Envelope::make("sessions", nullptr));
}

TEST(BrainWaits, StreamSendMatchesOpIdAndDialTakesFirst) {
  auto w = wired_threaded(platform::generous(10s));
  // Without an op id: returns at once; a net-sent sent anyway is an ordinary event later.
  auto none = w.brain.net_stream_send(3, "x", std::nullopt, false);
  ASSERT_TRUE(none.has_value());
  // Success with nothing inside means that the bytes were sent and no confirmation was asked for.
  EXPECT_FALSE(none->has_value());
  w.send(env_of(proto::kind::net_sent, proto::NetSent{3, 0, true}));
  EXPECT_TRUE(w.brain.next_event()->is<BrainEvent::NetSent>());

  // With an op id, only the matching net-sent ends the wait.
  w.send(env_of(proto::kind::net_sent, proto::NetSent{3, 8, true}));
  // The frame for op 8 comes first and is passed over. The false flag in the one for op 9 reaches
  // the caller as data and is not turned into an error.
  w.send(env_of(proto::kind::net_sent, proto::NetSent{3, 9, false}));
  auto sent = w.brain.net_stream_send(3, "y", 9, true);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(**sent, (proto::NetSent{3, 9, false}));

  // Dial and stream open take the first reply of their kind, whatever its op id.
  w.send(proto::msg::net_dialed_event(5, "ab", 99, false, nullptr));
  auto d = w.brain.net_dial(Value{{"id", "x"}}, 1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->conn_id, 5u);
  w.send(env_of(proto::kind::net_stream_opened, proto::NetStreamOpened{11, 5, 42, true}));
  auto o = w.brain.net_stream_open(5, 2);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->stream_id, 11u);
}

TEST(BrainWaits, ReadDeadlineBoundsWholeWaitAndLateReplyIsKept) {
  // This 50 ms is the bound for waits that are given no deadline of their own, such as the dial
  // below.
  auto w = wired_threaded(50ms);
  // Other events keep arriving; the wait still ends at its one deadline.
  std::jthread noise([&](std::stop_token st) {
    // If each event restarted the clock, this steady flow would keep the dial waiting well past
    // its limit. The count stops the thread even if nobody asks it to.
    for (std::uint64_t i = 0; !st.stop_requested() && i < 1000; ++i) {
      if (!proto::codec::write_frame(w.peer, proto::msg::size_event(1, 1, 1))) return;
    }
  });
  auto d = w.brain.net_dial_loopback();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(d.error().text(), kReadDeadlineElapsed);
  noise.request_stop();
  // The thread must be finished before this one writes to the same peer, or the bytes of two
  // frames could mix.
  noise.join();

  // The reply that comes late reaches the next read as an ordinary event.
  w.send(proto::msg::net_dialed_event(1, "me", std::nullopt, true, nullptr));
  for (;;) {
    auto ev = w.brain.next_event();
    ASSERT_TRUE(ev.has_value());
    // Size frames the noise thread sent may still be queued ahead of the late reply, so they are
    // skipped.
    if (ev->is<BrainEvent::Size>()) continue;
    EXPECT_TRUE(ev->is<BrainEvent::NetDialed>());
    break;
  }
}

TEST(BrainReadUntil, NeedleExitAndError) {
  {
    auto w = wired_direct();
    Bytes log{'a', 'b', 'c'};
    // Already there, or empty: no read (nothing was sent, so a read would block).
    EXPECT_EQ(w.brain.read_until_output("bc", log).value(), 0u);
    EXPECT_EQ(w.brain.read_until_output("", log).value(), 0u);
  }
  {
    auto w = wired_direct();
    ASSERT_TRUE(w.brain.attach(1, 0).has_value());
    // The needle is split over two frames with a size event between them, so it is found only by
    // searching the gathered log. The result is 1, the seq of the frame that completed it, and the
    // rest of that frame stays in the log.
    w.output(1, 0, "MAR");
    w.send(proto::msg::size_event(1, 2, 2));
    w.output(1, 1, "KER tail");
    Bytes log;
    auto r = w.brain.read_until_output("MARKER", log);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(text_of(log), "MARKER tail");
  }
  {
    auto w = wired_direct();
    w.output(1, 0, "x");
    // Even an exit with code 0 fails the wait, since the needle can no longer come; output
    // gathered before it stays in the log for the caller.
    w.send(proto::msg::exit_event(1, 0));
    Bytes log;
    auto r = w.brain.read_until_output("never", log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().text(), kExitedBeforeOutput);
    EXPECT_EQ(text_of(log), "x");
  }
  {
    auto w = wired_direct();
    // The broker's message passes through unchanged, so the caller sees why the wait ended.
    w.send(proto::msg::error_event("no such session 3"));
    Bytes log;
    auto r = w.brain.read_until_output("never", log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::Other);
    EXPECT_EQ(r.error().text(), "no such session 3");
  }
}

TEST(BrainFree, ContainsBytes) {
  auto b = [](std::string_view s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_TRUE(contains_bytes(b(""), b("")));
  EXPECT_TRUE(contains_bytes(b("abc"), b("")));
  EXPECT_TRUE(contains_bytes(b("abc"), b("abc")));
  // The match starts at offset 4 and ends on the last byte, so a search that stopped one position
  // early would miss it.
  EXPECT_TRUE(contains_bytes(b("xxabcab"), b("cab")));
  EXPECT_FALSE(contains_bytes(b("ab"), b("abc")));
  // "ab" matches at the start and "abc" at the end, but the data runs out before the "d"; a
  // partial match at the end must not count.
  EXPECT_FALSE(contains_bytes(b("abdabc"), b("abcd")));
}

TEST(BrainFree, UnixMs) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms(system_clock::time_point{}), 0u);
  // A time before the epoch gives 0; a negative count turned into an unsigned one would become a
  // huge value.
  EXPECT_EQ(unix_ms(system_clock::time_point{} - 1h), 0u);
  // 1500 microseconds is 1.5 ms and is cut down to 1, not rounded up to 2.
  EXPECT_EQ(unix_ms(system_clock::time_point{} + 1500us), 1u);
  EXPECT_EQ(unix_ms(system_clock::time_point{} + 1700000000123ms), 1700000000123u);
  // Needs a machine whose clock is set later than this value; it is a check of the unit, since a
  // count in seconds would fall far below it.
  EXPECT_GT(now_unix_ms(), 1700000000000u);
}

}  // namespace
}  // namespace kiv::broker
