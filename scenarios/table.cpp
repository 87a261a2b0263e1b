/*
 * Pairs each scenario function with its name as text, so that a runner can go through them as
 * data. The entries are sorted by name. A new scenario needs both a declaration in scenarios.hpp
 * and an entry here; with the declaration alone it still compiles but is absent from the table.
 */
#include "table.hpp"

#include "scenarios.hpp"

namespace kiv::scenarios {

std::span<const Scenario> scenario_table() {
  // Built on the first call and kept until the program exits, so the returned span, which owns
  // nothing, stays valid for callers. Being const, the vector cannot reallocate under them.
  static const std::vector<Scenario> table = {
      {"attach_registers_remote_drive_detection", attach_registers_remote_drive_detection},
      {"attach_survives_target_brain_restart_exactly_once", attach_survives_target_brain_restart_exactly_once},
      {"broker_spawns_the_pty_child_in_the_requested_cwd", broker_spawns_the_pty_child_in_the_requested_cwd},
      {"controller_restart_with_viewer_no_displace_and_viewer_survives",
       controller_restart_with_viewer_no_displace_and_viewer_survives},
      {"controller_viewer_matrix_and_loud_take", controller_viewer_matrix_and_loud_take},
      {"handoff_seeds_resume_cursor_and_resubscribes_for_resume",
       handoff_seeds_resume_cursor_and_resubscribes_for_resume},
      {"kiv_hosted_bringup_then_cross_node_attach_drives_the_pty",
       kiv_hosted_bringup_then_cross_node_attach_drives_the_pty},
      {"local_attach_via_loopback_conn_rides_the_same_pump", local_attach_via_loopback_conn_rides_the_same_pump},
      {"loopback_attach_to_a_prepopulated_ring_delivers_without_deadlock",
       loopback_attach_to_a_prepopulated_ring_delivers_without_deadlock},
      {"loopback_self_dial_is_refused_local_uses_fallback_transport",
       loopback_self_dial_is_refused_local_uses_fallback_transport},
      {"re_serve_resets_resume_cursor_after_a_pre_attached_consume",
       re_serve_resets_resume_cursor_after_a_pre_attached_consume},
      {"remote_attach_drives_a_real_pty_cross_daemon", remote_attach_drives_a_real_pty_cross_daemon},
      {"resize_is_controller_exclusive", resize_is_controller_exclusive},
      {"same_origin_re_subscribe_does_not_displace", same_origin_re_subscribe_does_not_displace},
      {"wedged_viewer_does_not_stall_controller", wedged_viewer_does_not_stall_controller},
  };
  return table;
}

}  // namespace kiv::scenarios
