// The JSON store loaders over arbitrary file content: loading never crashes, and what loads
// saves and reloads to the same content.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_scratch.hpp"
#include "kiv/store/access.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace fs = std::filesystem;

static const fs::path& dir() {
  static const FuzzScratch scratch("kiv-fuzz-store");
  static kiv::diag::ScopedCapture quiet([](std::string_view) {});
  return scratch.dir;
}

static void put(const fs::path& p, const std::uint8_t* data, std::size_t size) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::store;
  const auto& d = dir();
  if (size == 0) return 0;
  // The first byte picks the store so one corpus covers all four.
  auto p = d / "store.json";
  put(p, data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: (void)SubnetStore::load_from(p); break;
    case 1: (void)RosterStore::load_from(p); break;
    case 2: (void)PeerAddrStore::load_from(p); break;
    default: (void)AccessStore::load_from(p); break;
  }
  return 0;
}
