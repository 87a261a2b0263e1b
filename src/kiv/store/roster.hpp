#pragma once
// Which nodes belong to which subnet, and which were removed: identity/roster.json.
//
// A member and a tombstone are both keyed by the pair (pubkey_hex, subnet), compared byte for
// byte. Callers load the whole file, change the value and save it whole.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/storefile.hpp"

namespace kiv::store {

struct RosterStoreError {
  std::string detail;
  std::string text() const { return "roster store io: " + detail; }  // the one kind, Io
};

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json::Value> address;  // carried unchanged; never looked into
  std::string last_seen;
  std::uint64_t lease_epoch = 0;
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // Unix milliseconds in decimal, as the writers here put it
  bool operator==(const Tombstone&) const = default;
};

enum class MergeOutcome { Inserted = 0, Replaced = 1, Unchanged = 2 };

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  CorruptGuard guard;  // not written

  static RosterStore load();  // empty when the home cannot be resolved
  static RosterStore load_from(const fs::path& path);
  std::expected<void, RosterStoreError> save();
  std::expected<void, RosterStoreError> save_to(const fs::path& path);

  // Copies of the members and tombstones of one subnet, in list order.
  std::pair<std::vector<RosterEntry>, std::vector<Tombstone>> for_subnet(std::string_view subnet) const;
  // Inserts, or replaces the member of the pair only when the entry's lease_epoch is higher.
  MergeOutcome merge_member(RosterEntry entry);
  // Inserts or replaces whatever the epochs.
  void put_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                  std::string_view machine_id, std::optional<json::Value> address,
                  std::string_view last_seen, std::uint64_t lease_epoch);
  bool has_tombstone(std::string_view subnet, std::string_view pubkey_hex) const;
  // Keeps the first stamp when the pair already has a tombstone.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone of the pair; true when any was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);

  bool operator==(const RosterStore&) const = default;

 private:
  RosterEntry* find_member(std::string_view subnet, std::string_view pubkey_hex);
};

}  // namespace kiv::store

template <>
struct kiv::json::Schema<kiv::store::RosterEntry> {
  using T = kiv::store::RosterEntry;
  static constexpr std::string_view name = "RosterEntry";
  static constexpr auto fields = std::make_tuple(
      json::field("pubkey_hex", &T::pubkey_hex), json::field("subnet", &T::subnet),
      json::field("label", &T::label), json::field("machine_id", &T::machine_id),
      json::optional("address", &T::address, true), json::field("last_seen", &T::last_seen),
      json::field("lease_epoch", &T::lease_epoch));
};

template <>
struct kiv::json::Schema<kiv::store::Tombstone> {
  using T = kiv::store::Tombstone;
  static constexpr std::string_view name = "Tombstone";
  static constexpr auto fields =
      std::make_tuple(json::field("pubkey_hex", &T::pubkey_hex), json::field("subnet", &T::subnet),
                      json::field("stamp", &T::stamp));
};

template <>
struct kiv::json::Schema<kiv::store::RosterStore> {
  using T = kiv::store::RosterStore;
  static constexpr std::string_view name = "RosterStore";
  static constexpr auto fields = std::make_tuple(json::defaulted("members", &T::members),
                                                 json::defaulted("tombstones", &T::tombstones));
};
