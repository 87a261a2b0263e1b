/*
 * Turns the directories under a root into adapters and specs into manifests, in steps that build
 * on each other. Records are read and checked first, each record then leads to its manifest, and a
 * spec picks one loaded entry and lays a profile over a copy of its manifest. Single-item
 * functions hand their failure up as a RegistryError, while the two listing functions absorb it: a
 * bad record vanishes silently, a manifest that does not load leaves one diagnostic line. No state
 * is kept between calls, so a listing can be older than the profile files read when a spec is
 * resolved against it.
 */
#include "kiv/runtime/adapter_registry.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <system_error>

#include "kiv/platform/diag.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/text.hpp"

namespace kiv::runtime {

namespace {

using manifest::Road;

// A metadata failure of whatever kind counts as absence, so callers answer NotRegistered or
// ProfileNotFound. Once this succeeds, a read that fails is reported as Io instead.
bool metadata_readable(const fs::path& p) { return store::file_metadata(p).has_value(); }

// Each scalar value of well-formed UTF-8; an ill-formed byte is passed over (it is no white space).
bool holds_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xC2 >> 5 is 0x6, so two bytes; 0xE2 >> 4
    // is 0xE, so three. A continuation byte such as 0xA0 matches no pattern and gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The length test comes before substr so that a sequence cut off by the end of the string is
    // not taken as whole. Stepping one byte, not n, keeps a good character behind a broken lead
    // visible: in C2 20 the C2 is passed over and the space is still found.
    if (n == 0 || i + n > s.size() || !store::is_valid_utf8(s.substr(i, n))) {
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. C2 A0 gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (store::is_white_space(c)) return true;
    i += n;
  }
  return false;
}

bool valid_profile_name(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. An empty name passes, and so does "..", which stays one component once ".toml"
  // is appended.
  return name.find_first_of(std::string_view(":/\\\0", 4)) == std::string_view::npos && !holds_white_space(name);
}

}  // namespace

std::string RegistryError::text() const {
  // The last branch has no type test and takes whatever is left, here PointerManifestMissing. A
  // new alternative needs its own branch above it, or it is formatted as a missing pointer
  // manifest or fails to compile.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io>) return "io: " + e.error.text();
        else if constexpr (std::is_same_v<E, Manifest>) return "manifest invalid: " + e.error.text();
        else if constexpr (std::is_same_v<E, NotRegistered>) return "adapter not registered: " + e.name;
        else if constexpr (std::is_same_v<E, CorruptRecord>) return "corrupt adapter record: " + e.what;
        else if constexpr (std::is_same_v<E, InvalidProfileName>) {
          return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", e.name);
        } else if constexpr (std::is_same_v<E, ShadowsShippedProfile>) {
          return fmt::format("local profile '{}' would shadow a shipped profile of the same name", e.name);
        } else if constexpr (std::is_same_v<E, ProfileNotFound>) return "local profile not found: " + e.name;
        else if constexpr (std::is_same_v<E, ProfileIsShipped>) {
          return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable", e.name);
        } else if constexpr (std::is_same_v<E, InvalidStringsPointer>) return "invalid [strings] file pointer: " + e.what;
        else {
          return fmt::format(
              "adapter '{}' is registered as a pointer but its manifest is not present yet at {} — the adapter's "
              "binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the installer or "
              "`kiv adapter add`) so the source tree exists, then retry.",
              e.name, e.path.string());
        }
      },
      v_);
}

fs::path record_path(const fs::path& root, std::string_view dir) {
  return store::path_join(store::path_join(root, dir), "record.toml");
}

fs::path copy_manifest_path(const fs::path& root, std::string_view name) {
  return store::path_join(store::path_join(root, name), "manifest.toml");
}

fs::path pointer_manifest_path(std::string_view source_dir) {
  const fs::path dir(source_dir);
  std::error_code ec;
  // With the error_code overload a failed check does not throw but reads as "not a directory". The
  // path itself is then tried, and the caller's read reports what is wrong with it.
  if (fs::is_directory(dir, ec)) return store::path_join(dir, "manifest.toml");
  return dir;
}

fs::path profiles_dir(const fs::path& root, std::string_view adapter) {
  return store::path_join(store::path_join(root, adapter), "profiles");
}

fs::path local_profile_path(const fs::path& root, std::string_view adapter, std::string_view profile) {
  return store::path_join(profiles_dir(root, adapter), std::string(profile) + ".toml");
}

RegistryResult<AdapterRecord> read_adapter_record(const fs::path& root, std::string_view dir) {
  const fs::path path = record_path(root, dir);
  if (!metadata_readable(path)) return std::unexpected(RegistryError(RegistryError::NotRegistered{std::string(dir)}));
  auto text = store::read_to_string(path);
  if (!text) return std::unexpected(RegistryError(std::move(text.error())));
  // Carries the directory, not the record's name, which may be unreadable or the very thing being
  // refused.
  const auto corrupt = [&] { return std::unexpected(RegistryError(RegistryError::CorruptRecord{std::string(dir)})); };
  auto doc = toml::parse(*text);
  if (!doc) return corrupt();
  const toml::Value root_value(std::move(*doc));
  auto record = manifest::read<AdapterRecord>(root_value, Road::Document, *text);
  // The name is joined under the root; anything but one plain component would step elsewhere.
  if (!record || !store::is_plain_name(record->name)) return corrupt();
  return std::move(*record);
}

std::vector<AdapterRecord> read_adapter_records(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that does not exist is an empty registry, not an error.
  if (ec) return {};
  // A failure part way through the listing keeps the names gathered so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Plain files are collected too; they drop out below because no record.toml can be found
    // beneath them.
    names.push_back(store::utf8_lossy(it->path().filename().native()));
  }
  // The listing order is the file system's; byte order keeps equal record names in a fixed order.
  std::sort(names.begin(), names.end());
  std::vector<AdapterRecord> records;
  for (const auto& name : names) {
    if (auto r = read_adapter_record(root, name)) records.push_back(std::move(*r));
  }
  // Stability carries the directory order over to records of equal name, and that order decides
  // which of them a spec selects.
  std::stable_sort(records.begin(), records.end(),
                   [](const AdapterRecord& a, const AdapterRecord& b) { return a.name < b.name; });
  return records;
}

RegistryResult<Manifest> load_record_manifest(const fs::path& root, const AdapterRecord& record) {
  const bool pointer = record.mode == RecordMode::Pointer;
  // Copy mode looks under the record's name, not the directory the record was found in: a record
  // in "1" named "c" loads root/c/manifest.toml.
  const fs::path path = pointer ? pointer_manifest_path(record.source_dir) : copy_manifest_path(root, record.name);
  auto text = store::read_to_string(path);
  if (!text) {
    // Only a pointer whose target is absent gets the hint about completing the install; a
    // copy-mode manifest that is absent stays a plain Io error. The error shows source_dir as
    // recorded, even when the path tried was manifest.toml inside it.
    if (pointer && text.error().kind == platform::IoErrorKind::NotFound) {
      return std::unexpected(
          RegistryError(RegistryError::PointerManifestMissing{record.name, fs::path(record.source_dir)}));
    }
    return std::unexpected(RegistryError(std::move(text.error())));
  }
  auto m = Manifest::parse(*text);
  if (!m) return std::unexpected(RegistryError(std::move(m.error())));
  return std::move(*m);
}

std::optional<LoadedAdapter> load_adapter_or_skip(const fs::path& root, const AdapterRecord& record) {
  auto m = load_record_manifest(root, record);
  if (!m) {
    // Both from files: a name may hold any character, and a parse error quotes the manifest.
    diag::emit_line(fmt::format("ADAPTER_SKIP:{} — {}", diag::escaped(record.name), diag::escaped(m.error().text())));
    return std::nullopt;
  }
  return LoadedAdapter{record, std::move(*m)};
}

std::vector<LoadedAdapter> list_adapters(const fs::path& root) {
  std::vector<LoadedAdapter> out;
  for (const auto& record : read_adapter_records(root)) {
    if (auto loaded = load_adapter_or_skip(root, record)) out.push_back(std::move(*loaded));
  }
  return out;
}

RegistryResult<Manifest> resolve_adapter_spec(const std::vector<LoadedAdapter>& loaded, const fs::path& root,
                                              std::string_view spec) {
  const AdapterSpec s = split_adapter_spec(spec);
  // Names match byte for byte, so "Mock" does not find "mock".
  const auto it = std::find_if(loaded.begin(), loaded.end(),
                               [&](const LoadedAdapter& a) { return a.record.name == s.adapter; });
  if (it == loaded.end()) return std::unexpected(RegistryError(RegistryError::NotRegistered{s.adapter}));
  return resolve_with_profile(it->manifest, root, s.adapter, s.profile);
}

RegistryResult<Manifest> resolve_with_profile(const Manifest& manifest, const fs::path& root, std::string_view adapter,
                                              const std::optional<std::string>& profile) {
  // "mock" has no profile and ends here; "mock:" has an empty one and goes on to the lookups.
  if (!profile) return Manifest::clone(manifest);
  auto wrap = [](std::expected<Manifest, ManifestError> r) -> RegistryResult<Manifest> {
    if (!r) return std::unexpected(RegistryError(std::move(r.error())));
    return std::move(*r);
  };
  // Shipped names are looked up before the local name rules apply, so a shipped "a:b" resolves
  // although a local profile could not be called that. It also means a local file of the same name
  // is not read.
  if (manifest.profiles.contains(*profile)) return wrap(apply_shipped_profile(manifest, *profile));
  auto doc = load_local_profile(root, adapter, *profile);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return wrap(apply_profile(manifest, *doc));
}

RegistryResult<toml::Value> load_local_profile(const fs::path& root, std::string_view adapter,
                                               std::string_view profile) {
  if (!valid_profile_name(profile)) {
    return std::unexpected(RegistryError(RegistryError::InvalidProfileName{std::string(profile)}));
  }
  const fs::path path = local_profile_path(root, adapter, profile);
  if (!metadata_readable(path)) return std::unexpected(RegistryError(RegistryError::ProfileNotFound{std::string(profile)}));
  auto text = store::read_to_string(path);
  if (!text) return std::unexpected(RegistryError(std::move(text.error())));
  auto doc = toml::parse(*text);
  // The parser's own message is dropped; only the profile's name is reported.
  if (!doc) return std::unexpected(RegistryError(RegistryError::CorruptRecord{"profiles/" + std::string(profile)}));
  return toml::Value(std::move(*doc));
}

}  // namespace kiv::runtime
