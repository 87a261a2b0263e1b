// The main of every test program. Each test stops what it brought up; threads started outside
// any group (a released child's waiter, a bounded run's drains) end with what they serve and are
// joined here, so the program ends by returning from main.
#include <chrono>

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/platform/thread_group.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!kiv::platform::process_threads().join(std::chrono::seconds(10))) {
    kiv::diag::emit("TEST_MAIN", "threads still running at the end");
  }
  return result;
}
