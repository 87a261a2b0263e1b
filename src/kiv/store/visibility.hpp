#pragma once
// Whether an endpoint is hidden in a subnet: identity/visibility.json. Read here; written by
// other programs. A file that exists but does not read counts every endpoint as hidden.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

struct VisibilityStore {
  std::map<std::string, bool> default_hide;                      // endpoint -> hidden
  std::map<std::string, std::map<std::string, bool>> overrides;  // endpoint -> subnet -> hidden
  std::map<std::string, std::vector<std::string>> sync_subnets;  // carried, never consulted
  bool unreadable = false;  // the file exists but did not read or parse; not written

  static VisibilityStore load();  // empty when the home cannot be resolved
  static VisibilityStore load_from(const fs::path& path);

  bool default_hidden(std::string_view endpoint) const;
  std::optional<bool> override_for(std::string_view endpoint, std::string_view subnet) const;
  // The override for the pair; else true with `hide_new`; else default_hidden.
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new) const;

  bool operator==(const VisibilityStore&) const = default;
};

}  // namespace kiv::store

template <>
struct kiv::json::Schema<kiv::store::VisibilityStore> {
  using T = kiv::store::VisibilityStore;
  static constexpr std::string_view name = "VisibilityStore";
  static constexpr auto fields = std::make_tuple(json::defaulted("default_hide", &T::default_hide),
                                                 json::defaulted("overrides", &T::overrides),
                                                 json::defaulted("sync_subnets", &T::sync_subnets));
};
