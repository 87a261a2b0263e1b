#pragma once
// Every record that travels as an envelope payload on the broker's local pipe, and the kind
// vocabulary that names them.
//
// Records are plain structs; their wire form is the `json::Schema` beside each one (fields in
// declared order, which is the order keys are written). The only hand-written codec is
// `SubscribedReply`, whose outcome is flattened into the reply object under the tag `role`.
//
// json::to_compact / json::append_compact write any of these straight to text, and
// json::from_value(Value&&) moves the base64 text out of a payload; the hot records (output,
// input, stream data) rely on both.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/attach_intent.hpp"

namespace kiv::proto {

// ---- kinds --------------------------------------------------------------------------------------

namespace kind {
// First frame of every connection.
inline constexpr std::string_view hello = "hello";

// Requests, in the order the broker compares them.
inline constexpr std::string_view spawn = "spawn";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view unsubscribe = "unsubscribe";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view kill = "kill";
inline constexpr std::string_view net_status = "net-status";
inline constexpr std::string_view net_dial = "net-dial";
inline constexpr std::string_view net_dial_loopback = "net-dial-loopback";
inline constexpr std::string_view pair_join = "pair-join";
inline constexpr std::string_view net_stream_open = "net-stream-open";
inline constexpr std::string_view net_stream_send = "net-stream-send";
inline constexpr std::string_view net_streams = "net-streams";
inline constexpr std::string_view sessions = "sessions";
inline constexpr std::string_view endpoint_input = "endpoint-input";
inline constexpr std::string_view net_stream_subscribe = "net-stream-subscribe";
inline constexpr std::string_view net_presence_subscribe = "net-presence-subscribe";
inline constexpr std::string_view brain_restart = "brain-restart";

inline constexpr std::array<std::string_view, 18> requests{spawn,
                                                           subscribe,
                                                           unsubscribe,
                                                           input,
                                                           resize,
                                                           kill,
                                                           net_status,
                                                           net_dial,
                                                           net_dial_loopback,
                                                           pair_join,
                                                           net_stream_open,
                                                           net_stream_send,
                                                           net_streams,
                                                           sessions,
                                                           endpoint_input,
                                                           net_stream_subscribe,
                                                           net_presence_subscribe,
                                                           brain_restart};

// Replies, each the answer to one request kind.
inline constexpr std::string_view spawned = "spawned";
inline constexpr std::string_view subscribed = "subscribed";
inline constexpr std::string_view applied = "applied";
inline constexpr std::string_view net_status_reply = "net-status-reply";
inline constexpr std::string_view net_dialed = "net-dialed";
inline constexpr std::string_view pair_joined = "pair-joined";
inline constexpr std::string_view net_stream_opened = "net-stream-opened";
inline constexpr std::string_view net_sent = "net-sent";
inline constexpr std::string_view net_streams_reply = "net-streams-reply";
inline constexpr std::string_view sessions_reply = "sessions-reply";
inline constexpr std::string_view endpoint_injected = "endpoint-injected";
inline constexpr std::string_view brain_restarted = "brain-restarted";

// Events the broker and the network host send unasked.
inline constexpr std::string_view output = "output";
inline constexpr std::string_view size = "size";
inline constexpr std::string_view exit = "exit";
inline constexpr std::string_view displaced = "displaced";
inline constexpr std::string_view viewer_evicted = "viewer_evicted";  // underscore, unlike the rest
inline constexpr std::string_view error = "error";
inline constexpr std::string_view net_stream_data = "net-stream-data";
inline constexpr std::string_view net_stream_eof = "net-stream-eof";
inline constexpr std::string_view net_presence_event = "net-presence-event";
}  // namespace kind

// ---- error texts the broker sends in ErrorEvent ------------------------------------------------

inline constexpr std::string_view kNetDisabled = "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabledShort = "net disabled";

// The "net disabled" text for a mesh command: the long one for the commands that dial or pair,
// the short one for the stream and presence commands.
std::string_view net_disabled_text(std::string_view request_kind);

// "bad {kind} payload: {reader text}".
std::string bad_payload_text(std::string_view request_kind, const json::Error& e);
// "unknown command kind {kind}".
std::string unknown_kind_text(std::string_view request_kind);

// ---- session requests and replies ---------------------------------------------------------------

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // std::string orders by bytes, as the wire wants
  std::optional<std::string> translation_binary;
  bool operator==(const SpawnReq&) const = default;
};

struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
  bool operator==(const Spawned&) const = default;
};

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
  bool operator==(const SubscribeReq&) const = default;
};

// The `role` texts of SubscribeOutcome, in variant order.
inline constexpr std::array<std::string_view, 4> kRoleTexts{"controller", "viewer", "busy_controlled", "took_control"};

// The role granted on a subscribe. Travels only flattened into a SubscribedReply.
struct SubscribeOutcome {
  struct Controller {
    bool operator==(const Controller&) const = default;
  };
  struct Viewer {
    bool operator==(const Viewer&) const = default;
  };
  struct BusyControlled {
    std::string by;  // the holder's origin label, or "viewer cap reached"
    bool operator==(const BusyControlled&) const = default;
  };
  struct TookControl {
    bool operator==(const TookControl&) const = default;
  };
  using Variant = std::variant<Controller, Viewer, BusyControlled, TookControl>;

  Variant v;

  static SubscribeOutcome controller() { return {Controller{}}; }
  static SubscribeOutcome viewer() { return {Viewer{}}; }
  static SubscribeOutcome busy_controlled(std::string by) { return {BusyControlled{std::move(by)}}; }
  static SubscribeOutcome took_control() { return {TookControl{}}; }

  // The `role` text: "controller", "viewer", "busy_controlled" or "took_control".
  std::string_view role() const;
  bool operator==(const SubscribeOutcome&) const = default;
};

inline constexpr std::string_view kViewerCapReached = "viewer cap reached";
// The `by` of the "displaced" a controller gets when it lost the slot for not taking output.
inline constexpr std::string_view kControllerStalled = "controller stalled";

struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool ack = true;
  bool operator==(const InputReq&) const = default;
};

struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

struct KillReq {
  std::uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
  bool operator==(const SessionInfo&) const = default;
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};

// ---- session events -----------------------------------------------------------------------------

struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;
  bool operator==(const ExitEvent&) const = default;
};

// The child's raw 32-bit exit value, taken bit for bit as signed (all bits set travels as -1).
constexpr std::int32_t wire_exit_code(std::uint32_t raw) { return static_cast<std::int32_t>(raw); }

struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

// ---- network commands ---------------------------------------------------------------------------
// `addr`/`remote_addr`/`responder_addr` hold endpoint-address values, carried unchanged.

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;  // null when disabled or when the host has no JSON form of its address
  std::uint64_t conn_count = 0;
  // The host is bound to loopback only, so every peer is on this machine. Written by a broker
  // with a network host; none from one without, or from a reply written before the field.
  // An extension of this wire (the README lists it): its one reader is the attach pump's gate,
  // which trusts a stream's transport when this is true. Readers that do not know it skip it.
  std::optional<bool> loopback_only{};
  bool operator==(const NetStatusReply&) const = default;
};

struct NetDialReq {
  json::Value addr;  // required; null is a value (and then fails as an address)
  std::optional<std::uint64_t> op_id;
  bool operator==(const NetDialReq&) const = default;
};

struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;
  bool operator==(const NetDialed&) const = default;
};

struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool operator==(const NetStreamOpenReq&) const = default;
};

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  // The stream's connection proved its peer: it passed the seed proof, or it is the loopback
  // connection to this node itself. None where a listing does not say (read it as unproved).
  // An extension of this wire (the README lists it): its one reader is the attach pump's gate,
  // which trusts the stream's peer when this is true. Readers that do not know it skip it.
  std::optional<bool> peer_proved{};
  bool operator==(const NetStreamInfo&) const = default;
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
};

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
};

struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

inline constexpr std::string_view kPresenceConnected = "connected";
inline constexpr std::string_view kPresenceDisconnected = "disconnected";

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"; any text reads
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
};

// ---- pairing, endpoint input, brain restart -----------------------------------------------------

struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<json::Value> responder_addr;  // absent and null both read as none
  bool operator==(const PairJoinReq&) const = default;
};

// Why one pair-join attempt failed on the joining side.
struct PairJoinFailure {
  struct NoSeedHolder {
    std::string cause;
    bool operator==(const NoSeedHolder&) const = default;
  };
  struct WrongCode {
    bool operator==(const WrongCode&) const = default;
  };
  struct RateLimited {
    std::optional<std::uint64_t> retry_after_secs;  // none: the responder runs another ceremony
    bool operator==(const RateLimited&) const = default;
  };
  struct UnknownSubnet {
    std::string subnet;
    bool operator==(const UnknownSubnet&) const = default;
  };
  struct ClockSkew {
    bool operator==(const ClockSkew&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  using Variant = std::variant<NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other>;

  Variant v;

  // The display text ("no seed-holder found: {}", "rate-limited — retry in {}s", ...).
  std::string text() const;
  // The `class` of the reply: "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
  // "clock-skew" or "other".
  std::string_view class_text() const;
  bool operator==(const PairJoinFailure&) const = default;
};

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;  // "class" on the wire
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;

  // ok, detail "joined subnet '{subnet}'".
  static PairJoinReply joined(std::string_view subnet);
  // not ok, with the failure's class, its seconds when rate-limited, and its display text.
  static PairJoinReply failed(const PairJoinFailure& f);
  bool operator==(const PairJoinReply&) const = default;
};

struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
};

struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
};

struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

// Defaults the readers take for absent keys (others are the value-initialised member).
namespace defaults {
inline bool true_() { return true; }
}  // namespace defaults

}  // namespace kiv::proto

// ---- wire forms -------------------------------------------------------------------------------------

namespace kiv::json {

#define KIV_PROTO_SCHEMA(T, ...)                                 \
  template <>                                                    \
  struct Schema<proto::T> {                                      \
    using R = proto::T;                                          \
    static constexpr std::string_view name = #T;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

KIV_PROTO_SCHEMA(SpawnReq,
                 field("program", &R::program),
                 defaulted("args", &R::args),
                 field("rows", &R::rows),
                 field("cols", &R::cols),
                 defaulted("endpoint", &R::endpoint),
                 optional("cwd", &R::cwd, true),
                 defaulted("env", &R::env).omit_when_empty(),
                 optional("translation_binary", &R::translation_binary, true));

KIV_PROTO_SCHEMA(Spawned, field("session_id", &R::session_id), optional_null("pid", &R::pid, true));

KIV_PROTO_SCHEMA(SubscribeReq,
                 field("session_id", &R::session_id),
                 field("from_seq", &R::from_seq),
                 defaulted("intent", &R::intent, &proto::attach_intent_default),
                 optional("by", &R::by, true));

KIV_PROTO_SCHEMA(UnsubscribeReq, field("session_id", &R::session_id));

KIV_PROTO_SCHEMA(InputReq,
                 field("session_id", &R::session_id),
                 field("data_b64", &R::data_b64),
                 optional("op_id", &R::op_id, true),
                 defaulted("ack", &R::ack, &proto::defaults::true_));

KIV_PROTO_SCHEMA(AppliedEvent,
                 field("session_id", &R::session_id),
                 field("op_id", &R::op_id),
                 defaulted("applied_now", &R::applied_now));

KIV_PROTO_SCHEMA(ResizeReq, field("session_id", &R::session_id), field("rows", &R::rows), field("cols", &R::cols));

KIV_PROTO_SCHEMA(KillReq, field("session_id", &R::session_id));

KIV_PROTO_SCHEMA(SessionInfo,
                 field("session_id", &R::session_id),
                 defaulted("endpoint", &R::endpoint),
                 defaulted("resume_seq", &R::resume_seq),
                 optional_null("controller_by", &R::controller_by, true));

KIV_PROTO_SCHEMA(SessionsReply, defaulted("sessions", &R::sessions));

KIV_PROTO_SCHEMA(OutputEvent,
                 field("session_id", &R::session_id),
                 field("seq", &R::seq),
                 field("data_b64", &R::data_b64));

KIV_PROTO_SCHEMA(ExitEvent, field("session_id", &R::session_id), optional_null("code", &R::code, true));

KIV_PROTO_SCHEMA(SizeEvent, field("session_id", &R::session_id), field("rows", &R::rows), field("cols", &R::cols));

KIV_PROTO_SCHEMA(DisplacedEvent, field("session_id", &R::session_id), field("by", &R::by));

KIV_PROTO_SCHEMA(ViewerEvictedEvent, field("session_id", &R::session_id));

KIV_PROTO_SCHEMA(ErrorEvent, field("message", &R::message));

template <>
struct Schema<proto::NetStatusReply> {
  using R = proto::NetStatusReply;
  static constexpr std::string_view name = "NetStatusReply";
  // `loopback_only` came later: object form only, so the array form keeps its four values.
  static constexpr std::size_t array_fields = 4;
  static constexpr auto fields = std::make_tuple(field("enabled", &R::enabled),
                                                 optional("node_id_hex", &R::node_id_hex, true),
                                                 defaulted("addr", &R::addr),
                                                 defaulted("conn_count", &R::conn_count),
                                                 optional("loopback_only", &R::loopback_only, true));
};

KIV_PROTO_SCHEMA(NetDialReq, field("addr", &R::addr), optional("op_id", &R::op_id, true));

KIV_PROTO_SCHEMA(NetDialed,
                 field("conn_id", &R::conn_id),
                 field("remote_id_hex", &R::remote_id_hex),
                 optional("op_id", &R::op_id, true),
                 defaulted("applied_now", &R::applied_now),
                 defaulted("remote_addr", &R::remote_addr));

KIV_PROTO_SCHEMA(NetStreamOpenReq, field("conn_id", &R::conn_id), optional("op_id", &R::op_id, true));

KIV_PROTO_SCHEMA(NetStreamOpened,
                 field("stream_id", &R::stream_id),
                 field("conn_id", &R::conn_id),
                 optional("op_id", &R::op_id, true),
                 defaulted("applied_now", &R::applied_now));

KIV_PROTO_SCHEMA(NetStreamSendReq,
                 field("stream_id", &R::stream_id),
                 field("data_b64", &R::data_b64),
                 optional("op_id", &R::op_id, true),
                 defaulted("finish", &R::finish));

KIV_PROTO_SCHEMA(NetSent,
                 field("stream_id", &R::stream_id),
                 field("op_id", &R::op_id),
                 defaulted("applied_now", &R::applied_now));

template <>
struct Schema<proto::NetStreamInfo> {
  using R = proto::NetStreamInfo;
  static constexpr std::string_view name = "NetStreamInfo";
  // `peer_proved` came later: object form only, so the array form keeps its six values.
  static constexpr std::size_t array_fields = 6;
  static constexpr auto fields = std::make_tuple(field("stream_id", &R::stream_id),
                                                 field("conn_id", &R::conn_id),
                                                 field("remote_id_hex", &R::remote_id_hex),
                                                 field("next_seq", &R::next_seq),
                                                 defaulted("finished", &R::finished),
                                                 defaulted("initiated_locally", &R::initiated_locally),
                                                 optional("peer_proved", &R::peer_proved, true));
};

KIV_PROTO_SCHEMA(NetStreamsReply, defaulted("streams", &R::streams));

KIV_PROTO_SCHEMA(NetStreamSubscribeReq, field("stream_id", &R::stream_id), field("from_seq", &R::from_seq));

KIV_PROTO_SCHEMA(NetStreamData,
                 field("stream_id", &R::stream_id),
                 field("seq", &R::seq),
                 field("data_b64", &R::data_b64));

KIV_PROTO_SCHEMA(NetStreamEof, field("stream_id", &R::stream_id), field("next_seq", &R::next_seq));

KIV_PROTO_SCHEMA(NetPresenceSubscribeReq, field("from_seq", &R::from_seq));

KIV_PROTO_SCHEMA(NetPresenceEvent,
                 field("seq", &R::seq),
                 field("kind", &R::kind),
                 field("conn_id", &R::conn_id),
                 field("remote_id_hex", &R::remote_id_hex));

KIV_PROTO_SCHEMA(PairJoinReq,
                 field("subnet", &R::subnet),
                 field("code", &R::code),
                 optional("responder_addr", &R::responder_addr, true));

KIV_PROTO_SCHEMA(PairJoinReply,
                 field("ok", &R::ok),
                 optional("class", &R::class_, true),
                 optional("retry_after_secs", &R::retry_after_secs, true),
                 defaulted("detail", &R::detail));

KIV_PROTO_SCHEMA(EndpointInputReq, field("endpoint", &R::endpoint), field("data_b64", &R::data_b64));

KIV_PROTO_SCHEMA(EndpointInjected, field("endpoint", &R::endpoint), field("delivered", &R::delivered));

KIV_PROTO_SCHEMA(BrainRestarted, field("honored", &R::honored));

#undef KIV_PROTO_SCHEMA

// Object form only: `session_id`, then the outcome's keys (`role`, and `by` for
// "busy_controlled") in the same object.
template <>
struct Codec<proto::SubscribedReply> {
  static Result<proto::SubscribedReply> read(const Node& n);
  static void write(Value& out, const proto::SubscribedReply& r);
};

}  // namespace kiv::json
