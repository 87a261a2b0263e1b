// Frame reader over arbitrary bytes: every outcome is an envelope or an error, and a reader that
// refuses a too-large length consumes nothing of the body.
#include <cstdint>
#include <cstdlib>

#include "kiv/proto/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::proto;
  MemoryStream in(std::vector<std::uint8_t>(data, data + size));
  for (int i = 0; i < 8; ++i) {
    auto before = in.position();
    auto env = codec::read_frame(in);
    if (!env) {
      if (env.error().message.starts_with("frame too large") && in.position() != before + 4) std::abort();
      break;
    }
    // What was read must write back as a frame that reads to the same envelope.
    MemoryStream out;
    if (!codec::write_frame(out, *env)) std::abort();
    auto again = codec::read_frame(out);
    if (!again || again->kind != env->kind || again->payload != env->payload) std::abort();
  }
  return 0;
}
