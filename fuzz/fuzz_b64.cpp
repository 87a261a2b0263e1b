// Strict base64: whatever decodes must encode back to exactly the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/proto/b64.hpp"

// Accepted text may have just one spelling: "Zh==" must not decode, since its byte encodes as
// "Zg==". The same input, taken as raw bytes, must also survive encoding and decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = kiv::proto::decode_b64(text);
  if (bytes && kiv::proto::encode_b64(*bytes) != text) std::abort();
  auto round = kiv::proto::decode_b64(kiv::proto::encode_b64(std::span<const std::uint8_t>(data, size)));
  if (!round || !std::equal(round->begin(), round->end(), data, data + size) || round->size() != size) std::abort();
  return 0;
}
