#include "kiv/broker/cmd_sessions.hpp"

#include "kiv/broker/broker.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::broker {

HandlerResult handle_sessions(Connection& conn, const proto::Envelope&) {
  // Entries are taken under the table lock and each session is read under its own lock
  // afterwards, so the table is never held across session locks here.
  const auto entries = conn.broker().sessions()->snapshot();
  proto::SessionsReply reply;
  reply.sessions.reserve(entries.size());
  for (const auto& [id, entry] : entries) {
    proto::SessionInfo info;
    info.session_id = id;
    info.endpoint = entry->endpoint;
    {
      std::lock_guard lock(entry->session->mu);
      const BrokerSession& s = entry->session->state;
      info.resume_seq = s.resume_seq();
      info.controller_by = s.controller_origin();
    }
    reply.sessions.push_back(std::move(info));
  }
  conn.writer().write_event(proto::Envelope::make(proto::kind::sessions_reply, json::to_value(reply)));
  return {};
}

}  // namespace kiv::broker
