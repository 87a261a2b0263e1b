#pragma once
// The attach pump: serves one session of this node's broker to one attach stream, and the
// operator-side calls that write an attach request and attach input.
//
// The pump is an ordinary broker client. It reads the stream's records and the session's
// events on the caller's Brain (subscribed to both) and writes every record to the stream on a
// second connection of its own, whose sends carry no operation id and are never answered, so
// output never waits behind a reply. Records in: "request" (gated, then a subscription),
// "input", "resize"; records out: "output", "size", and a last "exit" or "displaced". The
// attach ends with an AttachOutcome, or a failure.
//
// A controller that misses output (its queue overflowed in the broker) re-fetches once from
// its cursor; when the ring no longer holds that frame the stream gets the truncation marker
// as its last output and the pump ends with ControllerIrrecoverablyBehind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "kiv/broker/brain.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/proto/attach_intent.hpp"

namespace kiv::broker {

// How an attach the pump served ended.
struct AttachOutcome {
  enum class Kind { Refused, Exited, Detached, Displaced };
  Kind kind = Kind::Refused;
  std::optional<std::int32_t> code;  // Exited only: the child's exit code, when the broker knew it

  static AttachOutcome refused() { return {Kind::Refused, std::nullopt}; }
  static AttachOutcome exited(std::optional<std::int32_t> code) { return {Kind::Exited, code}; }
  static AttachOutcome detached() { return {Kind::Detached, std::nullopt}; }
  static AttachOutcome displaced() { return {Kind::Displaced, std::nullopt}; }

  bool operator==(const AttachOutcome&) const = default;
};

// "Refused", "Exited(Some(3))", "Exited(None)", "Detached", "Displaced".
std::string to_string(const AttachOutcome& o);
inline void PrintTo(const AttachOutcome& o, std::ostream* os) { *os << to_string(o); }

// The output frame a controller could not get back: it rolled out of the ring.
struct ControllerIrrecoverablyBehind {
  std::uint64_t floor = 0;

  // "controller fell irrecoverably behind the live ring at seq {} (dropped frames rolled out
  // of the ring)"
  std::string text() const;
  // "ControllerIrrecoverablyBehind { floor: {} }"
  std::string debug() const;
  // As it travels: an I/O error of kind Other carrying text().
  IoError to_io_error() const;
  bool operator==(const ControllerIrrecoverablyBehind&) const = default;
};

// The value inside an error made by ControllerIrrecoverablyBehind::to_io_error, if it is one.
std::optional<ControllerIrrecoverablyBehind> controller_irrecoverably_behind(const IoError& e);
bool is_controller_irrecoverably_behind(const IoError& e);
// The continuity failure of a strict Brain: kind InvalidData, text containing "output gap".
bool is_output_gap(const IoError& e);

// The last output of a controller that fell irrecoverably behind (80 bytes).
inline constexpr std::string_view kTruncationMarker =
    "\r\n[kiv: output truncated -- controller fell behind the live ring, frames lost]\r\n";

// Bounds on the input a peer can make the pump hold before the broker has settled the role;
// past either the attach is refused. (The stream's line buffer has its own bound, ndjson.hpp.)
inline constexpr std::size_t kMaxPendingInputs = 4096;
inline constexpr std::size_t kMaxPendingInputBytes = 1 << 20;

// A viewer that keeps being evicted re-subscribes at most this often.
inline constexpr std::chrono::milliseconds kViewerResubscribePace{200};

// The re-fetch bookkeeping of one controller, kept across reads so that a re-fetch whose reply
// comes after an event the caller had to see still settles correctly.
struct ControllerRefetch {
  std::optional<std::uint64_t> last_floor;  // the floor last re-fetched from
  bool awaiting_floor = false;              // re-fetched, the floor frame has not come yet
  bool reply_pending = false;               // the re-fetch's "subscribed" is still to come
};

// The next event of a controller subscribed with `origin`. On an output gap it re-subscribes
// once from the Brain's cursor (a silent re-take) and skips that "subscribed" reply. Frames
// beyond the floor that were already on their way are dropped until the reply has come; a gap
// at the same floor after that, or a second re-fetch at one floor, is
// ControllerIrrecoverablyBehind (as an I/O error).
IoResult<BrainEvent> next_controller_event(Brain& brain, std::uint64_t session, std::string_view origin,
                                           ControllerRefetch& state);
// The same with bookkeeping for this one call.
IoResult<BrainEvent> next_controller_event(Brain& brain, std::uint64_t session, std::string_view origin);

// Hands the activity to the installed rest step (rest_step_seam.hpp) and waits for it; its result,
// failures included, is dropped.
void report_attach_activity(std::string_view endpoint, std::uint8_t activity);

// Serves one attach stream until it ends. `brain` is connected to the broker `broker_endpoint`
// and is used by the pump alone while it runs; it comes back still subscribed to the stream.
// `served_endpoint` is the endpoint (perch name) the session is served under: the gate's key
// and the perch whose rest state the activity moves. `origin` is the stream's proven remote
// node id; the pump subscribes under it. A run that fails, once it has its sender connection,
// still finishes its half of the stream and withdraws its subscription to the session, so the
// attaching side sees the end. A record line long enough to hold room that has not ended within
// `line_bound` (ndjson.hpp) refuses the attach.
IoResult<AttachOutcome> serve_attach(Brain& brain, std::string_view broker_endpoint, std::uint64_t stream,
                                     std::string_view served_endpoint, std::string_view origin,
                                     std::uint64_t stream_from_seq,
                                     std::chrono::milliseconds line_bound = net::ndjson::kLongLineBound);

// Operator side: opens a stream on the connection (waiting for it) and writes the request.
// Returns the new stream's id.
IoResult<std::uint64_t> send_attach_request(Brain& brain, std::uint64_t conn, std::uint64_t session,
                                            std::uint64_t from_seq, std::uint64_t op_id, proto::AttachIntent intent);
// Operator side: writes one input record on the stream.
IoResult<void> send_attach_input(Brain& brain, std::uint64_t stream, std::span<const std::uint8_t> bytes,
                                 std::uint64_t op_id);
IoResult<void> send_attach_input(Brain& brain, std::uint64_t stream, std::string_view bytes, std::uint64_t op_id);

// The most record bytes one stream send of the pump carries (a single longer record goes alone):
// its base64 in the request's envelope stays under the 64 KiB a broker reads a request in.
inline constexpr std::size_t kMaxAttachBatch = 46 * 1024;

namespace attach_detail {
// The bytes of an "output" record line beside its base64 text.
inline constexpr std::size_t kOutputLineOverhead = 64;
// Appends to `out` the "output" record line that ndjson::encode_record would write for `seq`
// and the base64 of `data`.
void output_line(std::string& out, std::uint64_t seq, std::span<const std::uint8_t> data);
// The same from the base64 text of the data, as the broker sent it.
void output_line_b64(std::string& out, std::uint64_t seq, std::string_view data_b64);
}  // namespace attach_detail

}  // namespace kiv::broker
