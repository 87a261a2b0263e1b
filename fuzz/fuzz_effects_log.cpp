// Effects-log replay over arbitrary log text: never crashes, and a key never counts as both
// done and pending.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_scratch.hpp"
#include "kiv/broker/effect.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzScratch scratch("kiv-fuzz-effects");
  static const fs::path path = scratch.dir / "effects.log";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  auto replayed = kiv::broker::EffectJournal::replay(path);
  if (!replayed) return 0;
  for (const auto& key : replayed->done)
    if (replayed->pending.contains(key)) std::abort();
  return 0;
}
