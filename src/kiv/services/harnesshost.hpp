#pragma once
// Bringing a harness adapter's session up in a broker: the role's command template and the
// manifest's injected environment rendered for one named session, then spawned through a brain
// connection in a 24 x 80 session whose endpoint is the session's name. Runs on the caller's
// thread; the brain connection is closed before it returns, so the session starts without a
// controller.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/manifest/manifest.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::services {

inline constexpr std::uint16_t kHarnessRows = 24;
inline constexpr std::uint16_t kHarnessCols = 80;

struct RenderedSession {
  std::vector<std::string> argv;  // program first; never empty
  std::optional<std::string> translation_binary;
  std::map<std::string, std::string> env;  // the injected variables, rendered

  bool operator==(const RenderedSession&) const = default;
};

// The command of the role to start (resume: [session.resume] when declared, else
// [session.self]) and the injected environment, both filled with the keys id and session_name
// (the session name), adapter_name and session_id. Pure.
std::expected<RenderedSession, std::string> render_session_command(std::string_view session_name,
                                                                   std::string_view adapter_name,
                                                                   std::string_view session_id,
                                                                   const manifest::Manifest& manifest, bool resume);

// Renders, connects to the broker at `endpoint` as a brain and spawns the session. A failed
// rendering contacts no broker.
std::expected<proto::Spawned, std::string> hosted_bringup(std::string_view endpoint, std::string_view session_name,
                                                          std::string_view adapter_name, std::string_view session_id,
                                                          const manifest::Manifest& manifest,
                                                          std::optional<std::string> cwd, bool resume);

}  // namespace kiv::services
