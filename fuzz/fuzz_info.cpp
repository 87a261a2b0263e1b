// info.json as the typed reader sees it: a record that reads round-trips through the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/json/record.hpp"
#include "kiv/store/info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = json::from_text<store::InfoJson>(text);
  if (!info) return 0;
  auto again = json::from_text<store::InfoJson>(json::to_compact(*info));
  if (!again || !(*again == *info)) std::abort();
  return 0;
}
