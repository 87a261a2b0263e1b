/*
 * Splits adapter specs and builds a new manifest from a base and a partial overlay.
 * apply_shipped_profile only finds the overlay in the manifest's own table and passes it to
 * apply_profile, which serializes the base, merges with merge_tables, reads the tree back,
 * validates it and finally calls check_consent_floor. Each stage returns at its first error, so
 * the order of the stages decides which fault a caller sees.
 */
#include "kiv/runtime/profile.hpp"

#include <fmt/format.h>

#include <utility>

namespace kiv::runtime {

using manifest::Node;
using manifest::Road;

AdapterSpec split_adapter_spec(std::string_view spec) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), std::nullopt};
  // For "mock:" the colon is at 4 and the second substr starts at 5, the length of the text; that
  // is still valid and gives the empty profile.
  return {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
}

toml::Value merge_tables(const toml::Value& base, const toml::Value& overlay) {
  const auto* b = base.get_if<toml::Table>();
  const auto* o = overlay.get_if<toml::Table>();
  if (b == nullptr || o == nullptr) return overlay;
  // Starting from a copy of the base keeps the keys that the overlay does not name.
  toml::Table out = *b;
  for (const auto& [key, value] : o->entries) {
    auto it = out.entries.find(key);
    if (it != out.entries.end()) {
      // A key known to both keeps its place in the order; only its value changes, by the same rule
      // one level down.
      it->second = merge_tables(it->second, value);
      continue;
    }
    // A document table keeps its key order complete, or its readers fall back to byte order.
    if (!out.order.empty()) out.order.push_back(toml::Key{key, value.span});
    out.entries.emplace(key, value);
  }
  return toml::Value(std::move(out));
}

std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest, std::string_view name) {
  auto it = manifest.profiles.find(std::string(name));
  if (it == manifest.profiles.end()) {
    return std::unexpected(ManifestError(ManifestError::UnknownProfile{std::string(name)}));
  }
  // The profile lies inside `manifest` itself, which works because apply_profile only reads both
  // of its arguments.
  return apply_profile(manifest, it->second);
}

std::expected<Manifest, ManifestError> apply_profile(const Manifest& base, const toml::Value& profile) {
  // Fails for values TOML cannot hold, such as a count of 2^63, one more than its signed 64-bit
  // integers reach.
  auto tree = Manifest::to_toml(base);
  if (!tree) return std::unexpected(manifest::validation_error("profile base serialize failed: " + tree.error().message));
  const toml::Value merged = merge_tables(toml::Value(std::move(*tree)), profile);
  // The in-memory reader takes a root array by position; a profile that replaced the whole tree
  // with one would turn the manifest into another, so only a table is a manifest here.
  if (!merged.is<toml::Table>()) {
    return std::unexpected(ManifestError(ManifestError::Parse{
        Node(merged, Road::Memory, {}).invalid_type(manifest::expecting_struct<Manifest>())}));
  }
  auto result = Manifest::from_toml(merged, Road::Memory);
  if (!result) return std::unexpected(ManifestError(ManifestError::Parse{std::move(result.error())}));
  if (auto ok = Manifest::validate(*result); !ok) return std::unexpected(std::move(ok.error()));
  // Compared last, on the manifest as read back, so defaults filled in by the reader count like
  // written values.
  if (auto ok = check_consent_floor(base, *result); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*result);
}

std::expected<void, ManifestError> check_consent_floor(const Manifest& base, const Manifest& result) {
  // Without a shell on both sides there is no pair of settings to compare.
  if (!base.shell || !result.shell) return {};
  const auto& b = *base.shell;
  const auto& r = *result.shell;
  // A higher rank is stricter. The comparison is strict, so an unchanged setting passes: from
  // Always to None is refused, from Remembered to Remembered is not.
  if (manifest::rank(r.require_approval) < manifest::rank(b.require_approval)) {
    return std::unexpected(manifest::validation_error(fmt::format(
        "profile loosens a consent floor: require_approval {} is laxer than parent {} (tighten-only)",
        manifest::display_name(r.require_approval), manifest::display_name(b.require_approval))));
  }
  if (manifest::rank(r.over_cap) < manifest::rank(b.over_cap)) {
    return std::unexpected(manifest::validation_error(
        fmt::format("profile loosens a consent floor: over_cap {} is laxer than parent {} (tighten-only)",
                    manifest::display_name(r.over_cap), manifest::display_name(b.over_cap))));
  }
  return {};
}

}  // namespace kiv::runtime
