// Manifest text: reading never crashes, and whatever reads survives a write and an in-memory
// read back unchanged, as the profile overlay relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/manifest/manifest.hpp"

using namespace kiv::manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Manifest::parse(text);
  if (!parsed) {
    (void)parsed.error().text();
  }
  auto doc = toml::parse(text);
  if (!doc) return 0;
  const toml::Value root(std::move(*doc));
  auto m = Manifest::from_toml(root, Road::Document, text);
  if (!m) {
    (void)m.error().text();
    if (parsed) std::abort();
    return 0;
  }
  if (parsed.has_value() != Manifest::validate(*m).has_value()) std::abort();
  auto tree = write(*m);
  if (!tree) std::abort();  // every number read from TOML fits the tree
  auto back = Manifest::from_toml(*tree, Road::Memory);
  if (!back || !(*back == *m)) std::abort();
  return 0;
}
