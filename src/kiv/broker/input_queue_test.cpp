#include "kiv/broker/input_queue.hpp"
#include "kiv/platform/bounds_test.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
constexpr auto kQueueDeadline = platform::generous(10s);

std::vector<std::uint8_t> chunk(std::string_view s) { return {s.begin(), s.end()}; }

TEST(InputQueueDepth, ParseTable) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 4096},
      {"", 4096},
      {"0", 4096},
      {"+0", 4096},
      {"-5", 4096},
      {" 10", 4096},
      {"10 ", 4096},
      {"abc", 4096},
      {"+", 4096},
      {"++8", 4096},
      {"18446744073709551616", 4096},
      {"99999999999999999999", 4096},
      {"8", 8},
      {"+8", 8},
      {"008", 8},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(parse_input_queue_depth(value), want) << (value ? *value : "<unset>");
  }
}

TEST(InputQueueDepth, ReadsTheEnvironmentEachTime) {
  ::setenv("KIV_INPUT_QUEUE_DEPTH", "+8", 1);
  EXPECT_EQ(input_queue_depth(), 8u);
  ::unsetenv("KIV_INPUT_QUEUE_DEPTH");
  EXPECT_EQ(input_queue_depth(), 4096u);
}

// A sink that records each chunk and then blocks until opened, so a test
// decides when the writer frees a slot.
struct GatedSink {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> written;

  static InputSink make(const std::shared_ptr<GatedSink>& g) {
    return [g](std::span<const std::uint8_t> bytes) {
      std::unique_lock lk(g->m);
      g->written.emplace_back(bytes.begin(), bytes.end());
      g->cv.notify_all();
      g->cv.wait(lk, [&] { return g->open; });
    };
  }
  bool wait_written(std::size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kQueueDeadline, [&] { return written.size() >= n; });
  }
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(m);
    return written;
  }
};

struct Stamps {
  std::vector<std::pair<std::string, bool>> calls;
  BackpressureStamp fn() {
    return [this](const std::string& endpoint, bool on) { calls.emplace_back(endpoint, on); };
  }
};

// Fills a depth-1 queue behind a blocked writer: A is being written, B waits,
// C and D are refused; after the writer moves on, E is accepted.
void run_overflow(InputQueue& q, GatedSink& g) {
  ASSERT_TRUE(enqueue_input(q, chunk("A")));
  ASSERT_TRUE(g.wait_written(1));
  EXPECT_TRUE(enqueue_input(q, chunk("B")));
  EXPECT_FALSE(enqueue_input(q, chunk("C")));
  EXPECT_TRUE(q.backpressure());
  EXPECT_FALSE(enqueue_input(q, chunk("D")));
  g.release();
  ASSERT_TRUE(g.wait_written(2));  // B has left the queue
  EXPECT_TRUE(enqueue_input(q, chunk("E")));
  EXPECT_FALSE(q.backpressure());
  ASSERT_TRUE(g.wait_written(3));
  EXPECT_EQ(g.snapshot(), (std::vector<std::string>{"A", "B", "E"}));
}

// A direct write takes `taken` bytes of each chunk that finds the queue idle; the writer thread
// gets the rest first, so the console sees the chunks whole and in order either way.
TEST(InputQueue, DirectWritesKeepTheOrder) {
  for (const std::size_t taken : {std::size_t{0}, std::size_t{1}, std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(taken);
    struct Console {
      std::mutex m;
      std::condition_variable cv;
      std::string got;
      void add(std::span<const std::uint8_t> b) {
        std::lock_guard lk(m);
        got.append(b.begin(), b.end());
        cv.notify_all();
      }
    };
    auto c = std::make_shared<Console>();
    auto q = start_input_queue([c](std::span<const std::uint8_t> b) { c->add(b); }, 16, "", {},
                               [c, taken](std::span<const std::uint8_t> b) {
                                 const std::size_t n = std::min(taken, b.size());
                                 c->add(b.first(n));
                                 return n;
                               }).value();
    std::string want;
    for (int i = 0; i < 200; ++i) {
      const std::string part = "<" + std::to_string(i) + ">";
      want += part;
      ASSERT_TRUE(enqueue_input(*q, chunk(part)));
      // Now and then let the writer catch up, so the direct path is taken again.
      if (i % 10 == 0) {
        std::unique_lock lk(c->m);
        ASSERT_TRUE(c->cv.wait_for(lk, kQueueDeadline, [&] { return c->got.size() == want.size(); }));
      }
    }
    std::unique_lock lk(c->m);
    ASSERT_TRUE(c->cv.wait_for(lk, kQueueDeadline, [&] { return c->got.size() == want.size(); }));
    EXPECT_EQ(c->got, want);
  }
}

TEST(InputQueue, FullQueueDropsAndStampsOnlyOnChange) {
  auto g = std::make_shared<GatedSink>();
  Stamps stamps;
  auto q = start_input_queue(GatedSink::make(g), 1, "perch-a", stamps.fn()).value();
  run_overflow(*q, *g);
  using Call = std::pair<std::string, bool>;
  EXPECT_EQ(stamps.calls, (std::vector<Call>{{"perch-a", true}, {"perch-a", false}}));
}

TEST(InputQueue, EmptyEndpointIsNeverStamped) {
  auto g = std::make_shared<GatedSink>();
  Stamps stamps;
  auto q = start_input_queue(GatedSink::make(g), 1, "", stamps.fn()).value();
  run_overflow(*q, *g);
  EXPECT_TRUE(stamps.calls.empty());
}

TEST(InputQueue, ClosingDrainsWhatIsLeftThenTheWriterEnds) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
  };
  auto done = std::make_shared<Done>();
  // Dies with the writer thread's copy of the sink.
  struct OnEnd {
    std::shared_ptr<Done> d;
    ~OnEnd() {
      std::lock_guard lk(d->m);
      d->ended = true;
      d->cv.notify_all();
    }
  };
  auto g = std::make_shared<GatedSink>();
  auto on_end = std::shared_ptr<OnEnd>(new OnEnd{done});
  auto inner = GatedSink::make(g);
  InputSink sink = [inner, on_end](std::span<const std::uint8_t> b) { inner(b); };
  on_end.reset();

  // A huge depth is only a bound; nothing is reserved for it.
  auto q = start_input_queue(std::move(sink), std::numeric_limits<std::uint64_t>::max(), "", {}).value();
  for (auto s : {"1", "2", "3", "4"}) ASSERT_TRUE(enqueue_input(*q, chunk(s)));
  ASSERT_TRUE(g->wait_written(1));
  q.reset();
  g->release();
  ASSERT_TRUE(g->wait_written(4));
  EXPECT_EQ(g->snapshot(), (std::vector<std::string>{"1", "2", "3", "4"}));
  std::unique_lock lk(done->m);
  EXPECT_TRUE(done->cv.wait_for(lk, kQueueDeadline, [&] { return done->ended; }));
}

}  // namespace
}  // namespace kiv::broker
