#include "kiv/proto/writer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/json/record.hpp"

namespace kiv::proto {
namespace {

TEST(ConnectionWriter, ConcurrentWritersNeverInterleaveFrames) {
  auto name = fmt::format("tw-{}.sock", ::getpid());
  auto listener = transport::listen(name);
  ASSERT_TRUE(listener);
  auto client = transport::connect(name);
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  auto [recv, send] = std::move(*server).split();
  auto writer = std::make_shared<ConnectionWriter>(std::move(send));

  constexpr int kThreads = 4, kFrames = 100;
  const std::string filler(40000, 'z');  // larger than one socket send
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(writer->write_event(Envelope::make("output", {{"t", t}, {"i", i}, {"data_b64", filler}})));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kFrames; ++n) {
    auto env = codec::read_frame(*client);
    ASSERT_TRUE(env) << n << ": " << env.error().text();
    const int t = env->payload["t"].get<int>();
    EXPECT_EQ(env->payload["i"].get<int>(), next[t]++) << "frames of one thread stay in order";
    EXPECT_EQ(env->payload["data_b64"].get_ref<const std::string&>().size(), filler.size());
  }
}

// Non-blocking writes into a socket nobody reads until one is refused: every frame that went
// out whole or in part reaches the peer intact and in order, the begun one finished first by
// whichever write comes next. Then the same for one gathered write of several frames.
TEST(ConnectionWriter, TryAndGatheredWritesNeverTearAFrame) {
  auto name = fmt::format("tw2-{}.sock", ::getpid());
  auto listener = transport::listen(name);
  ASSERT_TRUE(listener);
  auto client = transport::connect(name);
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  auto [recv, send] = std::move(*server).split();
  auto writer = std::make_shared<ConnectionWriter>(std::move(send));

  const std::string filler(40000, 'z');
  auto frame = [&](int i) {
    auto f = codec::encode_frame(Envelope::make("output", {{"i", i}, {"data_b64", filler}}));
    EXPECT_TRUE(f);
    return *f;
  };
  int accepted = 0;
  for (;;) {
    if (writer->try_write_encoded(frame(accepted)) == ConnectionWriter::TryWrite::Refused) break;
    ++accepted;
    ASSERT_LT(accepted, 10000) << "the socket never filled";
  }
  EXPECT_GT(accepted, 0);
  std::jthread rest([&] {
    EXPECT_TRUE(writer->flush_tail());
    EXPECT_TRUE(writer->write_encoded(frame(accepted)));
  });
  for (int i = 0; i <= accepted; ++i) {
    auto env = codec::read_frame(*client);
    ASSERT_TRUE(env) << i << ": " << env.error().text();
    EXPECT_EQ(env->payload["i"].get<int>(), i);
    EXPECT_EQ(env->payload["data_b64"].get_ref<const std::string&>().size(), filler.size());
  }
  rest.join();

  // A gathered write of several frames, larger than one send, arrives as those frames.
  std::vector<codec::EncodedFrame> many;
  for (int i = 0; i < 8; ++i) many.push_back(frame(100 + i));
  std::vector<const codec::EncodedFrame*> ptrs;
  for (const auto& f : many) ptrs.push_back(&f);
  std::jthread batch([&] { EXPECT_TRUE(writer->write_encoded_many(ptrs)); });
  for (int i = 0; i < 8; ++i) {
    auto env = codec::read_frame(*client);
    ASSERT_TRUE(env) << i << ": " << env.error().text();
    EXPECT_EQ(env->payload["i"].get<int>(), 100 + i);
    EXPECT_EQ(env->payload["data_b64"].get_ref<const std::string&>().size(), filler.size());
  }
}

// Accepts `budget` bytes, then fails like a peer that went away.
struct Failing final : ByteWriter {
  std::size_t budget;
  int calls = 0;
  explicit Failing(std::size_t b) : budget(b) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
    ++calls;
    if (budget == 0) return std::unexpected(IoError{IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"});
    const std::size_t n = std::min(budget, buf.size());
    budget -= n;
    return n;
  }
};

TEST(ConnectionWriter, OversizedEventLeavesItUsableAFailedWriteDoesNot) {
  auto out = std::make_unique<Failing>(10);
  Failing* raw = out.get();
  ConnectionWriter w(std::move(out));

  auto big = w.write_event(Envelope::make("output", std::string(codec::kMaxFrameBody, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(raw->calls, 0);

  auto cut = w.write_event(Envelope::make("output", std::string(100, 'x')));  // dies mid-frame
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "Broken pipe (os error 32)");
  const int calls = raw->calls;
  raw->budget = 1000;
  auto after = w.write_event(Envelope::make("sessions", nullptr));
  ASSERT_FALSE(after) << "a later frame would follow half a frame";
  EXPECT_EQ(after.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(raw->calls, calls);
}

// A stream whose blocking writes wait at a gate until it opens; writes that must not wait
// always go through. Everything written lands in `bytes`.
struct GateStream final : ByteWriter {
  std::mutex m;
  std::condition_variable cv;
  bool open = false, entered = false;
  std::string bytes;

  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  IoResult<std::size_t> write2_now(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    std::lock_guard lk(m);
    bytes.append(reinterpret_cast<const char*>(a.data()), a.size());
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return a.size() + b.size();
  }
  void wait_entered() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  void let_through() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
};

// What became of one handed-over frame.
struct Outcome {
  std::atomic<int> calls{0};
  std::optional<ConnectionWriter::TryWrite> result;
  std::thread::id on;
};

struct Probe final : ConnectionWriter::Handoff {
  codec::EncodedFrame f;
  bool fresh;
  Outcome& out;
  Probe(std::string body, bool fresh_, Outcome& o) : f(*codec::frame_body(std::move(body))), fresh(fresh_), out(o) {}
  const codec::EncodedFrame& frame() const override { return f; }
  bool wanted() const override { return fresh; }
  void done(ConnectionWriter::TryWrite r) override {
    out.result = r;
    out.on = std::this_thread::get_id();
    ++out.calls;
  }
};

// A frame that meets another thread's write is not refused: that thread sends it right behind
// its own before letting go of the lock, unless it went stale meanwhile. One waits at a time.
TEST(ConnectionWriter, AFrameMeetingAWriteGoesOutBehindIt) {
  using TryWrite = ConnectionWriter::TryWrite;
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh" : "stale");
    auto owned = std::make_unique<GateStream>();
    GateStream& stream = *owned;
    ConnectionWriter w(std::move(owned));
    const auto first = *codec::frame_body("first");
    std::thread::id holder_id;
    std::thread holder([&] {
      holder_id = std::this_thread::get_id();
      ASSERT_TRUE(w.write_encoded(first));
    });
    stream.wait_entered();

    Outcome handed, second;
    w.try_write_or_hand_over(std::make_unique<Probe>("echo", fresh, handed));
    w.try_write_or_hand_over(std::make_unique<Probe>("other", true, second));
    EXPECT_EQ(handed.calls.load(), 0) << "it waits for the holder";
    EXPECT_EQ(second.calls.load(), 1);
    EXPECT_EQ(second.result, TryWrite::Refused) << "the one place is taken";

    stream.let_through();
    holder.join();
    ASSERT_EQ(handed.calls.load(), 1);
    EXPECT_EQ(handed.on, holder_id) << "the holder sent it";
    const std::string head_first("\0\0\0\5first", 9), head_echo("\0\0\0\4echo", 8);
    if (fresh) {
      EXPECT_EQ(handed.result, TryWrite::Sent);
      EXPECT_EQ(stream.bytes, head_first + head_echo);
    } else {
      EXPECT_EQ(handed.result, TryWrite::Refused);
      EXPECT_EQ(stream.bytes, head_first);
    }

    // With the lock free, the caller tries it itself.
    Outcome free;
    w.try_write_or_hand_over(std::make_unique<Probe>("later", true, free));
    EXPECT_EQ(free.calls.load(), 1);
    EXPECT_EQ(free.result, TryWrite::Sent);
    EXPECT_EQ(free.on, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace kiv::proto
