// The session core without sockets: ring numbering and replay bounds, the role decision, viewer
// eviction, the controller stall rule on a test clock, the replay/live seam, and exit delivery.
#include "kiv/broker/session.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/pty_surface.hpp"
#include "kiv/broker/reader.hpp"
#include "kiv/broker/session_test_util.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::broker {
namespace {

using proto::AttachIntent;
using proto::Envelope;
using proto::SubscribeOutcome;
using testing::Capture;

constexpr std::uint64_t kLive = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint8_t> chunk(std::uint64_t n) {
  const std::string s = "c" + std::to_string(n);
  return {s.begin(), s.end()};
}

void push_n(BrokerSession& s, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) s.push_output(chunk(s.ring().next_seq()));
}

// The reader's output frames are written out by hand; they must be byte for byte what the
// general encoder makes of the same event.
TEST(OutputFrame, EqualsTheGeneralEncoding) {
  std::vector<std::uint8_t> big(8192);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const struct {
    std::uint64_t sid, seq;
    std::vector<std::uint8_t> data;
  } cases[] = {{1, 0, {}}, {7, 41, {'a'}}, {0, 1, {'a', 'b'}}, {kLive, kLive, {'"', '\\', 0}}, {3, 12345, big}};
  // A second pass builds each frame in memory the first let go, which held other text.
  auto pool = make_frame_pool();
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      FramePtr general = encode_event(proto::msg::output_event(c.sid, c.seq, c.data), c.seq);
      ASSERT_TRUE(general);
      for (const FramePtr& direct : {encode_output(c.sid, c.seq, c.data), encode_output(c.sid, c.seq, c.data, pool)}) {
        ASSERT_TRUE(direct);
        EXPECT_EQ(direct->encoded.body, general->encoded.body);
        EXPECT_EQ(direct->encoded.header, general->encoded.header);
        EXPECT_EQ(direct->seq, c.seq);
      }
    }
  }
}

// A frame let go, on any thread, lends its memory to the next frame of its length (output often
// comes in chunks of one length); frames still held outlive the pool's other owners.
TEST(OutputFrame, ALetGoFrameLendsItsMemoryToTheNext) {
  auto pool = make_frame_pool();
  for (std::size_t length : {kPtyReadChunk, std::size_t{1000}, std::size_t{1}}) {
    const std::vector<std::uint8_t> data(length, 'x');
    FramePtr first = encode_output(1, 0, data, pool);
    const char* memory = first->encoded.body.data();
    std::thread([f = std::move(first)]() mutable { f.reset(); }).join();
    FramePtr second = encode_output(1, 1, data, pool);
    EXPECT_EQ(second->encoded.body.data(), memory) << length;
  }
  FramePtr big = encode_output(1, 2, std::vector<std::uint8_t>(kPtyReadChunk, 'y'), pool);
  FramePtr small = encode_output(1, 3, chunk(3), pool);
  EXPECT_LT(small->encoded.body.capacity(), 256u);  // a short chunk does not take a large buffer

  pool.reset();
  const std::string text = big->encoded.body;
  big.reset();
  small.reset();  // the last owner of the pool: released with it
  EXPECT_NE(text.find(R"("seq":2,)"), std::string::npos);
}

std::vector<std::uint64_t> seqs(const std::vector<Envelope>& frames) {
  std::vector<std::uint64_t> out;
  for (const auto& f : frames) {
    if (f.kind == "output") out.push_back(f.payload["seq"].get<std::uint64_t>());
  }
  return out;
}

std::vector<std::string> kinds(const std::vector<Envelope>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.kind);
  return out;
}

std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(OutputRing, RetainsTheNewestAndReplaysFromAnyRetainedNumber) {
  BrokerSession s(1, 4, "", 24, 80);
  push_n(s, 10);
  EXPECT_EQ(s.ring().next_seq(), 10u);
  EXPECT_EQ(s.ring().oldest_seq(), 6u);
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {0, {6, 7, 8, 9}},  // overflowed: only what is retained, no gap signalled
      {6, {6, 7, 8, 9}},
      {8, {8, 9}},
      {10, {}},
      {11, {}},
      {kLive, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (const auto& f : s.ring().from(c.from)) got.push_back(*f->seq);
    EXPECT_EQ(got, c.want) << "from " << c.from;
  }
  for (std::uint64_t seq = 0; seq < 12; ++seq) {
    const FramePtr* f = s.ring().at(seq);
    EXPECT_EQ(f != nullptr, seq >= 6 && seq < 10) << seq;
    if (f) {
      EXPECT_EQ(*(*f)->seq, seq);
    }
  }
}

TEST(SessionReplay, ViewerGetsSizeThenRetainedThenLive) {
  BrokerSession s(3, 4, "", 30, 100);
  push_n(s, 6);
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {{0, {2, 3, 4, 5, 6, 7}}, {4, {4, 5, 6, 7}}, {kLive, {6, 7}}, {99, {6, 7}}};
  std::vector<std::unique_ptr<Capture>> viewers;
  for (const auto& c : cases) {
    viewers.push_back(std::make_unique<Capture>());
    s.add_viewer(viewers.back()->writer(), c.from);
  }
  push_n(s, 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto frames = viewers[i]->wait_frames(cases[i].want.size() + 1);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].kind, "size");
    EXPECT_EQ(frames[0].payload, json::Value::parse(R"({"session_id":3,"rows":30,"cols":100})"));
    EXPECT_EQ(seqs(frames), cases[i].want) << "from " << cases[i].from;
  }
  // A controller's replay holds output only; from past the end it starts live at next_seq.
  Capture ctl;
  s.set_controller(ctl.writer(), std::nullopt, 1000);
  push_n(s, 1);
  auto frames = ctl.wait_frames(1);
  EXPECT_EQ(kinds(frames), std::vector<std::string>{"output"});
  EXPECT_EQ(seqs(frames), std::vector<std::uint64_t>{8});
}

// Subscribers join while output streams: each stream continues from its first frame with
// neither a gap nor a duplicate at the seam between replay and live.
TEST(SessionReplay, NoGapOrDuplicateAtTheSeamUnderConcurrentOutput) {
  LockedSession ls(1, 64, "", 24, 80);
  constexpr int kSubscribers = 30;
  // Up to this many chunks per subscriber joined, more than the ring holds. In all they stay
  // below a controller queue's depth: a controller whose writer falls a whole queue behind (a
  // thread not yet scheduled on a loaded machine) sees the numbers jump past what the ring
  // lost, by design, and that is not the seam.
  constexpr std::uint64_t kPerJoin = 100;
  static_assert(kPerJoin * (kSubscribers + 1) < kControllerQueueDepth);
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> joined = 0;
  std::thread producer([&] {
    for (std::uint64_t pushed = 0; !stop;) {
      if (pushed >= (joined + 1) * kPerJoin) {
        std::this_thread::yield();
        continue;
      }
      std::lock_guard lk(ls.mu);
      ls.state.push_output(chunk(ls.state.ring().next_seq()));
      ++pushed;
    }
  });
  std::vector<std::unique_ptr<Capture>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(std::make_unique<Capture>());
    std::lock_guard lk(ls.mu);
    const std::uint64_t next = ls.state.ring().next_seq();
    // From the start (partly rolled out), from just behind live, from the live edge.
    const std::uint64_t from = i % 3 == 0 ? 0 : i % 3 == 1 ? (next > 5 ? next - 5 : 0) : kLive;
    // Viewers and controllers alike; each controller takes over from the one before.
    if (i % 2 == 0) {
      ls.state.add_viewer(subs.back()->writer(), from);
    } else {
      ls.state.set_controller(subs.back()->writer(), std::nullopt, from);
    }
    ++joined;
  }
  stop = true;
  producer.join();
  std::uint64_t last = 0;
  {
    std::lock_guard lk(ls.mu);
    last = ls.state.ring().next_seq();
    ls.state.push_output(chunk(last));
  }
  // The newest controller runs to the end; every stream is gap-free from its first frame.
  auto newest = seqs(subs.back()->wait_until([&](const auto& f) {
    return !f.empty() && f.back().payload["seq"].template get<std::uint64_t>() == last;
  }));
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest.back(), last);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const auto got = seqs(subs[i]->frames());
    for (std::size_t k = 1; k < got.size(); ++k) ASSERT_EQ(got[k], got[k - 1] + 1) << "subscriber " << i;
  }
}

TEST(SessionRoles, SubscribeFollowsTheRoleRules) {
  BrokerSession s(1, 16, "", 24, 80);
  Capture spawner, a, b, c, anon, a_again, v;
  s.set_controller(spawner.writer(), std::nullopt, 0);
  struct Step {
    Capture* who;
    AttachIntent intent;
    std::optional<std::string> origin;
    SubscribeOutcome want;
    std::optional<std::string> holder_after;
  };
  const Step steps[] = {
      // A no-origin holder (the spawner) is replaced silently.
      {&a, AttachIntent::Control, "A", SubscribeOutcome::controller(), "A"},
      {&b, AttachIntent::Control, "B", SubscribeOutcome::busy_controlled("A"), "A"},
      {&v, AttachIntent::Viewer, "B", SubscribeOutcome::viewer(), "A"},
      // Same origin, either intent: the holder is replaced, nobody displaced.
      {&a_again, AttachIntent::Take, "A", SubscribeOutcome::controller(), "A"},
      // No origin against a holder with one: a viewer.
      {&anon, AttachIntent::Control, std::nullopt, SubscribeOutcome::viewer(), "A"},
      {&c, AttachIntent::Take, "C", SubscribeOutcome::took_control(), "C"},
      // The empty text is an origin like any other.
      {&b, AttachIntent::Control, "", SubscribeOutcome::busy_controlled("C"), "C"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(s.subscribe(st.who->writer(), 0, st.intent, st.origin), st.want)
        << (st.origin ? *st.origin : "(none)") << " " << proto::attach_intent_text(st.intent);
    EXPECT_EQ(s.controller_origin(), st.holder_after);
  }
  EXPECT_TRUE(s.is_controller(c.writer().get()));
  EXPECT_EQ(s.viewer_count(), 2u);
  // The taken-over holder hears who took it; the same-origin replacement and the spawner did not.
  auto frames = a_again.wait_until([](const auto& f) { return !f.empty(); });
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "displaced");
  EXPECT_EQ(frames[0].payload, json::Value::parse(R"({"session_id":1,"by":"C"})"));
  for (Capture* quiet : {&spawner, &a}) EXPECT_TRUE(quiet->frames().empty());
}

TEST(SessionRoles, ViewerCapAndTheAnonymousControlException) {
  BrokerSession s(1, 16, "", 24, 80);
  Capture holder;
  s.set_controller(holder.writer(), "A", 0);
  std::vector<std::unique_ptr<Capture>> viewers;
  for (std::size_t i = 0; i < kViewerCap; ++i) {
    viewers.push_back(std::make_unique<Capture>());
    ASSERT_EQ(s.subscribe(viewers.back()->writer(), kLive, AttachIntent::Viewer, std::nullopt),
              SubscribeOutcome::viewer());
  }
  Capture extra;
  EXPECT_EQ(s.subscribe(extra.writer(), kLive, AttachIntent::Viewer, "Z"),
            SubscribeOutcome::busy_controlled("viewer cap reached"));
  EXPECT_EQ(s.viewer_count(), kViewerCap);
  EXPECT_EQ(s.subscribe(extra.writer(), kLive, AttachIntent::Control, std::nullopt), SubscribeOutcome::viewer());
  EXPECT_EQ(s.viewer_count(), kViewerCap + 1);
}

TEST(SessionFanOut, FullViewerIsEvictedAfterItsQueuedEvents) {
  BrokerSession s(5, 16, "", 24, 80);
  Capture slow(false), fine, ctl;
  s.add_viewer(slow.writer(), kLive);
  s.add_viewer(fine.writer(), kLive);
  s.set_controller(ctl.writer(), std::nullopt, 0);
  ASSERT_TRUE(slow.wait_blocked());  // stuck on its "size"
  // The slow viewer's queue takes kViewerQueueDepth chunks; the next one evicts it.
  push_n(s, kViewerQueueDepth);
  EXPECT_EQ(s.viewer_count(), 2u);
  // Let the healthy ones drain, so only the slow viewer's queue is full at the next chunk: a
  // healthy viewer whose writer has not run yet is just as full, and rightly evicted too.
  ASSERT_EQ(fine.wait_frames(kViewerQueueDepth + 1).size(), kViewerQueueDepth + 1);
  ASSERT_EQ(ctl.wait_frames(kViewerQueueDepth).size(), kViewerQueueDepth);
  push_n(s, 1);
  EXPECT_EQ(s.viewer_count(), 1u);
  push_n(s, 1);
  slow.open();
  auto frames = slow.wait_until([](const auto& f) { return !f.empty() && f.back().kind == "viewer_evicted"; });
  ASSERT_EQ(frames.size(), kViewerQueueDepth + 2);
  EXPECT_EQ(frames.front().kind, "size");
  EXPECT_EQ(seqs(frames), iota(0, kViewerQueueDepth));
  EXPECT_EQ(frames.back().payload, json::Value::parse(R"({"session_id":5})"));
  // The others are unaffected.
  EXPECT_EQ(seqs(fine.wait_frames(kViewerQueueDepth + 3)), iota(0, kViewerQueueDepth + 2));
  EXPECT_EQ(seqs(ctl.wait_frames(kViewerQueueDepth + 2)), iota(0, kViewerQueueDepth + 2));
}

// A controller whose queue was full gets what it refused, in order, without any further
// output: the child may go quiet after a burst, and the controller must still see its end (the
// prompt). More output while it drains, or the session's end, keeps the order.
TEST(SessionFanOut, FullControllerGetsEveryChunkInOrder) {
  constexpr std::uint64_t kOver = 50;  // chunks refused while the queue is full
  enum class Then { Nothing, MoreOutput, Exit };
  for (const Then then : {Then::Nothing, Then::MoreOutput, Then::Exit}) {
    SCOPED_TRACE(then == Then::Nothing ? "no more output" : then == Then::MoreOutput ? "more output" : "exit");
    BrokerSession s(3, 2 * kControllerQueueDepth, "", 24, 80);
    Capture ctl(false);
    s.set_controller(ctl.writer(), std::nullopt, 0);
    push_n(s, 1);
    ASSERT_TRUE(ctl.wait_blocked());  // one frame in the writer, the queue then fills
    push_n(s, kControllerQueueDepth + kOver);
    std::uint64_t total = kControllerQueueDepth + kOver + 1;
    if (then == Then::MoreOutput) {
      ctl.open();
      ctl.wait_frames(kControllerQueueDepth + 1);
      push_n(s, 1);
      ++total;
    }
    if (then == Then::Exit) s.end(encode_event(proto::msg::exit_event(3, 0)));
    ctl.open();
    const bool exits = then == Then::Exit;
    const auto frames = ctl.wait_until([&](const auto& f) {
      return exits ? !f.empty() && f.back().kind == "exit" : seqs(f).size() >= total;
    });
    EXPECT_EQ(seqs(frames), iota(0, total));
    EXPECT_EQ(frames.size(), total + (exits ? 1 : 0));
  }
}

// The controller delivery cursor (`resume_seq`): each replayed frame raises it past itself; a
// live frame moves it only when it carries the cursor's number, on the writer thread and on the
// reader's inline write alike; output beyond it (a live start past it, a jump over what the
// ring lost while the queue was full) leaves it where it stands.
TEST(SessionCursor, ResumeSeqFollowsOnlyTheDeliveredStream) {
  auto clock = std::make_shared<ManualClock>();  // a controller held shut never stalls
  BrokerSession s(1, 16, "", 24, 80, clock);
  std::vector<std::unique_ptr<Capture>> ctls;
  auto control = [&](std::uint64_t from, bool open = true) -> Capture& {
    ctls.push_back(std::make_unique<Capture>(open));
    s.set_controller(ctls.back()->writer(), std::nullopt, from);
    return *ctls.back();
  };
  auto newest = [&]() -> Capture& { return *ctls.back(); };
  auto upto = [](Capture& c, std::uint64_t seq) {
    c.wait_until([seq](const auto& f) { return !f.empty() && f.back().payload["seq"] == seq; });
  };
  // Pushed as the session's reader thread does, which writes to an idle controller itself.
  auto push_inline = [&](std::uint64_t n) {
    std::thread([&] {
      enable_inline_output();
      for (std::uint64_t i = 0; i < n; ++i) {
        push_n(s, 1);
        flush_inline_output();
      }
    }).join();
  };
  constexpr std::uint64_t kOver = 20;  // refused while the queue is full; the ring keeps 16
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint64_t want;
  };
  const Step steps[] = {
      {"output without a controller", [&] { push_n(s, 4); }, 0},
      {"live from past the cursor",
       [&] {
         Capture& c = control(kLive);
         push_n(s, 2);
         upto(c, 5);
       },
       0},
      {"the same, inline",
       [&] {
         push_inline(1);
         upto(newest(), 6);
       },
       0},
      {"a replay raises it over a hole", [&] { upto(control(2), 6); }, 7},
      {"the next number",
       [&] {
         push_n(s, 1);
         upto(newest(), 7);
       },
       8},
      {"the next number, inline",
       [&] {
         push_inline(1);
         upto(newest(), 8);
       },
       9},
      {"a replay behind it", [&] { upto(control(0), 8); }, 9},
      {"a jump over what the ring lost",
       [&] {
         Capture& c = control(kLive, false);
         push_n(s, 1);  // 9, held in the writer
         ASSERT_TRUE(c.wait_blocked());
         push_n(s, kControllerQueueDepth + kOver);
         c.open();
         upto(c, s.ring().next_seq() - 1);  // what the queue took, then what the ring still holds
         push_n(s, 1);
         upto(c, s.ring().next_seq() - 1);
       },
       9 + kControllerQueueDepth + 1},
  };
  for (const Step& st : steps) {
    st.act();
    const auto until = std::chrono::steady_clock::now() + testing::kDeadline;
    while (s.resume_seq() != st.want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(s.resume_seq(), st.want) << st.what;
  }
}

// The reader thread defers waking viewers' writers during a burst; each pause in the output
// must still wake them, so a keystroke's echo reaches a viewer without more output behind it.
TEST(SessionFanOut, ViewerGetsEachEchoWithoutFurtherOutput) {
  auto pty = spawn_pty_child("cat", {}, PtySize{24, 80}, std::nullopt, {});
  ASSERT_TRUE(pty) << pty.error().text();
  auto ls = std::make_shared<LockedSession>(1, 64, "", 24, 80);
  Capture viewer;
  {
    std::lock_guard lk(ls->mu);
    ls->state.add_viewer(viewer.writer(), 0);
  }
  auto reader = start_pty_reader(**pty, [ls](std::span<const std::uint8_t> bytes) {
    std::lock_guard lk(ls->mu);
    ls->state.push_output(bytes);
  });
  ASSERT_TRUE(reader);
  const auto text = [](const std::vector<Envelope>& frames) {
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) {
      if (f.kind == "output") (void)proto::decode_b64_append(f.payload["data_b64"].get<std::string>(), out);
    }
    return std::string(out.begin(), out.end());
  };
  for (const std::string key : {"k1", "k2", "k3"}) {
    ASSERT_TRUE((*pty)->write_input(std::vector<std::uint8_t>(key.begin(), key.end())));
    const auto frames = viewer.wait_until([&](const auto& f) { return text(f).find(key) != std::string::npos; });
    ASSERT_NE(text(frames).find(key), std::string::npos) << text(frames);
  }
  (*pty)->kill();
}

class SessionStamps : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("KIV_HOME", home_.path().string());
    auto dir = store::perch_dir("perch-s");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(store::write_info(dir_, store::InfoJson::make("perch-s", "t0", 1, "s", "running")).has_value());
  }
  store::InfoJson info() const {
    auto i = store::read_info(dir_);
    EXPECT_TRUE(i.has_value());
    return i.value_or(store::InfoJson{});
  }

  store::testing::TempDir home_;
  store::testing::ScopedEnv env_;
  std::filesystem::path dir_;
};

// Full for 5 s of the test clock, exactly 5 s counting: the controller loses the slot and
// `driven_by` goes; a controller installed after the stall was seen keeps it.
TEST_F(SessionStamps, StalledControllerLosesTheSlotAtFiveSeconds) {
  auto clock = std::make_shared<ManualClock>();
  BrokerSession s(1, 16, "perch-s", 24, 80, clock);
  Capture stuck(false);
  s.set_controller(stuck.writer(), "A", 0);
  EXPECT_EQ(info().driven_by, "A");
  push_n(s, 1);
  ASSERT_TRUE(stuck.wait_blocked());  // the writer holds one frame, the queue the rest
  push_n(s, kControllerQueueDepth);
  clock->advance(kControllerStall - std::chrono::milliseconds(1));
  EXPECT_FALSE(s.push_output(chunk(0)).stalled);
  clock->advance(std::chrono::milliseconds(1));
  const PushResult r = s.push_output(chunk(0));
  ASSERT_TRUE(r.stalled);

  s.drop_stalled_controller(r.generation);
  EXPECT_FALSE(s.has_controller());
  EXPECT_EQ(info().driven_by, std::nullopt);
  stuck.open();
}

TEST(SessionFanOut, NewerControllerSurvivesTheStallOfTheOldOne) {
  auto clock = std::make_shared<ManualClock>();
  LockedSession ls(1, 16, "", 24, 80, clock);
  Capture stuck(false), newer;
  ls.state.set_controller(stuck.writer(), "A", 0);
  push_n(ls.state, 1);
  ASSERT_TRUE(stuck.wait_blocked());
  push_n(ls.state, kControllerQueueDepth);
  clock->advance(kControllerStall);
  // The stall is reported with the lock released; a take lands before the removal.
  const PushResult r = ls.state.push_output(chunk(0));
  ASSERT_TRUE(r.stalled);
  ls.state.subscribe(newer.writer(), kLive, AttachIntent::Take, "B");
  ls.state.drop_stalled_controller(r.generation);
  EXPECT_EQ(ls.state.controller_origin(), "B");
  stuck.open();
}

TEST(SessionFanOut, ControllerWhoseWriterIsGoneStallsAtOnce) {
  BrokerSession s(1, 16, "", 24, 80);
  Capture gone;
  gone.fail();
  s.set_controller(gone.writer(), "A", 0);
  // The writer fails on the first frame and ends; from then on every chunk reports the stall,
  // whatever the clock says.
  bool stalled = false;
  const auto until = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!stalled && std::chrono::steady_clock::now() < until) {
    stalled = s.push_output(chunk(0)).stalled;
    std::this_thread::yield();
  }
  EXPECT_TRUE(stalled);
}

// A session that ends while a remote origin drives it and viewers watch leaves neither
// `driven_by` nor `viewer_count` behind.
TEST_F(SessionStamps, EndClearsDrivenByAndViewerCount) {
  BrokerSession s(1, 16, "perch-s", 24, 80);
  Capture remote, viewer;
  s.subscribe(remote.writer(), 0, AttachIntent::Control, "B");
  s.subscribe(viewer.writer(), 0, AttachIntent::Viewer, std::nullopt);
  EXPECT_EQ(info().driven_by, "B");
  EXPECT_EQ(info().viewer_count, 1u);
  s.end(encode_event(proto::msg::exit_event(1, 0)));
  EXPECT_EQ(info().driven_by, std::nullopt);
  EXPECT_EQ(info().viewer_count, std::nullopt);
}

TEST_F(SessionStamps, ViewerCountAndDrivenByFollowTheSubscribers) {
  BrokerSession s(1, 16, "perch-s", 24, 80);
  Capture spawner, a, v1, v2;
  s.set_controller(spawner.writer(), std::nullopt, 0);
  EXPECT_EQ(info().driven_by, std::nullopt);
  s.subscribe(a.writer(), 0, AttachIntent::Control, "A");
  s.subscribe(v1.writer(), 0, AttachIntent::Viewer, std::nullopt);
  s.subscribe(v2.writer(), 0, AttachIntent::Viewer, std::nullopt);
  EXPECT_EQ(info().driven_by, "A");
  EXPECT_EQ(info().viewer_count, 2u);
  s.detach_connection(v1.writer().get());
  EXPECT_EQ(info().viewer_count, 1u);
  s.detach_connection(a.writer().get());
  s.detach_connection(v2.writer().get());
  EXPECT_EQ(info().driven_by, std::nullopt);
  EXPECT_EQ(info().viewer_count, std::nullopt);
}

// A controller replaced while its writer is still replaying stops at its next frame, so it
// never reaches the "displaced" queued for it.
TEST(SessionRoles, ReplacedControllerStopsMidReplay) {
  BrokerSession s(1, 64, "", 24, 80);
  push_n(s, 50);
  Capture old(false), taker;
  s.subscribe(old.writer(), 0, AttachIntent::Control, "A");
  ASSERT_TRUE(old.wait_blocked());
  EXPECT_EQ(s.subscribe(taker.writer(), kLive, AttachIntent::Take, "B"), SubscribeOutcome::took_control());
  old.open();
  push_n(s, 1);
  taker.wait_frames(1);
  const auto frames = old.frames();
  EXPECT_LE(frames.size(), 1u);  // at most the frame it was already writing
  for (const auto& f : frames) EXPECT_EQ(f.kind, "output");
}

// Replaced while live, a controller's writer drops the output still queued for it (its
// successor replays that output) but still delivers the "displaced".
TEST(SessionRoles, ReplacedLiveControllerDropsQueuedOutputButHearsDisplaced) {
  BrokerSession s(1, 64, "", 24, 80);
  Capture old(false), taker;
  s.subscribe(old.writer(), kLive, AttachIntent::Control, "A");
  push_n(s, 6);
  ASSERT_TRUE(old.wait_blocked());
  EXPECT_EQ(s.subscribe(taker.writer(), 0, AttachIntent::Take, "B"), SubscribeOutcome::took_control());
  old.open();
  const auto frames = old.wait_until([](const auto& f) { return !f.empty() && f.back().kind == "displaced"; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().kind, "displaced");
  EXPECT_LE(frames.size(), 2u);  // at most the frame it was already writing, then "displaced"
  EXPECT_EQ(taker.wait_frames(6).size(), 6u);
}

TEST(SessionEnd, ExitFollowsTheOutputQueuedForEachSubscriber) {
  BrokerSession s(9, 16, "", 24, 80);
  Capture ctl(false), viewer(false);
  s.set_controller(ctl.writer(), std::nullopt, 0);
  s.add_viewer(viewer.writer(), 0);
  push_n(s, 3);
  s.end(encode_event(proto::msg::exit_event(9, 0)));
  EXPECT_TRUE(s.ended());
  EXPECT_TRUE(s.subscriber_writers().empty());
  ctl.open();
  viewer.open();
  const auto last_is_exit = [](const auto& f) { return !f.empty() && f.back().kind == "exit"; };
  EXPECT_EQ(kinds(ctl.wait_until(last_is_exit)), (std::vector<std::string>{"output", "output", "output", "exit"}));
  EXPECT_EQ(kinds(viewer.wait_until(last_is_exit)),
            (std::vector<std::string>{"size", "output", "output", "output", "exit"}));
  EXPECT_EQ(ctl.frames().back().payload, json::Value::parse(R"({"session_id":9,"code":0})"));
}

}  // namespace
}  // namespace kiv::broker
