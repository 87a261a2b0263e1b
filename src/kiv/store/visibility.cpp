/*
 * Answers whether an endpoint is hidden, from a store read out of one JSON file. A load fault is
 * emitted as a diagnostic and kept as a flag in the returned store. Only is_hidden tests that
 * flag; the two lookups beneath it see just the maps.
 */
#include "kiv/store/visibility.hpp"

#include <fmt/format.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/storefile.hpp"

namespace kiv::store {

VisibilityStore VisibilityStore::load() {
  auto path = visibility_path();
  // Leaves unreadable false, so here only hide_new can hide an endpoint.
  if (!path) return {};
  return load_from(*path);
}

VisibilityStore VisibilityStore::load_from(const fs::path& path) {
  auto loaded = load_json_file<VisibilityStore>(path);
  if (loaded.fault) {
    loaded.value.unreadable = true;
    diag::emit("VISIBILITY_STORE", fmt::format("{} was {}; every endpoint counts as hidden",
                                         path.native(), loaded.fault->reason));
  }
  // A member is not moved implicitly on return.
  return std::move(loaded.value);
}

bool VisibilityStore::default_hidden(std::string_view endpoint) const {
  auto it = default_hide.find(std::string(endpoint));
  return it != default_hide.end() && it->second;
}

std::optional<bool> VisibilityStore::override_for(std::string_view endpoint,
                                                  std::string_view subnet) const {
  auto outer = overrides.find(std::string(endpoint));
  if (outer == overrides.end()) return std::nullopt;
  auto inner = outer->second.find(std::string(subnet));
  if (inner == outer->second.end()) return std::nullopt;
  return inner->second;
}

bool VisibilityStore::is_hidden(std::string_view endpoint, std::string_view subnet,
                                bool hide_new) const {
  if (unreadable) return true;
  // A stored false ends the search here, showing the endpoint even with hide_new set.
  if (auto o = override_for(endpoint, subnet)) return *o;
  if (hide_new) return true;
  return default_hidden(endpoint);
}

}  // namespace kiv::store
