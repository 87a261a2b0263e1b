// The main of every test program: the nodes that tests bring up keep their runtime threads to
// the end, so the process ends without static destruction (see process_end.hpp).
#include <gtest/gtest.h>

#include "kiv/platform/process_end.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kiv::platform::end_process(RUN_ALL_TESTS());
}
