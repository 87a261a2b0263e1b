#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/clock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "kiv/net/endpoint/test_support_test.hpp"

namespace kiv::net::pairing {
namespace {

using namespace std::chrono_literals;

// A clock whose measurement blocks until the test lets it go, and which says where it ran.
class StuckClock final : public CeremonyClock {
 public:
  std::uint64_t now() override {
    ran_on = std::this_thread::get_id();
    release.get_future().wait();
    return 200;
  }
  std::uint64_t now_without_waiting() override { return 100; }
  std::promise<void> release;
  std::atomic<std::thread::id> ran_on{};
};

TEST(CeremonyClockRead, RunsOffTheWorkersAndIsBounded) {
  asio::thread_pool reads(1);
  testing::IoThreads io;
  auto clock = std::make_shared<StuckClock>();
  auto on_worker = [ex = reads.get_executor()](std::shared_ptr<CeremonyClock> c, std::chrono::milliseconds bound)
      -> asio::awaitable<std::pair<std::uint64_t, std::thread::id>> {
    const auto t = co_await async_now(std::move(c), bound, ex);
    co_return std::pair{t, std::this_thread::get_id()};
  };
  // The stuck measurement holds no worker: the bound gives the value known without waiting.
  auto [t, worker] = testing::await(asio::co_spawn(io.io, on_worker(clock, 50ms), asio::use_future));
  EXPECT_EQ(t, 100u);
  // On a loaded machine the measurement can start after the bound is up.
  for (int i = 0; i < 1000 && clock->ran_on.load() == std::thread::id{}; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(clock->ran_on.load(), worker);
  EXPECT_NE(clock->ran_on.load(), std::thread::id{});
  clock->release.set_value();

  // An answer within the bound is the clock's own.
  auto manual = std::make_shared<ManualCeremonyClock>(4242);
  EXPECT_EQ(testing::await(asio::co_spawn(io.io, on_worker(manual, 5000ms), asio::use_future)).first, 4242u);
}

// A bound already up when the read starts lets the waiter resume on another worker while the
// read is still being started; many at once on both workers, so a start that touched its frame
// after that would show (under the sanitizers).
TEST(CeremonyClockRead, ABoundAlreadyUpRacesNothing) {
  asio::thread_pool pool(1);
  testing::IoThreads io;
  auto clock = std::make_shared<ManualCeremonyClock>(7);
  auto reads = [ex = pool.get_executor()](std::shared_ptr<CeremonyClock> c) -> asio::awaitable<int> {
    int answered = 0;
    for (int i = 0; i < 200; ++i) {
      const auto t = co_await async_now(c, 0ms, ex);
      answered += t == 7 ? 1 : 0;
    }
    co_return answered;
  };
  auto a = asio::co_spawn(io.io, reads(clock), asio::use_future);
  auto b = asio::co_spawn(io.io, reads(clock), asio::use_future);
  EXPECT_EQ(testing::await(std::move(a)) + testing::await(std::move(b)), 400);
}

}  // namespace
}  // namespace kiv::net::pairing
