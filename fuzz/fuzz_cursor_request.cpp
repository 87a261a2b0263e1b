// The cursor-position-request matcher over output cut into arbitrary chunks finds exactly the
// requests a whole-buffer search finds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kiv/broker/reader.hpp"

static std::size_t count_whole(std::span<const std::uint8_t> b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= b.size(); ++i)
    if (b[i] == 0x1b && b[i + 1] == '[' && b[i + 2] == '6' && b[i + 3] == 'n') ++n;
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t step = data[0] % 16 + 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  kiv::broker::DsrMatchState state = 0;
  std::size_t found = 0;
  for (std::size_t off = 0; off < bytes.size(); off += step)
    found += kiv::broker::dsr_request_count(state, bytes.subspan(off, std::min(step, bytes.size() - off)));
  if (found != count_whole(bytes)) std::abort();
  return 0;
}
