#pragma once
// "sessions": the listing of every live session.
#include "kiv/broker/dispatch.hpp"

namespace kiv::broker {

// Writes "sessions-reply"; never fails. The request's payload is not read.
HandlerResult handle_sessions(Connection& conn, const proto::Envelope& request);

}  // namespace kiv::broker
