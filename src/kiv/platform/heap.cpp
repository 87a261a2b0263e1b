#include "kiv/platform/heap.hpp"

#include <malloc.h>

#include <mutex>

namespace kiv::platform {

namespace {
constexpr int kTrimThreshold = 2 << 20;
constexpr int kMmapThreshold = 1 << 20;
}  // namespace

void keep_heap_for_frames() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Either setting alone would freeze glibc's sliding thresholds at their defaults for the other.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

}  // namespace kiv::platform
