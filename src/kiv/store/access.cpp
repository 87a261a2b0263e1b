/*
 * Turns the grants file into an in-memory store and decides from it who may attach. Loading
 * reports no error to the caller: a fault becomes the `unreadable` flag and one diagnostic. The
 * gate looks at this node's own ids, then at that flag, and only then at the entries.
 */
#include "kiv/store/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/storefile.hpp"

namespace kiv::store {

AccessStore AccessStore::load() {
  auto path = access_path();
  if (!path) return {};
  return load_from(*path);
}

AccessStore AccessStore::load_from(const fs::path& path) {
  auto loaded = load_json_file<AccessStore>(path);
  if (loaded.fault) {
    loaded.value.unreadable = true;
    diag::emit("ACCESS_STORE", fmt::format("{} was {}; remote attach is denied to every other node",
                                     path.native(), loaded.fault->reason));
  }
  return std::move(loaded.value);
}

const AccessEntry* AccessStore::find(std::string_view endpoint) const {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const AccessEntry& e) { return e.endpoint == endpoint; });
  return it == entries.end() ? nullptr : &*it;
}

bool AccessStore::may_attach(std::string_view endpoint, std::string_view origin, std::span<const std::string> self_ids,
                             bool unlisted_ok) const {
  // Comes before the `unreadable` test, so this node is never locked out by a damaged file.
  if (std::find(self_ids.begin(), self_ids.end(), origin) != self_ids.end()) return true;
  if (unreadable) return false;
  const AccessEntry* entry = find(endpoint);
  // An entry with empty `nodes` is not the same as no entry: it denies every other origin.
  if (entry == nullptr) return unlisted_ok;
  return std::find(entry->nodes.begin(), entry->nodes.end(), origin) != entry->nodes.end();
}

}  // namespace kiv::store
