#pragma once
// The envelopes the broker and the network host send: each builder fills its record, turns it
// into a payload and wraps it with its kind, so no sender spells a kind by hand.
//
// Byte arguments are base64-encoded straight into the payload; text arguments are copied.
// None can fail: writing these records has no failure path.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/json/json.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::proto::msg {

Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);
Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_event(std::uint64_t session_id);
Envelope displaced_event(std::uint64_t session_id, std::string_view by);
Envelope net_dialed_event(std::uint64_t conn_id,
                          std::string_view remote_id_hex,
                          std::optional<std::uint64_t> op_id,
                          bool applied_now,
                          json::Value remote_addr);
Envelope subscribed_reply(std::uint64_t session_id, const SubscribeOutcome& outcome);
Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::span<const std::uint8_t> bytes);
// The frame of net_stream_data_event, byte for byte, built in `out` (its storage kept): no tree,
// no copy of the base64 text, and no allocation once `out` has grown.
IoResult<void> net_stream_data_frame(codec::EncodedFrame& out, std::uint64_t stream_id, std::uint64_t seq,
                                     std::span<const std::uint8_t> bytes);
Envelope endpoint_injected_event(std::string_view endpoint, bool delivered);
// Reads the event and leaves it as it was: the presence log keeps it for replay.
Envelope net_presence_event(const NetPresenceEvent& e);

// The two events the broker otherwise wraps by hand.
Envelope exit_event(std::uint64_t session_id, std::optional<std::int32_t> code);
Envelope error_event(std::string_view message);

}  // namespace kiv::proto::msg
