#pragma once
// The adapter registry: one directory per installed adapter under a root (the home's `adapters`),
// each with a `record.toml` saying where the adapter's manifest lives, and local profiles.
//
// Read anew on every call, never written here (the install tools write it), on the caller's
// thread. A record's `name` becomes a path component (the copy-mode manifest, local profiles), so
// a name that is not one plain component is a corrupt record.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/manifest/manifest.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/runtime/profile.hpp"

namespace kiv::runtime {

namespace fs = std::filesystem;

enum class RecordMode : std::uint8_t { Copy, Pointer };

// The content of `record.toml`: six keys, all required; others are ignored.
struct AdapterRecord {
  std::string name;
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;  // pointer mode: the manifest's directory or the manifest itself
  std::uint64_t registered_at_ms = 0;
  bool active = false;  // carried only: inactive adapters list and resolve like the others
  bool operator==(const AdapterRecord&) const = default;
};

// One usable entry: the record and its parsed, validated manifest.
struct LoadedAdapter {
  AdapterRecord record;
  Manifest manifest;
  bool operator==(const LoadedAdapter&) const = default;
};

class RegistryError {
 public:
  struct Io {
    platform::IoError error;
  };
  struct Manifest {
    ManifestError error;
  };
  struct NotRegistered {
    std::string name;
  };
  struct CorruptRecord {
    std::string what;
  };
  struct InvalidProfileName {
    std::string name;
  };
  struct ShadowsShippedProfile {
    std::string name;
  };
  struct ProfileNotFound {
    std::string name;
  };
  struct ProfileIsShipped {
    std::string name;
  };
  struct InvalidStringsPointer {
    std::string what;
  };
  struct PointerManifestMissing {
    std::string name;
    fs::path path;
  };
  using Variant = std::variant<Io, Manifest, NotRegistered, CorruptRecord, InvalidProfileName, ShadowsShippedProfile,
                               ProfileNotFound, ProfileIsShipped, InvalidStringsPointer, PointerManifestMissing>;

  RegistryError(Variant v) : v_(std::move(v)) {}
  RegistryError(platform::IoError e) : v_(Io{std::move(e)}) {}
  RegistryError(ManifestError e) : v_(Manifest{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  std::string text() const;

 private:
  Variant v_;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

fs::path record_path(const fs::path& root, std::string_view dir);        // root/dir/record.toml
fs::path copy_manifest_path(const fs::path& root, std::string_view name);  // root/name/manifest.toml
// source_dir/manifest.toml when source_dir is an existing directory, else source_dir itself.
fs::path pointer_manifest_path(std::string_view source_dir);
fs::path profiles_dir(const fs::path& root, std::string_view adapter);  // root/adapter/profiles
fs::path local_profile_path(const fs::path& root, std::string_view adapter, std::string_view profile);

// NotRegistered when root/dir/record.toml does not exist, Io when it cannot be read as UTF-8,
// CorruptRecord (carrying `dir`) when it is not a record or its name is not a plain component.
RegistryResult<AdapterRecord> read_adapter_record(const fs::path& root, std::string_view dir);
// Every readable record under root, by name bytes (entries are visited in name order, so equal
// names always come out the same way). Never fails; unreadable entries are left out silently.
std::vector<AdapterRecord> read_adapter_records(const fs::path& root);

// Io, PointerManifestMissing (pointer mode, nothing at the path) or Manifest.
RegistryResult<Manifest> load_record_manifest(const fs::path& root, const AdapterRecord& record);
// The entry, or nothing after one "ADAPTER_SKIP:{name} — {error}" line.
std::optional<LoadedAdapter> load_adapter_or_skip(const fs::path& root, const AdapterRecord& record);
// Every record whose manifest loads, in name order.
std::vector<LoadedAdapter> list_adapters(const fs::path& root);

// "adapter[:profile]" against a listing: the first entry of that name, with the profile applied
// (a shipped one first, else the local file).
RegistryResult<Manifest> resolve_adapter_spec(const std::vector<LoadedAdapter>& loaded, const fs::path& root,
                                              std::string_view spec);
// `adapter` is a listed record's name (a plain component).
RegistryResult<Manifest> resolve_with_profile(const Manifest& manifest, const fs::path& root, std::string_view adapter,
                                              const std::optional<std::string>& profile);
// The local profile document as a table value. InvalidProfileName for a name holding ':', '/',
// '\\', NUL or white space (checked before any path is built), ProfileNotFound, Io, or
// CorruptRecord ("profiles/<name>") when it is not TOML.
RegistryResult<toml::Value> load_local_profile(const fs::path& root, std::string_view adapter,
                                               std::string_view profile);

}  // namespace kiv::runtime

template <>
struct kiv::manifest::EnumInfo<kiv::runtime::RecordMode> {
  static constexpr std::string_view name = "RecordMode";
  static constexpr std::array<std::string_view, 2> texts{"copy", "pointer"};
};

template <>
struct kiv::manifest::Schema<kiv::runtime::AdapterRecord> {
  using R = kiv::runtime::AdapterRecord;
  static constexpr std::string_view name = "AdapterRecord";
  static constexpr auto fields = std::make_tuple(  //
      required("name", &R::name), required("kind", &R::kind), required("mode", &R::mode),
      required("source_dir", &R::source_dir), required("registered_at_ms", &R::registered_at_ms),
      required("active", &R::active));
};
