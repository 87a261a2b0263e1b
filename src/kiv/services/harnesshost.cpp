/*
 * Turns a harness adapter's manifest into a running broker session in two stages. The first is
 * pure: it picks a role, fills its command template and the injected variables from one key map,
 * and stops at the first error. The second calls it before opening any connection, then moves the
 * rendered parts into a single spawn request.
 */
#include "kiv/services/harnesshost.hpp"

#include <fmt/format.h>

#include "kiv/broker/brain.hpp"
#include "kiv/runtime/command.hpp"

namespace kiv::services {

std::expected<RenderedSession, std::string> render_session_command(std::string_view session_name,
                                                                   std::string_view adapter_name,
                                                                   std::string_view session_id,
                                                                   const manifest::Manifest& manifest, bool resume) {
  using manifest::AdapterKind;
  if (manifest.adapter.kind != AdapterKind::Harness) {
    return std::unexpected(
        fmt::format("adapter '{}' is kind={}, not a harness — `kiv endpoint run` brings up harness endpoints",
                    adapter_name, manifest::display_name(manifest.adapter.kind)));
  }
  const auto& session = manifest.session;
  const auto& role = resume && session.resume ? session.resume : session.self;
  if (!role) {
    return std::unexpected(fmt::format("adapter '{}' declares no [session.self] — nothing to bring up", adapter_name));
  }

  // The same map serves the command and the environment, and a key outside it fails the rendering:
  // 'agent {workspace}' is an error, not an empty word.
  const runtime::SubstitutionMap map = {
      {"adapter_name", std::string(adapter_name)},
      {"id", std::string(session_name)},
      {"session_id", std::string(session_id)},
      {"session_name", std::string(session_name)},
  };

  RenderedSession out;
  auto argv = runtime::expand_command_template(role->command, map);
  if (!argv) return std::unexpected(argv.error().text());
  // A template of blanks expands to no words; hosted_bringup takes front() and begin() + 1
  // unchecked, so it depends on this.
  if (argv->empty()) return std::unexpected(std::string("empty session command"));
  out.argv = std::move(*argv);

  for (const auto& [name, var] : manifest.env) {
    // Skipped before substitution, so an unknown key in a variable that is not injected cannot
    // fail the rendering.
    if (var.direction != manifest::EnvDirection::Inject || !var.value) continue;
    auto value = runtime::substitute_keys(*var.value, map);
    if (!value) return std::unexpected(value.error().text());
    out.env.emplace_hint(out.env.end(), name, std::move(*value));
  }

  if (manifest.message_idle_translation_binary) out.translation_binary = manifest.message_idle_translation_binary->path;
  return out;
}

std::expected<proto::Spawned, std::string> hosted_bringup(std::string_view endpoint, std::string_view session_name,
                                                          std::string_view adapter_name, std::string_view session_id,
                                                          const manifest::Manifest& manifest,
                                                          std::optional<std::string> cwd, bool resume) {
  auto rendered = render_session_command(session_name, adapter_name, session_id, manifest, resume);
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  auto brain = broker::Brain::connect(endpoint, broker::now_unix_ms());
  if (!brain) return std::unexpected(fmt::format("broker connect: {}", brain.error().text()));

  proto::SpawnReq req;
  // An argv of {"agent", "cc-ep"} becomes program "agent" and args {"cc-ep"}; the args start at
  // begin() + 1, past the string moved from here.
  req.program = std::move(rendered->argv.front());
  req.args.assign(std::make_move_iterator(rendered->argv.begin() + 1), std::make_move_iterator(rendered->argv.end()));
  req.rows = kHarnessRows;
  req.cols = kHarnessCols;
  // Not the `endpoint` parameter, which is the broker's address: this is the name the session is
  // listed under.
  req.endpoint = std::string(session_name);
  req.cwd = std::move(cwd);
  req.env = std::move(rendered->env);
  req.translation_binary = std::move(rendered->translation_binary);

  auto spawned = brain->spawn_session(req);
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().text()));
  return *spawned;
}

}  // namespace kiv::services
