#pragma once
// The agents registry, `.registry` in the directory the caller gives (the owlery): agent id to
// the address it takes messages at and its process id. Other programs register agents; this
// side looks them up, drops the dead and removes one on request. Every call opens its own
// connection.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/store/db.hpp"

namespace kiv::store {

inline constexpr std::string_view kRegistryFile = ".registry";

// Creates the directory (errors ignored: the open then fails), opens and configures .registry
// and makes sure the agents table exists.
DbResult<Db> open_registry(const std::filesystem::path& dir);

// Lookups never fail: no registry, no row or a value of the wrong kind give none. A pid must be
// an integer in 0..4294967295.
std::optional<std::uint32_t> agent_pid(std::string_view id, const std::filesystem::path& dir);
std::optional<std::string> agent_address(std::string_view id, const std::filesystem::path& dir);
// Prunes first (its error ignored), then looks the address up.
std::optional<std::string> live_agent_address(std::string_view id, const std::filesystem::path& dir);

DbResult<void> remove_agent(std::string_view id, const std::filesystem::path& dir);

// Deletes every registration whose agent is not live (agent_is_online with the directory as the
// perch root). Rows whose id or pid cannot be read are left alone. A row is deleted only while
// it still holds the pid that was judged dead, so an agent that re-registered meanwhile stays;
// all deletions are one immediate transaction.
DbResult<void> prune_dead_agents(const std::filesystem::path& dir);

// The same with another liveness judge (id, pid) -> live.
using AgentLiveness = std::function<bool(std::string_view id, std::uint32_t pid)>;
DbResult<void> prune_dead_agents(const std::filesystem::path& dir, const AgentLiveness& is_live);

}  // namespace kiv::store
