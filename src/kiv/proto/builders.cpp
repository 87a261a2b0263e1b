/*
 * Turns plain arguments into the messages a sender puts on the wire. The named builders hand a
 * filled record to wrap, or raw bytes to bytes_event, and both end in Envelope::make with a kind
 * constant. net_stream_data_frame takes a shorter path: it writes the finished JSON text and
 * length header directly into a caller's buffer, so its literal text must stay in step with the
 * tree that bytes_event builds. The functions share no state and may be called in any order.
 */
#include "kiv/proto/builders.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"

namespace kiv::proto::msg {

namespace {

// Key names, key order and the treatment of absent optionals come from the record's own JSON
// mapping, so a change to a record changes the wire text without an edit here.
template <class T>
Envelope wrap(std::string_view k, const T& record) {
  return Envelope::make(k, json::to_value(record));
}

// The byte events build their payload by hand so the base64 text is moved into the tree, not
// copied; the keys and their order are those of OutputEvent / NetStreamData.
Envelope bytes_event(std::string_view k,
                     std::string_view id_key,
                     std::uint64_t id,
                     std::uint64_t seq,
                     std::span<const std::uint8_t> bytes) {
  json::Value payload = json::Value::object();
  // Keys are written out in insertion order, so reordering these assignments changes the message
  // text.
  payload[id_key] = id;
  payload["seq"] = seq;
  std::string text;
  text.reserve(b64_encoded_len(bytes.size()));
  encode_b64_append(bytes, text);
  payload["data_b64"] = std::move(text);
  return Envelope::make(k, std::move(payload));
}

}  // namespace

Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return wrap(kind::size, SizeEvent{session_id, rows, cols});
}

Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  return bytes_event(kind::output, "session_id", session_id, seq, bytes);
}

Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return wrap(kind::applied, AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_event(std::uint64_t session_id) {
  return wrap(kind::viewer_evicted, ViewerEvictedEvent{session_id});
}

Envelope displaced_event(std::uint64_t session_id, std::string_view by) {
  return wrap(kind::displaced, DisplacedEvent{session_id, std::string(by)});
}

Envelope net_dialed_event(std::uint64_t conn_id,
                          std::string_view remote_id_hex,
                          std::optional<std::uint64_t> op_id,
                          bool applied_now,
                          json::Value remote_addr) {
  // An absent op_id leaves its key out of the payload, while a null remote_addr is still written
  // as null.
  return wrap(kind::net_dialed,
              NetDialed{conn_id, std::string(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

// The outcome is spread into the payload beside session_id, as in
// {"session_id":3,"role":"took_control"}, not nested under a key.
Envelope subscribed_reply(std::uint64_t session_id, const SubscribeOutcome& outcome) {
  return wrap(kind::subscribed, SubscribedReply{session_id, outcome});
}

Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq) {
  return wrap(kind::net_stream_eof, NetStreamEof{stream_id, next_seq});
}

Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes) {
  return bytes_event(kind::net_stream_data, "stream_id", stream_id, seq, bytes);
}

IoResult<void> net_stream_data_frame(codec::EncodedFrame& out, std::uint64_t stream_id, std::uint64_t seq,
                                     std::span<const std::uint8_t> bytes) {
  std::string& b = out.body;
  b.clear();
  // The fixed text takes 93 of the 128 bytes, leaving 35 for the digits of both numbers; longer
  // ones only make the string grow.
  b.reserve(128 + b64_encoded_len(bytes.size()));
  // Doubled braces are fmt's escape for one brace. The text stops inside the open data_b64 string,
  // and base64 has no character that JSON must escape, so it can follow as it is.
  fmt::format_to(std::back_inserter(b),
                 R"({{"protocol_version":{},"kind":"{}","payload":{{"stream_id":{},"seq":{},"data_b64":")",
                 kProtocolVersion, kind::net_stream_data, stream_id, seq);
  encode_b64_append(bytes, b);
  b += "\"}}";
  const std::size_t len = b.size();
  // On this failure the body is already replaced but the header is not, so `out` must not be sent.
  if (len > codec::kMaxFrameBody) return std::unexpected(codec::frame_too_large(len));
  out.header = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return {};
}

Envelope endpoint_injected_event(std::string_view endpoint, bool delivered) {
  return wrap(kind::endpoint_injected, EndpointInjected{std::string(endpoint), delivered});
}

Envelope net_presence_event(const NetPresenceEvent& e) { return wrap(kind::net_presence_event, e); }

// Unlike op_id in net_dialed_event, an absent code is written as null.
Envelope exit_event(std::uint64_t session_id, std::optional<std::int32_t> code) {
  return wrap(kind::exit, ExitEvent{session_id, code});
}

Envelope error_event(std::string_view message) { return wrap(kind::error, ErrorEvent{std::string(message)}); }

}  // namespace kiv::proto::msg
