#pragma once
// The subnets this node belongs to, with their seeds: identity/subnet.json.
//
// Callers load the whole file, change the value and save it whole. The file holds the subnet
// seeds, so it (and every temporary file of its replacement) is created 0600.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/storefile.hpp"

namespace kiv::store {

// The pairing seed's length.
inline constexpr std::size_t kSubnetSeedLen = 20;
using SubnetSeed = std::array<std::uint8_t, kSubnetSeedLen>;

struct SubnetStoreError {
  enum class Kind { AlreadyExists, NotFound, Io };
  Kind kind;
  std::string detail;  // the subnet name, or the underlying failure's text

  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
  std::string text() const;
};

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  // The 20 bytes of `seed_hex`, or none when it is not exactly 40 hex digits.
  std::optional<SubnetSeed> seed() const;

  bool operator==(const SubnetRecord&) const = default;
};

std::string seed_to_hex(const SubnetSeed& seed);
std::optional<SubnetSeed> seed_from_hex(std::string_view hex);
// Whole seconds since the Unix epoch in decimal; "0" before it.
std::string created_now();

struct SubnetStore {
  std::vector<SubnetRecord> subnets;
  CorruptGuard guard;  // not written

  static SubnetStore load();  // empty when the home cannot be resolved
  static SubnetStore load_from(const fs::path& path);
  std::expected<void, SubnetStoreError> save();
  std::expected<void, SubnetStoreError> save_to(const fs::path& path);

  SubnetRecord* find(std::string_view name);
  const SubnetRecord* find(std::string_view name) const;
  // Appends a new record; AlreadyExists (and no change) when the name is present.
  std::expected<std::reference_wrapper<SubnetRecord>, SubnetStoreError> create(
      std::string_view name, const SubnetSeed& seed, std::uint64_t epoch);
  void retain_subnets(const std::function<bool(const SubnetRecord&)>& keep);

  bool operator==(const SubnetStore&) const = default;
};

}  // namespace kiv::store

template <>
struct kiv::json::Schema<kiv::store::SubnetRecord> {
  using T = kiv::store::SubnetRecord;
  static constexpr std::string_view name = "SubnetRecord";
  static constexpr auto fields = std::make_tuple(
      json::field("name", &T::name), json::field("seed_hex", &T::seed_hex),
      json::field("epoch", &T::epoch), json::optional("prev_seed_hex", &T::prev_seed_hex, true),
      json::optional("user", &T::user), json::field("created", &T::created),
      json::defaulted("hide_new_endpoints", &T::hide_new_endpoints));
};

template <>
struct kiv::json::Schema<kiv::store::SubnetStore> {
  using T = kiv::store::SubnetStore;
  static constexpr std::string_view name = "SubnetStore";
  static constexpr auto fields = std::make_tuple(json::defaulted("subnets", &T::subnets));
};
