/*
 * Lets a connection join a session or leave it. Both handlers decode the request, look the session
 * up in the broker's table and change its state under that session's own lock, with the
 * connection's writer as the subscriber's identity. Only joining records the session id on the
 * connection; leaving does not take it out again.
 */
#include "kiv/broker/cmd_subscribe.hpp"

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/broker/handler.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::broker {

HandlerResult handle_subscribe(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::SubscribeReq>(request, proto::kind::subscribe);
  if (!req) return std::unexpected(std::move(req.error()));
  auto entry = conn.broker().sessions()->find(req->session_id);
  if (!entry) return std::unexpected(no_such_session(req->session_id));

  // Declared outside the locked block so that the reply can be built from it once the lock is
  // released.
  proto::SubscribeOutcome outcome;
  {
    std::lock_guard lk(entry->session->mu);
    BrokerSession& s = entry->session->state;
    // Found in the table just before its exit waiter removed it: it will never send again.
    if (s.ended()) return std::unexpected(no_such_session(req->session_id));
    auto decided = s.subscribe(conn.writer_ptr(), req->from_seq, req->intent, std::move(req->by));
    if (!decided) return std::unexpected(fmt::format("subscribe failed: {}", decided.error()));
    outcome = std::move(*decided);
  }
  // Reached only when the session accepted the subscriber, so a refused request leaves no id
  // behind for the clean-up.
  conn.attach_session(req->session_id);
  (void)conn.writer().write_event(proto::msg::subscribed_reply(req->session_id, outcome));
  return {};
}

HandlerResult handle_unsubscribe(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::UnsubscribeReq>(request, proto::kind::unsubscribe);
  if (!req) return std::unexpected(std::move(req.error()));
  auto entry = conn.broker().sessions()->find(req->session_id);
  if (!entry) {
    diag::emit_line(fmt::format("DBG unsubscribe: no session {}", req->session_id));
    return {};
  }
  // There is no ended() check here: a session that has ended but is still in the table is detached
  // from like any other.
  std::lock_guard lk(entry->session->mu);
  entry->session->state.detach_connection(conn.writer_ptr().get());
  return {};
}

}  // namespace kiv::broker
