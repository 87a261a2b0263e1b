#pragma once
// "input", "resize", "kill" and "endpoint-input": the commands that act on a running session.
// None of them waits for the console: input is queued without blocking, and no broker lock is
// held across a console call, except "kill", which runs under the table lock so that it never
// reaches a session the exit waiter is removing.
#include "kiv/broker/dispatch.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::broker {

// Queues the bytes (or hands them to a running translation job). With `op_id` the delivery is
// journaled under (session, op) and "applied" answers when `ack` is set; without it, no reply.
HandlerResult handle_input(Connection& conn, const proto::Envelope& request);
// The same for a request already read.
HandlerResult handle_input(Connection& conn, proto::InputReq&& req);
// Whether an "error" event's message is the refusal of an acknowledged input whose chunk found
// the session's input queue full (the chunk is lost and the session's back-pressure marked).
bool is_input_queue_full(std::string_view message);
// Controller only. Resizes the console holding no lock, then stores the size and sends "size"
// to the viewers; nothing is written back.
HandlerResult handle_resize(Connection& conn, const proto::Envelope& request);
// Kills the child; the exit waiter then tells the subscribers and removes the session.
HandlerResult handle_kill(Connection& conn, const proto::Envelope& request);
// Text typed into a session found by its endpoint name: a translation job when the session's
// binary is live, raw input otherwise. An unknown endpoint answers `delivered` false.
HandlerResult handle_endpoint_input(Connection& conn, const proto::Envelope& request);

}  // namespace kiv::broker
