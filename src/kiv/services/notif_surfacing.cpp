/*
 * Walks the pending notifications of each subnet in a context and settles each one for a single
 * perch: hidden, already seen, cooling down, undelivered or surfaced. A surfaced one is delivered
 * as an event record, then marked in the store, then offered to the perch's shells, so marks and
 * launches depend on the delivery. A store error ends the pass, while a failed shell launch is
 * only logged. The seen mark belongs to one perch, but the surfaced stamp is shared, so one
 * perch's delivery starts the cooldown for the others too.
 */
#include "kiv/services/notif_surfacing.hpp"

#include <algorithm>
#include <climits>
#include <set>

#include <fmt/format.h>

#include "kiv/platform/diag.hpp"
#include "kiv/runtime/adapter_registry.hpp"
#include "kiv/runtime/profile.hpp"
#include "kiv/store/event.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::services {

namespace fs = std::filesystem;
using Kind = SurfaceOutcome::Kind;

SurfaceContext SurfaceContext::load() {
  SurfaceContext ctx;
  for (const auto& s : store::SubnetStore::load().subnets) ctx.subnets.emplace_back(s.name, s.hide_new_endpoints);
  ctx.visibility = store::VisibilityStore::load();
  return ctx;
}

std::string notify_record(const store::NotifRecord& n) {
  const store::EventAttr attrs[] = {{"from", n.from_id}, {"notif_id", n.notif_id}, {"subnet", n.subnet}};
  return store::format_event("notify", attrs, n.body);
}

runtime::SubstitutionMap notif_vars(const store::NotifRecord& n) {
  return {{"notif_id", n.notif_id}, {"notif_from", n.from_id}, {"notif_subnet", n.subnet}, {"notif_body", n.body}};
}

SurfaceResult surface_notifs(store::NotifStore& store, std::string_view perch, const SurfaceContext& context,
                             const fs::path& root, std::uint64_t now, std::uint64_t cooldown_ms) {
  // The store keeps signed milliseconds; a clock past their range is their largest value.
  const std::int64_t now_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(now, INT64_MAX));
  std::vector<SurfaceOutcome> out;
  for (const auto& [subnet, hide_new] : context.subnets) {
    auto rows = store.pending_for_subnet(subnet);
    // A store error ends the whole pass and drops the outcomes gathered so far, though
    // notifications already delivered keep their marks.
    if (!rows) return std::unexpected(fmt::format("undismissed: {}", rows.error().text()));
    if (rows->empty()) continue;
    const bool visible = !context.visibility.is_hidden(perch, subnet, hide_new);
    for (const auto& row : *rows) {
      if (!visible) {
        out.push_back({Kind::Hidden, row.notif_id, std::nullopt});
        continue;
      }
      // Tested before the cooldown, so a notification this perch has seen reports AlreadySeen even
      // while its stamp is recent.
      if (row.seen.contains(std::string(perch))) {
        out.push_back({Kind::AlreadySeen, row.notif_id, std::nullopt});
        continue;
      }
      // Unsigned difference: exact for any pair with now at or after the stamp, whatever their signs.
      const std::uint64_t since = now_ms >= row.last_surfaced_ms
                                      ? static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(row.last_surfaced_ms)
                                      : 0;
      // The comparison is strict: with a cooldown of 3600000, 3599999 elapsed still waits and
      // 3600000 surfaces. A stamp ahead of the clock counts as 0 elapsed, so it waits under any
      // nonzero cooldown.
      if (since < cooldown_ms) {
        out.push_back({Kind::CoolingDown, row.notif_id, std::nullopt});
        continue;
      }
      // Delivery comes before both marks, so a stop in between leads to a repeated delivery and
      // not to a lost notification.
      const auto delivery = deliver_message(perch, row.from_id, notify_record(row), root);
      if (delivery == DeliveryOutcome::SpoolFailed) {
        out.push_back({Kind::Undelivered, row.notif_id, delivery});
        continue;
      }
      if (auto r = store.mark_seen(row.notif_id, perch); !r) {
        return std::unexpected(fmt::format("mark seen: {}", r.error().text()));
      }
      if (auto r = store.mark_surfaced(row.notif_id, now_ms); !r) {
        return std::unexpected(fmt::format("touch surfaced: {}", r.error().text()));
      }
      (void)deliver_notif_to_shells(root, perch, row);
      out.push_back({Kind::Surfaced, row.notif_id, delivery});
    }
  }
  return out;
}

std::size_t deliver_notif_to_shells(const fs::path& root, std::string_view owner, const store::NotifRecord& notif) {
  const auto shells = store::list_shells(root, owner);
  if (shells.empty()) return 0;
  // A shell names an adapter spec; its adapter part is the registered name.
  std::set<std::string, std::less<>> names;
  // The set folds shells that share an adapter into one name, so mock:quiet and mock:loud ask for
  // a single launch.
  for (const auto& [_, info] : shells) names.insert(runtime::split_adapter_spec(info.adapter_name).adapter);
  const auto dir = store::adapters_dir();
  if (!dir) return 0;
  std::size_t launched = 0;
  for (const auto& a : runtime::list_adapters(*dir)) {
    if (a.record.kind != manifest::AdapterKind::Shell || !names.contains(a.record.name) || !a.manifest.session.notif) {
      continue;
    }
    runtime::AdapterRuntime rt(a.manifest);
    if (auto pid = render_notif(rt, notif); pid) {
      // Counts launches that gave a pid; how the role's process ends is not looked at.
      ++launched;
    } else {
      diag::emit_line(fmt::format("NOTIF_SHELL_RENDER_DROP:{}:{}: {}", diag::escaped(notif.notif_id),
                                  diag::escaped(a.record.name), diag::escaped(pid.error())));
    }
  }
  return launched;
}

std::expected<std::uint32_t, std::string> render_notif(runtime::RoleLauncher& runtime,
                                                      const store::NotifRecord& notif) {
  auto pid = runtime.launch_role("notif", notif_vars(notif));
  if (!pid) return std::unexpected(pid.error().text());
  return *pid;
}

}  // namespace kiv::services
