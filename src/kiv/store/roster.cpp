/*
 * Holds subnet members and tombstones in two vectors, searched linearly, and moves them to and
 * from a JSON file. A fault met while loading is noted in the guard, which is asked again before a
 * save, so the object that was loaded must be the one that is saved. Edits stay in memory until
 * then. The two lists are independent: changing one leaves the other alone, so a caller who wants
 * both changed makes both calls.
 */
#include "kiv/store/roster.hpp"

#include <algorithm>

namespace kiv::store {

namespace {
constexpr std::string_view kRosterDiagTag = "ROSTER_STORE";
}

RosterStore RosterStore::load() {
  auto path = roster_path();
  if (!path) return {};
  return load_from(*path);
}

RosterStore RosterStore::load_from(const fs::path& path) {
  auto loaded = load_json_file<RosterStore>(path);
  // A value comes back even when there was a fault; noting the fault here is what lets a later
  // save know about it.
  if (loaded.fault) loaded.value.guard.note(path, std::move(*loaded.fault));
  // A member of a local is not moved implicitly on return, so without std::move the whole store
  // would be copied.
  return std::move(loaded.value);
}

std::expected<void, RosterStoreError> RosterStore::save() {
  auto path = roster_path();
  if (!path) return std::unexpected(RosterStoreError{path.error().text()});
  return save_to(*path);
}

std::expected<void, RosterStoreError> RosterStore::save_to(const fs::path& path) {
  // Must come before the write: when the guard refuses, the function returns and the file is not
  // written.
  if (auto g = guard.before_save(path, kRosterDiagTag); !g) {
    return std::unexpected(RosterStoreError{g.error().text()});
  }
  if (auto r = save_store_text(path, json::to_pretty(*this)); !r) {
    return std::unexpected(RosterStoreError{r.error().text()});
  }
  return {};
}

std::pair<std::vector<RosterEntry>, std::vector<Tombstone>> RosterStore::for_subnet(
    std::string_view subnet) const {
  std::pair<std::vector<RosterEntry>, std::vector<Tombstone>> out;
  for (const auto& m : members) {
    if (m.subnet == subnet) out.first.push_back(m);
  }
  for (const auto& t : tombstones) {
    if (t.subnet == subnet) out.second.push_back(t);
  }
  return out;
}

// The pointer goes into `members`, so it is good only until that vector next grows or shrinks.
RosterEntry* RosterStore::find_member(std::string_view subnet, std::string_view pubkey_hex) {
  auto it = std::find_if(members.begin(), members.end(), [&](const RosterEntry& m) {
    return m.pubkey_hex == pubkey_hex && m.subnet == subnet;
  });
  return it == members.end() ? nullptr : &*it;
}

// Tombstones are not consulted, so an entry for a removed pair still goes in unless the caller
// checks has_tombstone first.
MergeOutcome RosterStore::merge_member(RosterEntry entry) {
  RosterEntry* stored = find_member(entry.subnet, entry.pubkey_hex);
  if (stored == nullptr) {
    members.push_back(std::move(entry));
    return MergeOutcome::Inserted;
  }
  // With epoch 5 stored, 6 replaces the entry, while 5 or 4 leaves it as it is, even if other
  // fields differ.
  if (entry.lease_epoch > stored->lease_epoch) {
    *stored = std::move(entry);
    return MergeOutcome::Replaced;
  }
  return MergeOutcome::Unchanged;
}

void RosterStore::put_member(std::string_view subnet, std::string_view pubkey_hex,
                             std::string_view label, std::string_view machine_id,
                             std::optional<json::Value> address, std::string_view last_seen,
                             std::uint64_t lease_epoch) {
  // The order follows RosterEntry, key before subnet, the reverse of the parameters; both are
  // strings, so a swap would compile. Copying before the lookup also lets the views point into the
  // very entry that is overwritten.
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet),     std::string(label),
                    std::string(machine_id), std::move(address),      std::string(last_seen),
                    lease_epoch};
  if (RosterEntry* stored = find_member(subnet, pubkey_hex)) {
    *stored = std::move(entry);
    return;
  }
  members.push_back(std::move(entry));
}

bool RosterStore::has_tombstone(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view stamp) {
  if (has_tombstone(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  // add_tombstone never adds a second one for a pair, but a loaded list might hold duplicates, so
  // the search does not stop at the first match.
  auto removed = std::erase_if(tombstones, [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
  return removed > 0;
}

}  // namespace kiv::store
