#include "kiv/services/shellchan.hpp"

#include <fmt/format.h>

#include "kiv/broker/attach.hpp"
#include "kiv/broker/brain.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"

namespace kiv::services {

using broker::Brain;
using broker::BrainEvent;

std::string shell_address(std::string_view owner, std::string_view shell) {
  return fmt::format("{}/shells/{}", owner, shell);
}

ChannelResult deliver_spool_to_shell(std::string_view broker_socket, const std::filesystem::path& root,
                                     std::string_view owner, std::string_view shell) {
  const auto dir = store::shell_dir(root, owner, shell);
  auto rows = store::spool_pending(dir);
  if (!rows) return std::unexpected(fmt::format("peek spool: {}", rows.error().text()));
  if (rows->empty()) return 0;
  const std::string address = shell_address(owner, shell);

  auto brain = Brain::connect(broker_socket, broker::now_unix_ms());
  if (!brain) return std::unexpected(fmt::format("broker connect: {}", brain.error().text()));
  auto sessions = brain->sessions();
  if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().text()));
  std::optional<std::uint64_t> session;
  for (const auto& s : *sessions) {
    if (s.endpoint == address) {
      session = s.session_id;
      break;
    }
  }
  if (!session) return std::unexpected(fmt::format("no broker session for {} (shell offline?)", address));
  if (auto r = brain->attach(*session, 0); !r) return std::unexpected(fmt::format("attach: {}", r.error().text()));

  std::uint64_t delivered = 0;
  for (const auto& row : *rows) {
    const std::string line = row.body + "\n";
    const std::uint64_t op = spool_op_id(row.id);
    if (auto r = brain->input(op, line); !r) {
      return std::unexpected(fmt::format("send row {}: {}", row.id, r.error().text()));
    }
    for (;;) {
      auto ev = brain->next_event();
      if (!ev) {
        if (broker::is_output_gap(ev.error())) continue;
        return std::unexpected(fmt::format("read: {}", ev.error().text()));
      }
      if (auto* a = ev->get<BrainEvent::Applied>()) {
        if (a->op_id != op) continue;
        const std::int64_t id = row.id;
        if (auto m = store::spool_mark_delivered(dir, std::span(&id, 1)); !m) {
          return std::unexpected(fmt::format("mark delivered: {}", m.error().text()));
        }
        ++delivered;
        break;
      }
      if (ev->is<BrainEvent::Exit>()) return std::unexpected(std::string(kShellExited));
      if (auto* e = ev->get<BrainEvent::Error>()) return std::unexpected(fmt::format("broker error: {}", e->message));
    }
  }
  return delivered;
}

ChannelResult run_shell_channel(const DaemonPlatform& platform, const std::filesystem::path& root,
                                std::string_view owner, std::string_view shell) {
  if (auto r = ensure_daemon(platform); !r) return std::unexpected(fmt::format("daemon start: {}", r.error().text()));
  return deliver_spool_to_shell(broker_socket_name(), root, owner, shell);
}

ChannelResult run_shell_channel(const std::filesystem::path& root, std::string_view owner, std::string_view shell) {
  return run_shell_channel(DaemonPlatform::system(), root, owner, shell);
}

}  // namespace kiv::services
