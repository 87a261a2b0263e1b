/*
 * Connects request kinds to their handlers through one constant table and turns a handler's
 * failure into the client's error event. A request is checked against the entries in turn, and the
 * matching handler runs to its end on the caller's thread. Success sends nothing from here,
 * because a handler writes its own reply.
 */
#include "kiv/broker/dispatch.hpp"

#include <array>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/cmd_input.hpp"
#include "kiv/broker/cmd_mesh.hpp"
#include "kiv/broker/cmd_session.hpp"
#include "kiv/broker/cmd_sessions.hpp"
#include "kiv/broker/cmd_subscribe.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::broker {

namespace {

namespace k = proto::kind;

// In the order kinds are compared.
constexpr std::array kCommands{
    Command{k::spawn, handle_spawn},
    Command{k::subscribe, handle_subscribe},
    Command{k::unsubscribe, handle_unsubscribe},
    Command{k::input, handle_input},
    Command{k::resize, handle_resize},
    Command{k::kill, handle_kill},
    Command{k::net_status, handle_net_status},
    Command{k::net_dial, handle_net_dial},
    Command{k::net_dial_loopback, handle_net_dial_loopback},
    Command{k::pair_join, handle_pair_join},
    Command{k::net_stream_open, handle_net_stream_open},
    Command{k::net_stream_send, handle_net_stream_send},
    Command{k::net_streams, handle_net_streams},
    Command{k::sessions, handle_sessions},
    Command{k::endpoint_input, handle_endpoint_input},
    Command{k::net_stream_subscribe, handle_net_stream_subscribe},
    Command{k::net_presence_subscribe, handle_net_presence_subscribe},
    Command{k::brain_restart, handle_brain_restart},
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const Command> commands() { return kCommands; }

void dispatch(Connection& conn, const proto::Envelope& request) {
  for (const Command& c : kCommands) {
    if (c.kind != request.kind) continue;
    // The error is sent before the return below, so a failed handler is never also reported as an
    // unknown kind.
    if (auto r = c.handler(conn, request); !r) Broker::send_error(conn.writer(), r.error());
    return;
  }
  Broker::send_error(conn.writer(), proto::unknown_kind_text(request.kind));
}

}  // namespace kiv::broker
