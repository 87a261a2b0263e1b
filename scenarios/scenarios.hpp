#pragma once
// The scenario functions, one per table entry; each passes by returning and fails by throwing.

namespace kiv::scenarios {

// Controller and viewer rules of one session (sc_session_rules.cpp).
void resize_is_controller_exclusive();
void controller_viewer_matrix_and_loud_take();
void wedged_viewer_does_not_stall_controller();
void same_origin_re_subscribe_does_not_displace();
void controller_restart_with_viewer_no_displace_and_viewer_survives();

// Working directory and hand-off resume (sc_resume.cpp).
void broker_spawns_the_pty_child_in_the_requested_cwd();
void handoff_seeds_resume_cursor_and_resubscribes_for_resume();
void re_serve_resets_resume_cursor_after_a_pre_attached_consume();

// Attach across two nodes (sc_cross_node.cpp).
void remote_attach_drives_a_real_pty_cross_daemon();
void attach_registers_remote_drive_detection();
void attach_survives_target_brain_restart_exactly_once();

// Attach inside one node (sc_loopback.cpp).
void local_attach_via_loopback_conn_rides_the_same_pump();
void loopback_self_dial_is_refused_local_uses_fallback_transport();
void loopback_attach_to_a_prepopulated_ring_delivers_without_deadlock();

// A session brought up from an adapter manifest, then attached across nodes (sc_hosted.cpp).
void kiv_hosted_bringup_then_cross_node_attach_drives_the_pty();

}  // namespace kiv::scenarios
