#include "kiv/json/held.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"

namespace kiv::json {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Until `n` takes or growths wait for their room; false past the wait bound.
bool waiting_becomes(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + platform::generous(std::chrono::seconds(10));
  while (held_room_waiting() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A take, or the growth of a held room, on a thread of its own.
class Waiting {
 public:
  Waiting(std::size_t size, std::string origin)
      : thread_([this, size, origin = std::move(origin)] {
          room_ = HeldRoom(size, origin);
          granted_ = true;
        }) {}
  Waiting(HeldRoom& room, std::size_t size)
      : thread_([this, &room, size] {
          room.grow(size);
          granted_ = true;
        }) {}
  ~Waiting() { join(); }
  bool granted() const { return granted_; }
  // Once granted.
  HeldRoom& join() {
    if (thread_.joinable()) thread_.join();
    return room_;
  }

 private:
  HeldRoom room_;
  std::atomic<bool> granted_{false};
  std::thread thread_;
};

TEST(HeldRoom, TakesWaitInTurnAndASmallOneDoesNotPassALargeOne) {
  ASSERT_EQ(held_room_in_use(), 0u);
  {
    std::vector<HeldRoom> full;
    for (std::size_t i = 0; i < kHeldTextBudget / kMaxHeldText; ++i) full.emplace_back(kMaxHeldText);
    EXPECT_EQ(held_room_in_use(), kHeldTextBudget);
    EXPECT_FALSE(full.back().waited());
    Waiting large(kMaxHeldText, "");
    ASSERT_TRUE(waiting_becomes(1));
    Waiting small(kMiB, "");
    ASSERT_TRUE(waiting_becomes(2));
    EXPECT_FALSE(large.granted() || small.granted());

    full.pop_back();  // room for the first in line only
    EXPECT_TRUE(large.join().waited());
    ASSERT_TRUE(waiting_becomes(1));
    EXPECT_FALSE(small.granted());
    full.pop_back();
    EXPECT_EQ(small.join().size(), kMiB);
    EXPECT_EQ(held_room_in_use(), kHeldTextBudget - kMaxHeldText + kMiB);
  }
  EXPECT_EQ(held_room_in_use(), 0u);
}

// One origin at its share waits alone: others, and texts without an origin, go past it. The
// oldest holder of the origin grows past the share; a younger one waits for room in it.
TEST(HeldRoom, AnOriginAtItsShareHoldsUpOnlyItself) {
  {
    HeldRoom a1(8 * kMiB, "a");
    HeldRoom a2(16 * kMiB, "a");
    HeldRoom a3(8 * kMiB, "a");
    Waiting a4(kMiB, "a");
    ASSERT_TRUE(waiting_becomes(1));
    const HeldRoom b(16 * kMiB, "b");
    const HeldRoom local(16 * kMiB);
    EXPECT_FALSE(b.waited() || local.waited());

    a1.grow(16 * kMiB);
    EXPECT_FALSE(a1.waited());
    Waiting a3_grows(a3, 16 * kMiB);
    ASSERT_TRUE(waiting_becomes(2));
    a1.release();  // room in the share for the growth first, not yet for the newcomer
    a3_grows.join();
    EXPECT_TRUE(a3.waited());
    ASSERT_TRUE(waiting_becomes(1));
    EXPECT_FALSE(a4.granted());
    a2.release();
    a4.join();
    EXPECT_TRUE(a4.granted());
  }
  EXPECT_EQ(held_room_in_use(), 0u);
}

// Holders growing at once in a full budget never wait on each other for ever: the oldest grows
// past it, a younger one once the older has gone, and a newcomer waits behind both.
TEST(HeldRoom, TheOldestHolderGrowsPastTheBudget) {
  {
    HeldRoom old(8 * kMiB, "x");
    HeldRoom young(8 * kMiB, "y");
    std::vector<HeldRoom> rest;
    for (const char* o : {"c", "d", "e", "f", "g"}) rest.emplace_back(16 * kMiB, o);
    EXPECT_EQ(held_room_in_use(), kHeldTextBudget);
    old.grow(16 * kMiB);
    EXPECT_FALSE(old.waited());
    EXPECT_EQ(held_room_in_use(), kHeldTextBudget + 8 * kMiB);
    Waiting young_grows(young, 16 * kMiB);
    ASSERT_TRUE(waiting_becomes(1));
    Waiting fresh(kMiB, "z");
    ASSERT_TRUE(waiting_becomes(2));

    old.release();
    young_grows.join();
    EXPECT_EQ(young.size(), 16 * kMiB);
    ASSERT_TRUE(waiting_becomes(1));
    EXPECT_FALSE(fresh.granted());
    rest.pop_back();
    fresh.join();
    EXPECT_TRUE(fresh.granted());
  }
  EXPECT_EQ(held_room_in_use(), 0u);
}

}  // namespace
}  // namespace kiv::json
