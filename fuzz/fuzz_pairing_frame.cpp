// Pairing frame decoder: arbitrary bytes decode to an error or to a frame that encodes and
// decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "kiv/net/pairing/frame.hpp"

namespace {

using kiv::net::pairing::Bytes;
using kiv::net::pairing::wire::PairingFrame;

// Turns a decoded frame back into bytes by picking, from the type its body holds, the matching
// static encoder and passing it the fields the decoder filled in.
Bytes encode(const PairingFrame& f) {
  using F = PairingFrame;
  return std::visit(
      [](const auto& k) -> Bytes {
        using K = std::decay_t<decltype(k)>;
        // A type added to the body variant needs its own branch here: without one the lambda still
        // compiles, but runs off its end without returning a value.
        if constexpr (std::is_same_v<K, F::Hello>) return F::encode_hello(k.subnet, k.step, k.intro);
        if constexpr (std::is_same_v<K, F::Announce>) return F::encode_announce(k.epoch);
        if constexpr (std::is_same_v<K, F::Spake1>) return F::encode_spake1(k.message);
        if constexpr (std::is_same_v<K, F::Spake2>) return F::encode_spake2(k.message, k.tag);
        if constexpr (std::is_same_v<K, F::Confirm>) return F::encode_confirm(k.tag);
        if constexpr (std::is_same_v<K, F::Done>) return F::encode_done(k.ok);
        if constexpr (std::is_same_v<K, F::Seed>) return F::encode_seed(k.seed, k.epoch, k.members, k.tombstones);
        if constexpr (std::is_same_v<K, F::Abort>) return F::encode_abort(k.reason, k.detail);
      },
      f.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = PairingFrame::decode(std::span<const std::uint8_t>(data, size));
  if (!frame) {
    // Bad bytes may be refused only with the Protocol kind; an error of another kind counts as a
    // failure.
    if (frame.error().kind() != kiv::net::pairing::wire::PairingError::Kind::Protocol) std::abort();
    return 0;
  }
  // The frames are compared, not the bytes, so input that encodes back differently still passes if
  // it decodes to an equal frame.
  auto again = PairingFrame::decode(encode(*frame));
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
