#include "kiv/broker/cmd_mesh.hpp"

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"

// Until a network host can be given to a broker, every broker answers as one bound without a
// host; the host's side of each command joins with the host.

namespace kiv::broker {

namespace {

// Reads the request record, or gives its "bad {kind} payload: {}" text.
template <class T>
std::expected<T, std::string> read_request(const proto::Envelope& request, std::string_view kind) {
  auto r = json::from_value<T>(request.payload);
  if (!r) return std::unexpected(proto::bad_payload_text(kind, r.error()));
  return std::move(*r);
}

HandlerResult net_disabled(std::string_view kind) {
  return std::unexpected(std::string(proto::net_disabled_text(kind)));
}

template <class T>
void write_reply(Connection& conn, std::string_view kind, const T& record) {
  conn.writer().write_event(proto::Envelope::make(kind, json::to_value(record)));
}

}  // namespace

HandlerResult handle_net_status(Connection& conn, const proto::Envelope&) {
  write_reply(conn, proto::kind::net_status_reply,
              proto::NetStatusReply{.enabled = false, .node_id_hex = std::nullopt, .addr = json::Value(), .conn_count = 0});
  return {};
}

HandlerResult handle_net_dial(Connection&, const proto::Envelope& request) {
  if (auto r = read_request<proto::NetDialReq>(request, proto::kind::net_dial); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return net_disabled(proto::kind::net_dial);
}

HandlerResult handle_net_dial_loopback(Connection&, const proto::Envelope&) {
  return net_disabled(proto::kind::net_dial_loopback);
}

HandlerResult handle_pair_join(Connection&, const proto::Envelope& request) {
  if (auto r = read_request<proto::PairJoinReq>(request, proto::kind::pair_join); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return net_disabled(proto::kind::pair_join);
}

HandlerResult handle_net_stream_open(Connection&, const proto::Envelope& request) {
  if (auto r = read_request<proto::NetStreamOpenReq>(request, proto::kind::net_stream_open); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return net_disabled(proto::kind::net_stream_open);
}

HandlerResult handle_net_stream_send(Connection&, const proto::Envelope& request) {
  auto r = read_request<proto::NetStreamSendReq>(request, proto::kind::net_stream_send);
  if (!r) return std::unexpected(std::move(r.error()));
  // The data is checked before the host: bad base64 is reported even without one.
  if (auto bytes = proto::decode_b64(r->data_b64); !bytes) {
    return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error().text()));
  }
  return net_disabled(proto::kind::net_stream_send);
}

HandlerResult handle_net_streams(Connection&, const proto::Envelope&) {
  return net_disabled(proto::kind::net_streams);
}

HandlerResult handle_net_stream_subscribe(Connection&, const proto::Envelope& request) {
  if (auto r = read_request<proto::NetStreamSubscribeReq>(request, proto::kind::net_stream_subscribe); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return net_disabled(proto::kind::net_stream_subscribe);
}

HandlerResult handle_net_presence_subscribe(Connection&, const proto::Envelope& request) {
  if (auto r = read_request<proto::NetPresenceSubscribeReq>(request, proto::kind::net_presence_subscribe); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return net_disabled(proto::kind::net_presence_subscribe);
}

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
