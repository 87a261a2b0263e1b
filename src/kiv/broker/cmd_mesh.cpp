/*
 * Answers mesh requests from a client by calling the broker's network host and writing the reply
 * event to the same connection. A handler reports failure by returning an error text and success
 * by returning an empty result, having written a reply where the command has one. Dial, stream
 * open and stream send each have two paths: without an op id they act at once and every time, with
 * one they run as a journaled effect, so a repeat does not act again. Dials and subscriptions that
 * succeed are also noted on the client connection, after the host has accepted them.
 */
#include "kiv/broker/cmd_mesh.hpp"

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/handler.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"

// Each handler reads its payload first, then checks for a host, so a bad payload is reported
// before "net disabled". Journaled operations use session 0 and hand no value back through the
// journal: the host's op maps give the connection or stream afterwards.

namespace kiv::broker {

namespace {

// Builds a failed result and writes nothing itself, so a handler can return it directly.
HandlerResult net_disabled(std::string_view kind) {
  return std::unexpected(std::string(proto::net_disabled_text(kind)));
}

template <class T>
void write_reply(Connection& conn, std::string_view kind, const T& record) {
  conn.writer().write_event(proto::Envelope::make(kind, json::to_value(record)));
}

}  // namespace

// The reply starts out as the disabled answer and is overwritten when there is a host, so a broker
// without one still answers normally instead of failing.
HandlerResult handle_net_status(Connection& conn, const proto::Envelope&) {
  proto::NetStatusReply reply{.enabled = false, .node_id_hex = std::nullopt, .addr = json::Value(), .conn_count = 0};
  if (const auto& net = conn.broker().net()) {
    reply.enabled = true;
    reply.node_id_hex = net->node_id_hex();
    reply.addr = net->addr_value();
    reply.conn_count = net->conn_count();
    reply.loopback_only = net->loopback_only();
  }
  write_reply(conn, proto::kind::net_status_reply, reply);
  return {};
}

// With an op id, the connection is looked up by that id after the journal step, so a first request
// and a repeat share the code that writes the answer. For example, op 7 dials connection 1 and
// records 7 -> 1; a second request with op 7 skips the dial, finds 1 again and answers with
// applied_now false.
HandlerResult handle_net_dial(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::NetDialReq>(request, proto::kind::net_dial);
  if (!req) return std::unexpected(std::move(req.error()));
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_dial);
  auto addr = net::EndpointAddr::from_json(req->addr);
  if (!addr) return std::unexpected(fmt::format("bad net-dial addr: {}", addr.error()));

  // No op id means nothing to recognise a repeat by: two such requests dial twice, and applied_now
  // is true for both.
  if (!req->op_id) {
    auto dialed = net->dial(*addr);
    if (!dialed) return std::unexpected(dialed.error().text());
    conn.add_dial(dialed->conn_id);
    conn.writer().write_event(proto::msg::net_dialed_event(dialed->conn_id, dialed->remote_id_hex, std::nullopt,
                                                           true, net->remote_addr_value(dialed->conn_id)));
    return {};
  }
  const std::uint64_t op_id = *req->op_id;
  // Set only when this very request dialed. On a repeat the effect does not run and this stays
  // empty, so the failure branch below cannot release a connection that an earlier request
  // obtained.
  std::optional<std::uint64_t> fresh;
  auto applied = conn.broker().journal().apply(0, op_id, EffectKind::NetDial, proto::kind::net_dial,
                                               [&]() -> EffectResult {
                                                 auto dialed = net->dial(*addr);
                                                 if (!dialed) return std::unexpected(dialed.error().text());
                                                 // Recorded inside the effect because the lookup
                                                 // after the journal step relies on it; the journal
                                                 // itself does not carry the connection id.
                                                 net->record_dial_op(op_id, dialed->conn_id);
                                                 fresh = dialed->conn_id;
                                                 return {};
                                               });
  if (!applied) {
    // Dialed, but the journal failed after: nobody holds it.
    if (fresh) net->release_conn(*fresh);
    return std::unexpected(fmt::format("net-dial failed: {}", applied.error().text()));
  }
  // Empty when the journal knows the op but this host does not, as after a restart: the log
  // outlives the host's map. Dialing again here would break the once-only promise of the op id, so
  // the client is told to choose a new one.
  auto conn_id = net->dialed_conn_for_op(op_id);
  if (!conn_id) {
    return std::unexpected(std::string(
        "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id"));
  }
  // The dial holds its connection for this client; an answer again, one more hold.
  if (*applied && !net->hold_conn(*conn_id))
    return std::unexpected(std::string("dialed connection missing from the conn table"));
  // The connection can close between the lookup and this call, so the id is checked again. At this
  // point a hold exists, taken by the dial or by the repeat above, and it has to be given back
  // before failing.
  auto remote = net->remote_id_hex(*conn_id);
  if (!remote) {
    net->release_conn(*conn_id);
    return std::unexpected(std::string("dialed connection missing from the conn table"));
  }
  // Noted only after the last failure exit, so a request that ends in an error leaves no dial on
  // the client connection.
  conn.add_dial(*conn_id);
  conn.writer().write_event(
      proto::msg::net_dialed_event(*conn_id, *remote, op_id, !*applied, net->remote_addr_value(*conn_id)));
  return {};
}

// Takes no payload and no op id, and unlike a normal dial is not noted on the client connection.
// The remote address is sent as null because both ends are this node.
HandlerResult handle_net_dial_loopback(Connection& conn, const proto::Envelope&) {
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_dial_loopback);
  auto dialed = net->dial_loopback();
  conn.writer().write_event(
      proto::msg::net_dialed_event(dialed.conn_id, dialed.remote_id_hex, std::nullopt, true, json::Value()));
  return {};
}

HandlerResult handle_pair_join(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::PairJoinReq>(request, proto::kind::pair_join);
  if (!req) return std::unexpected(std::move(req.error()));
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::pair_join);
  // A missing responder_addr and a JSON null mean the same and leave this empty. Any other value
  // has to parse as an address: a plain 7, for instance, is refused before the ceremony starts.
  std::optional<net::EndpointAddr> responder;
  if (req->responder_addr && !req->responder_addr->is_null()) {
    auto addr = net::EndpointAddr::from_json(*req->responder_addr);
    if (!addr) return std::unexpected(fmt::format("bad pair-join responder_addr: {}", addr.error()));
    responder = std::move(*addr);
  }
  // A failed ceremony is an answer, never an "error" event.
  auto joined = net->pair_join(std::move(req->subnet), std::move(req->code), std::move(responder));
  write_reply(conn, proto::kind::pair_joined,
              joined ? proto::PairJoinReply{.ok = true, .class_ = {}, .retry_after_secs = {}, .detail = *joined}
                     : proto::PairJoinReply::failed(joined.error()));
  return {};
}

// Follows the same two paths as a dial: open directly, or open under the journal and then look the
// stream up by op id.
HandlerResult handle_net_stream_open(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::NetStreamOpenReq>(request, proto::kind::net_stream_open);
  if (!req) return std::unexpected(std::move(req.error()));
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_stream_open);
  if (!req->op_id) {
    auto opened = net->open_stream(req->conn_id);
    if (!opened) return std::unexpected(opened.error().text());
    write_reply(conn, proto::kind::net_stream_opened,
                proto::NetStreamOpened{.stream_id = *opened, .conn_id = req->conn_id, .op_id = std::nullopt,
                                       .applied_now = true});
    return {};
  }
  const std::uint64_t op_id = *req->op_id;
  // Opens share the effect kind NetSend with stream sends, so the request kind passed after the op
  // id is what tells them apart when an op id is reused for the other command.
  auto applied = conn.broker().journal().apply(0, op_id, EffectKind::NetSend, proto::kind::net_stream_open,
                                               [&]() -> EffectResult {
                                                 auto opened = net->open_stream(req->conn_id);
                                                 if (!opened) return std::unexpected(opened.error().text());
                                                 net->record_stream_open_op(op_id, *opened);
                                                 return {};
                                               });
  if (!applied) return std::unexpected(fmt::format("net-stream-open failed: {}", applied.error().text()));
  // Serves the first request and a repeat alike. The journal's success alone does not prove that
  // this host still has the stream.
  auto stream_id = net->opened_stream_for_op(op_id);
  if (!stream_id) {
    return std::unexpected(std::string(
        "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id"));
  }
  write_reply(conn, proto::kind::net_stream_opened,
              proto::NetStreamOpened{.stream_id = *stream_id, .conn_id = req->conn_id, .op_id = op_id,
                                     .applied_now = !*applied});
  return {};
}

HandlerResult handle_net_stream_send(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::NetStreamSendReq>(request, proto::kind::net_stream_send);
  if (!req) return std::unexpected(std::move(req.error()));
  return handle_net_stream_send(conn, std::move(*req));
}

// Without an op id a successful send writes no reply, so a client learns only of failures. With
// one it gets "net-sent", where applied_now tells a real send from a recognised repeat.
HandlerResult handle_net_stream_send(Connection& conn, proto::NetStreamSendReq&& request) {
  auto* req = &request;
  // The data is checked before the host: bad base64 is reported even without one.
  auto bytes = proto::decode_b64(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error().text()));
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_stream_send);
  if (!req->op_id) {
    auto sent = net->send_stream(req->stream_id, std::move(*bytes), req->finish);
    if (!sent) return std::unexpected(sent.error().text());
    return {};
  }
  const std::uint64_t op_id = *req->op_id;
  auto applied = conn.broker().journal().apply(0, op_id, EffectKind::NetSend, proto::kind::net_stream_send,
                                               [&]() -> EffectResult {
                                                 // The decoded bytes are moved into the host here. On
                                                 // a repeat this effect is skipped, and the bytes
                                                 // that came with the request are dropped unsent.
                                                 auto sent = net->send_stream(req->stream_id, std::move(*bytes),
                                                                              req->finish);
                                                 if (!sent) return std::unexpected(sent.error().text());
                                                 return {};
                                               });
  if (!applied) return std::unexpected(fmt::format("net-stream-send failed: {}", applied.error().text()));
  // No lookup by op id is needed, unlike for dial and open: the stream id in the answer is the one
  // the client sent.
  write_reply(conn, proto::kind::net_sent,
              proto::NetSent{.stream_id = req->stream_id, .op_id = op_id, .applied_now = !*applied});
  return {};
}

HandlerResult handle_net_streams(Connection& conn, const proto::Envelope&) {
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_streams);
  write_reply(conn, proto::kind::net_streams_reply, proto::NetStreamsReply{net->streams()});
  return {};
}

HandlerResult handle_net_stream_subscribe(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::NetStreamSubscribeReq>(request, proto::kind::net_stream_subscribe);
  if (!req) return std::unexpected(std::move(req.error()));
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_stream_subscribe);
  // The host gets the connection's writer and delivers the stream's events through it, starting at
  // from_seq. The handler writes no reply of its own on success.
  if (auto r = net->subscribe_stream(req->stream_id, conn.writer_ptr(), req->from_seq); !r) {
    return std::unexpected(r.error().text());
  }
  // Reached only when the host accepted the subscription, so an unknown stream is not noted on the
  // connection.
  conn.add_stream(req->stream_id);
  return {};
}

HandlerResult handle_net_presence_subscribe(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::NetPresenceSubscribeReq>(request, proto::kind::net_presence_subscribe);
  if (!req) return std::unexpected(std::move(req.error()));
  const auto& net = conn.broker().net();
  if (!net) return net_disabled(proto::kind::net_presence_subscribe);
  // Has no failure to report, so the connection is marked as a presence subscriber
  // unconditionally.
  net->subscribe_presence(conn.writer_ptr(), req->from_seq);
  conn.set_presence();
  return {};
}

// Needs no network host. honored says that a restart flag exists and was raised, not that a
// restart has happened; without a flag the client still gets an answer, with honored false.
HandlerResult handle_brain_restart(Connection& conn, const proto::Envelope&) {
  bool honored = false;
  if (const auto& flag = conn.broker().brain_restart()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  write_reply(conn, proto::kind::brain_restarted, proto::BrainRestarted{.honored = honored});
  return {};
}

}  // namespace kiv::broker
