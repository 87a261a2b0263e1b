#pragma once
// A text's bytes, as the byte-span interfaces under test take them.
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::platform::testing {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace kiv::platform::testing
