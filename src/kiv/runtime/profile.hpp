#pragma once
// Adapter profiles: partial manifests laid over an adapter's manifest, and the consent floor that
// lets a profile tighten a shell's consent settings but never loosen them.
//
// A profile is applied by writing the base manifest as a TOML value tree, merging the profile into
// it, reading the result back on the in-memory road and validating it. All pure: no file, no
// state, the caller's thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/manifest/manifest.hpp"

namespace kiv::runtime {

namespace toml = manifest::toml;
using manifest::Manifest;
using manifest::ManifestError;

// An adapter spec split at its first colon: "mock" has no profile, "mock:" the empty one, and in
// "mock:a:b" the profile is "a:b". Nothing is trimmed.
struct AdapterSpec {
  std::string adapter;
  std::optional<std::string> profile;
  bool operator==(const AdapterSpec&) const = default;
};
AdapterSpec split_adapter_spec(std::string_view spec);

// Tables merge key by key at any depth; any other pairing gives a copy of the overlay (arrays
// replace, never concatenate). A profile cannot remove a key. Never fails.
toml::Value merge_tables(const toml::Value& base, const toml::Value& overlay);

// The profile stored under `name` in the manifest's `profiles` table, applied. UnknownProfile
// when the table has no such entry.
std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest, std::string_view name);

// `profile` laid over `base`: Validation for a base that cannot be written, Parse when the merged
// tree does not read back (a profile that is not a table fails as the root's wrong type),
// the first broken rule, then the consent floor. `base` is never changed.
std::expected<Manifest, ManifestError> apply_profile(const Manifest& base, const toml::Value& profile);

// Refuses a result whose shell `require_approval`, else whose `over_cap`, is laxer than the
// base's. Only when both manifests have a [shell]; capability approvals are not compared.
std::expected<void, ManifestError> check_consent_floor(const Manifest& base, const Manifest& result);

}  // namespace kiv::runtime
