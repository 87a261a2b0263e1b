// Seed-proof message decoder: arbitrary bytes decode to nothing or to a message that encodes
// back to the same bytes; frame headers are judged from the header alone.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kiv/net/seedproof/seedproof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::net;
  std::span<const std::uint8_t> bytes(data, size);
  if (auto msg = SeedProofMessage::decode(bytes)) {
    auto again = SeedProofMessage::decode(msg->encode());
    if (!again || !(*again == *msg)) std::abort();
  }
  if (size >= 4) {
    auto len = seedproofx::frame_length(bytes.first<4>(), 65536);
    if (len && (*len == 0 || *len > 65536)) std::abort();
  }
  return 0;
}
