// Effects-log replay over arbitrary log text: never crashes, and a key never counts as both
// done and pending.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kiv/broker/effect.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Removed when the fuzzer exits (it ends by exit() when its time is up).
  static const struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("kiv-fuzz-effects-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch;
  static const fs::path path = scratch.dir / "effects.log";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  auto replayed = kiv::broker::EffectJournal::replay(path);
  if (!replayed) return 0;
  for (const auto& key : replayed->done)
    if (replayed->pending.contains(key)) std::abort();
  return 0;
}
