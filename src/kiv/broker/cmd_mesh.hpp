#pragma once
// The mesh and brain-restart commands. Without a network host "net-status" reports it disabled
// and every other mesh command fails with its "net disabled" text once its payload has been
// read. "pair-join" waits for the whole search and ceremony and answers "pair-joined" either way.
#include "kiv/broker/dispatch.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::broker {

HandlerResult handle_net_status(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_dial(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_dial_loopback(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_pair_join(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_stream_open(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_stream_send(broker::Connection& conn, const proto::Envelope& request);
// The same for a request already read (straight from its text).
HandlerResult handle_net_stream_send(broker::Connection& conn, proto::NetStreamSendReq&& request);
HandlerResult handle_net_streams(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_stream_subscribe(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_net_presence_subscribe(broker::Connection& conn, const proto::Envelope& request);
HandlerResult handle_brain_restart(broker::Connection& conn, const proto::Envelope& request);

}  // namespace kiv::broker
