#pragma once
// Surfacing notifications to a perch that wakes: every undismissed notification of the node's
// subnets that the perch may see, has not seen and that was not surfaced within the cooldown is
// delivered to the perch as a "notify" EVENT record, recorded as seen by it and as surfaced now,
// and handed to the perch's hosted shells through their adapters' `notif` role.
//
// A record that could not even be spooled was not surfaced: nothing is marked and no role runs,
// so the next wake tries it again.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/runtime/command.hpp"
#include "kiv/runtime/launch.hpp"
#include "kiv/services/msgwire.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::services {

// The node's subnets (name, hide_new_endpoints) in subnet.json's order, and visibility.json.
struct SurfaceContext {
  std::vector<std::pair<std::string, bool>> subnets;
  store::VisibilityStore visibility;

  // From the home's identity files; missing or unreadable ones give their empty stores.
  static SurfaceContext load();
};

struct SurfaceOutcome {
  enum class Kind : std::uint8_t {
    Surfaced,     // delivered (live, spooled, or to no target), marked seen and surfaced
    AlreadySeen,  // the perch is in `seen`
    CoolingDown,  // surfaced less than the cooldown ago
    Hidden,       // the perch is hidden in the subnet
    Undelivered,  // the record could not be stored: nothing marked, no role launched
  };
  Kind kind;
  std::string notif_id;
  std::optional<DeliveryOutcome> delivery;  // Surfaced and Undelivered

  bool operator==(const SurfaceOutcome&) const = default;
};

using SurfaceResult = std::expected<std::vector<SurfaceOutcome>, std::string>;

// The "notify" record: from, notif_id, subnet, and the body.
std::string notify_record(const store::NotifRecord& notif);
// notif_id, notif_from, notif_subnet, notif_body.
runtime::SubstitutionMap notif_vars(const store::NotifRecord& notif);

// One outcome per notification examined, subnet by subnet. `root` is the registry directory of
// delivery and the root of the perch's shells; `now` and `cooldown_ms` in milliseconds.
SurfaceResult surface_notifs(store::NotifStore& store, std::string_view perch, const SurfaceContext& context,
                             const std::filesystem::path& root, std::uint64_t now, std::uint64_t cooldown_ms);

// Launches, once per registered shell adapter that one of the owner's shells names (by its
// adapter part: "mock:quiet" names mock) and that declares [session.notif], that role with the
// notification's variables. The number launched; a launch that fails is one
// NOTIF_SHELL_RENDER_DROP line.
std::size_t deliver_notif_to_shells(const std::filesystem::path& root, std::string_view owner,
                                    const store::NotifRecord& notif);

// The runtime's `notif` role started with notif_vars; its pid, or the error's text.
std::expected<std::uint32_t, std::string> render_notif(runtime::RoleLauncher& runtime,
                                                      const store::NotifRecord& notif);

}  // namespace kiv::services
