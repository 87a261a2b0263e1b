#pragma once
// The mesh and brain-restart commands. Without a network host "net-status" reports it disabled
// and every other mesh command fails with its "net disabled" text once its payload has been
// read. "pair-join" waits for the whole search and ceremony and answers "pair-joined" either way.
#include "kiv/broker/dispatch.hpp"

namespace kiv::broker {

HandlerResult handle_net_status(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_dial(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_dial_loopback(Connection& conn, const proto::Envelope& request);
HandlerResult handle_pair_join(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_stream_open(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_stream_send(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_streams(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_stream_subscribe(Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_presence_subscribe(Connection& conn, const proto::Envelope& request);
HandlerResult handle_brain_restart(Connection& conn, const proto::Envelope& request);

}  // namespace kiv::broker
