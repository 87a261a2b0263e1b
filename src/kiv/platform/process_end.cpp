#include "kiv/platform/process_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kiv::platform {

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // A normal exit would have run it; without one a leak would go unseen.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace kiv::platform
