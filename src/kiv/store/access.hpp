#pragma once
// Per-endpoint attach grants: identity/trust/access.json. Read here; written by other programs.
//
// Without an entry for an endpoint every origin may attach. A file that exists but does not read
// fails closed: only this node itself may attach, to any endpoint.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;  // node ids that may attach
  std::vector<std::string> users;  // carried, never consulted
  bool operator==(const AccessEntry&) const = default;
};

struct AccessStore {
  std::vector<AccessEntry> entries;
  bool unreadable = false;  // the file exists but did not read or parse; not written

  static AccessStore load();  // empty when the home cannot be resolved
  static AccessStore load_from(const fs::path& path);

  // The first entry for the endpoint, or null.
  const AccessEntry* find(std::string_view endpoint) const;
  // The attach rule: `origin` may attach to `endpoint` when it is this node (one of `self_ids`),
  // or the store is readable and either lists the origin in the endpoint's entry, or has no
  // entry for the endpoint and `unlisted_ok` (the transport vouches for the origin).
  bool may_attach(std::string_view endpoint, std::string_view origin, std::span<const std::string> self_ids,
                  bool unlisted_ok = true) const;
  bool may_attach(std::string_view endpoint, std::string_view origin, std::string_view self_id) const {
    const std::string self(self_id);
    return may_attach(endpoint, origin, std::span(&self, 1));
  }

  bool operator==(const AccessStore&) const = default;
};

}  // namespace kiv::store

template <>
struct kiv::json::Schema<kiv::store::AccessEntry> {
  using T = kiv::store::AccessEntry;
  static constexpr std::string_view name = "AccessEntry";
  static constexpr auto fields =
      std::make_tuple(json::field("endpoint", &T::endpoint), json::defaulted("nodes", &T::nodes),
                      json::defaulted("users", &T::users));
};

template <>
struct kiv::json::Schema<kiv::store::AccessStore> {
  using T = kiv::store::AccessStore;
  static constexpr std::string_view name = "AccessStore";
  static constexpr auto fields = std::make_tuple(json::defaulted("entries", &T::entries));
};
