#include "kiv/platform/thread_group.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

std::string own_name() {
  char buf[32] = {};
  (void)::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

// What a member starts, and what that starts, is joined with it; names are kept, cut to what
// Linux keeps.
TEST(ThreadGroup, JoinsWhatMembersStartDeepDown) {
  ThreadGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> inner_name;
  std::atomic<bool> inner_ran{false};
  ASSERT_TRUE(group.start("outer", [&, released] {
    ASSERT_TRUE(start_thread("inner-with-a-long-name", [&, released] {
      inner_name.set_value(own_name());
      released.wait();
      inner_ran = true;
    }));
  }));
  EXPECT_EQ(inner_name.get_future().get(), std::string("inner-with-a-long-name").substr(0, kThreadNameMax));
  // The outer one ends at once; the inner one keeps the group from being joined.
  EXPECT_FALSE(group.join(50ms));
  EXPECT_EQ(group.running(), 1u);
  release.set_value();
  EXPECT_TRUE(group.join(generous(10s)));
  EXPECT_TRUE(inner_ran);
  EXPECT_EQ(group.running(), 0u);
}

// A member's captures are gone once the join returns: what they held is released.
TEST(ThreadGroup, CapturesGoBeforeTheJoinReturns) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  {
    ThreadGroup group;
    ASSERT_TRUE(group.start("holder", [h = std::move(held)] { (void)*h; }));
    ASSERT_TRUE(group.join(generous(10s)));
    EXPECT_TRUE(watch.expired());
  }
}

// A thread started by one that is in no group is the process's.
TEST(ThreadGroup, OutsideAnyGroupIsTheProcesss) {
  std::promise<void> release;
  const std::size_t before = process_threads().running();
  ASSERT_TRUE(start_thread("loose", [f = release.get_future()]() mutable { f.wait(); }));
  EXPECT_EQ(process_threads().running(), before + 1);
  release.set_value();
  EXPECT_TRUE(process_threads().join(generous(10s)));
}

// A group dropped while a member runs leaves it to end by itself, without harm.
TEST(ThreadGroup, DroppedWithAMemberRunning) {
  std::promise<void> release;
  std::promise<void> ended;
  auto done = ended.get_future();
  {
    ThreadGroup group;
    ASSERT_TRUE(group.start("orphan", [f = release.get_future(), e = std::move(ended)]() mutable {
      f.wait();
      e.set_value();
    }));
  }
  release.set_value();
  EXPECT_EQ(done.wait_for(generous(10s)), std::future_status::ready);
}

}  // namespace
}  // namespace kiv::platform
