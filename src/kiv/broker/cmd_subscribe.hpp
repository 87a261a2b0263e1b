#pragma once
// "subscribe" and "unsubscribe": a connection joins a session as controller or viewer, or
// leaves it.
#include "kiv/broker/dispatch.hpp"

namespace kiv::broker {

// Runs the role decision under the session lock and writes "subscribed" after releasing it, so
// replayed frames, written by the new subscriber's own thread, may reach the client first. A
// session whose child has ended is answered as gone.
HandlerResult handle_subscribe(Connection& conn, const proto::Envelope& request);

// Detaches the connection from the session; no reply, and no error for an unknown session (a
// "DBG unsubscribe" line goes to standard error instead).
HandlerResult handle_unsubscribe(Connection& conn, const proto::Envelope& request);

}  // namespace kiv::broker
