#pragma once
// Brain: the client side of one broker connection.
//
// A Brain sends typed requests as envelope frames and decodes every frame it reads into one
// BrainEvent. Requests that have a reply read events until that reply comes; every other
// request only writes.
//
// Frames come from one of two sources:
//   direct   - read on the caller's thread straight from the socket (connect, handoff);
//              a deadline has no effect there (next_event_by aside), a read blocks until a
//              frame arrives.
//   threaded - a reader thread "pump-ipc-reader" reads frames into a queue, so a read can give
//              up at a deadline (connect_with_deadline).
//
// Output, stream data and presence events pass a continuity step first. In strict mode (no
// resume cursors) output must arrive exactly at `next_seq`: an older frame is dropped as
// already delivered, a newer one is the "output gap" error. In resume mode (at least one
// session cursor, entered by view_live/view_from/handoff and never left) each session has its
// own cursor: older frames are dropped and a jump forward is accepted. A gap error leaves the
// cursor where it was, so the frame that was expected is still accepted later.
//
// A Brain is used by one thread at a time and holds no lock of its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/proto/attach_intent.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::broker {

using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

using BrainClock = std::chrono::steady_clock;
using Deadline = std::optional<BrainClock::time_point>;
using Bytes = std::vector<std::uint8_t>;

// The from sequence of a subscription that starts at the live edge (all bits set).
inline constexpr std::uint64_t kLiveEdgeSeq = UINT64_MAX;

inline constexpr std::string_view kNoActiveSession = "no active session";
inline constexpr std::string_view kReadDeadlineElapsed = "brain IPC read deadline elapsed";
inline constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";
inline constexpr std::string_view kExitedBeforeOutput = "session exited before the expected output arrived";
inline constexpr std::string_view kSnapshotWithoutSession = "snapshot before a session exists";
inline constexpr std::string_view kReaderSpawnFailed = "spawn pump-ipc-reader thread";

// One broker event as a Brain returns it. The alternatives stand in the order their kinds are
// matched; a kind outside the table comes back as Other with its envelope untouched.
struct BrainEvent {
  struct Output {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    Bytes data;
    bool operator==(const Output&) const = default;
  };
  using Spawned = proto::Spawned;
  using Exit = proto::ExitEvent;
  using Subscribed = proto::SubscribedReply;
  using Size = proto::SizeEvent;
  using Displaced = proto::DisplacedEvent;
  using ViewerEvicted = proto::ViewerEvictedEvent;
  using Applied = proto::AppliedEvent;
  using NetStatusReply = proto::NetStatusReply;
  using NetDialed = proto::NetDialed;
  using NetStreamOpened = proto::NetStreamOpened;
  using NetSent = proto::NetSent;
  using NetStreamsReply = proto::NetStreamsReply;
  using SessionsReply = proto::SessionsReply;
  using PairJoined = proto::PairJoinReply;
  struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    Bytes data;
    bool operator==(const NetStreamData&) const = default;
  };
  using NetStreamEof = proto::NetStreamEof;
  using NetPresenceEvent = proto::NetPresenceEvent;
  using Error = proto::ErrorEvent;
  struct Other {
    proto::Envelope envelope;
    bool operator==(const Other&) const = default;
  };

  using Variant = std::variant<Output, Spawned, Exit, Subscribed, Size, Displaced, ViewerEvicted, Applied,
                               NetStatusReply, NetDialed, NetStreamOpened, NetSent, NetStreamsReply, SessionsReply,
                               PairJoined, NetStreamData, NetStreamEof, NetPresenceEvent, Error, Other>;
  Variant v;

  template <class T>
  T* get() {
    return std::get_if<T>(&v);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  // The wire kind that produced this event ("output", ...; Other: the envelope's own kind).
  std::string_view kind() const;
  bool operator==(const BrainEvent&) const = default;
};

// The logic state one Brain hands to its successor.
struct BrainSnapshot {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t epoch = 0;
  bool operator==(const BrainSnapshot&) const = default;
};

// Where a Brain's frames come from and its requests go to (direct or threaded; brain.cpp).
class FrameSource;

class Brain {
 public:
  // Connects to the broker's endpoint and says hello as a brain; frames are read directly.
  // A failed connect or hello is returned unchanged.
  static IoResult<Brain> connect(std::string_view endpoint, std::uint64_t epoch);
  // The same, with a reader thread and `read_timeout` bounding the mesh replies' waits.
  static IoResult<Brain> connect_with_deadline(std::string_view endpoint, std::uint64_t epoch,
                                               BrainClock::duration read_timeout);
  // A successor on a fresh connection that continues the snapshot's session: resume mode with
  // the session's cursor at the snapshot's next_seq, generation one more, the given epoch, and
  // a control subscription (no origin) from that cursor already sent.
  static IoResult<Brain> handoff(std::string_view endpoint, const BrainSnapshot& snapshot, std::uint64_t epoch);

  // A Brain over a connection whose hello has already been sent (or that a test drives).
  static Brain over_direct(proto::transport::Connection conn, std::uint64_t epoch);
  static IoResult<Brain> over_threaded(proto::transport::Connection conn, std::uint64_t epoch,
                                       std::optional<BrainClock::duration> read_timeout);

  Brain(Brain&&) noexcept;
  Brain& operator=(Brain&&) noexcept;
  // Closes the connection at once; a threaded Brain also shuts the socket down so its reader
  // wakes and the broker sees the end without waiting for another frame.
  ~Brain();

  // ---- reading --------------------------------------------------------------------------------

  // The next frame. Direct mode ignores the deadline.
  IoResult<proto::Envelope> recv_frame(Deadline deadline);
  // The next decoded event, reading past the frames the continuity step drops.
  IoResult<BrainEvent> next_event_within(Deadline deadline);
  // Without a deadline: never times out.
  IoResult<BrainEvent> next_event() { return next_event_within(std::nullopt); }
  // The next event when the frames already read from the connection (or queued by the reader
  // thread) hold one; none when it would take another read, which might wait.
  IoResult<std::optional<BrainEvent>> next_event_if_ready();
  // The next event if one comes by `deadline`, in either mode; none when none has by then.
  IoResult<std::optional<BrainEvent>> next_event_by(BrainClock::time_point deadline);

  // Reads events until `log` contains `needle`, appending every output's bytes to it (whatever
  // its session). Returns next_seq - 1 (0 when next_seq is 0). An exit fails with
  // "session exited before the expected output arrived", an error event with its message.
  IoResult<std::uint64_t> read_until_output(std::span<const std::uint8_t> needle, Bytes& log);
  IoResult<std::uint64_t> read_until_output(std::string_view needle, Bytes& log);

  // ---- writing --------------------------------------------------------------------------------

  // One envelope frame of `kind` around `payload`; reads nothing.
  IoResult<void> send_request(std::string_view kind, json::Value payload);

  // "spawn", waiting (no deadline) for "spawned"; the new session becomes current.
  IoResult<proto::Spawned> spawn_session(const proto::SpawnReq& req);
  IoResult<std::uint64_t> spawn(const proto::SpawnReq& req);

  // "input" for the current session; "no active session" (NotFound) when there is none.
  IoResult<void> send_input(std::uint64_t op_id, std::span<const std::uint8_t> bytes, bool ack);
  IoResult<void> input(std::uint64_t op_id, std::span<const std::uint8_t> bytes) { return send_input(op_id, bytes, true); }
  IoResult<void> input_no_ack(std::uint64_t op_id, std::span<const std::uint8_t> bytes) {
    return send_input(op_id, bytes, false);
  }
  IoResult<void> input(std::uint64_t op_id, std::string_view bytes) { return input(op_id, as_bytes(bytes)); }
  IoResult<void> input_no_ack(std::uint64_t op_id, std::string_view bytes) {
    return input_no_ack(op_id, as_bytes(bytes));
  }
  IoResult<void> resize(std::uint16_t rows, std::uint16_t cols);
  IoResult<void> kill();

  // In resume mode the session's cursor is set to `from_seq` before sending.
  IoResult<void> subscribe_with(std::uint64_t session, std::uint64_t from_seq, proto::AttachIntent intent,
                                std::optional<std::string_view> by);
  IoResult<void> subscribe(std::uint64_t session, std::uint64_t from_seq) {
    return subscribe_with(session, from_seq, proto::AttachIntent::Control, std::nullopt);
  }
  // The session becomes current and next_seq := from_seq, then subscribe.
  IoResult<void> attach(std::uint64_t session, std::uint64_t from_seq);
  IoResult<void> attach_as(std::uint64_t session, std::uint64_t from_seq, proto::AttachIntent intent,
                           std::string_view by);
  // As attach_as, but the first output frame at or past `from_seq` sets the cursor (strict
  // mode): a from_seq below the ring's oldest retained frame (0 for everything there is)
  // starts at that frame instead of failing on it as a gap. Later gaps are strict again.
  IoResult<void> attach_from_retained(std::uint64_t session, std::uint64_t from_seq, proto::AttachIntent intent,
                                      std::string_view by);
  // Viewer from the live edge; once sent, the session's cursor and next_seq are 0 (resume mode).
  IoResult<void> view_live(std::uint64_t session, std::string_view by);
  // Viewer from `from_seq`; once sent, the session's cursor is from_seq (resume mode).
  IoResult<void> view_from(std::uint64_t session, std::uint64_t from_seq, std::string_view by);
  IoResult<void> unsubscribe(std::uint64_t session);
  // The stream's cursor := from_seq before sending.
  IoResult<void> net_stream_subscribe(std::uint64_t stream, std::uint64_t from_seq);

  // Unbounded waits.
  IoResult<proto::NetStatusReply> net_status();
  IoResult<std::vector<proto::NetStreamInfo>> net_streams();
  IoResult<std::vector<proto::SessionInfo>> sessions();
  // Waits bounded by the read deadline; the first reply of the kind is taken, whatever its op id.
  IoResult<proto::NetDialed> net_dial(json::Value addr, std::optional<std::uint64_t> op_id);
  IoResult<proto::NetDialed> net_dial_loopback();
  IoResult<proto::NetStreamOpened> net_stream_open(std::uint64_t conn_id, std::optional<std::uint64_t> op_id);
  // Without an op id: returns once written (nothing). With one: waits (read deadline) for the
  // "net-sent" carrying that id, discarding others.
  IoResult<std::optional<proto::NetSent>> net_stream_send(std::uint64_t stream, std::span<const std::uint8_t> bytes,
                                                          std::optional<std::uint64_t> op_id, bool finish);
  IoResult<std::optional<proto::NetSent>> net_stream_send(std::uint64_t stream, std::string_view bytes,
                                                          std::optional<std::uint64_t> op_id, bool finish) {
    return net_stream_send(stream, as_bytes(bytes), op_id, finish);
  }

  // ---- state ----------------------------------------------------------------------------------

  // Fails with "snapshot before a session exists" without a current session.
  IoResult<BrainSnapshot> snapshot() const;
  // The current session, or NotFound "no active session".
  IoResult<std::uint64_t> current_session() const;
  // Now + read_timeout; none without a read timeout.
  Deadline read_deadline() const;

  std::optional<std::uint64_t> session_id() const { return session_id_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t cursor() const { return next_seq_; }
  // The base64 text that the data of the last Output event read was decoded from: exactly
  // encode_b64 of that data, as the decoder takes canonical text only. Empty before the first.
  std::string_view output_b64() const { return output_b64_; }
  // Takes back the bytes of an Output or stream-data event the caller is done with: the next
  // such event is decoded into their storage instead of a fresh allocation.
  void recycle(BrainEvent&& ev);
  std::optional<std::uint64_t> session_cursor(std::uint64_t session) const;
  std::optional<std::uint64_t> stream_cursor(std::uint64_t stream) const;
  std::optional<std::uint64_t> presence_cursor() const { return presence_cursor_; }
  bool resume_mode() const { return !session_cursors_.empty(); }
  bool threaded() const;

 private:
  Brain(std::unique_ptr<FrameSource> source, std::uint64_t epoch);

  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  // Reads and decodes one frame: an event, nothing (dropped by the continuity step) or the failure.
  IoResult<std::optional<BrainEvent>> next_frame_event(Deadline deadline);
  // Decodes one frame: an event, nothing (dropped by the continuity step) or the failure.
  IoResult<std::optional<BrainEvent>> decode(proto::Envelope&& env);
  IoResult<std::optional<BrainEvent>> decode_output(proto::OutputEvent&& ev);
  IoResult<std::optional<BrainEvent>> decode_stream_data(proto::NetStreamData&& ev);
  // A small body of the commonest kinds read straight from its text; none when it is not one.
  std::optional<IoResult<std::optional<BrainEvent>>> decode_plain(std::string_view body);
  enum class Step { Accept, Drop };
  IoResult<Step> output_step(std::uint64_t session, std::uint64_t seq);
  IoResult<Step> stream_step(std::uint64_t stream, std::uint64_t seq);
  IoResult<Step> presence_step(std::uint64_t seq);

  std::unique_ptr<FrameSource> source_;
  std::optional<std::uint64_t> session_id_;
  std::optional<BrainClock::duration> read_timeout_;
  std::uint64_t next_seq_ = 0;
  // The next output frame at or past next_seq_ sets it (attach_from_retained).
  bool start_at_first_ = false;
  std::string output_b64_;
  std::string send_buf_;  // the last stream send's frame, its storage reused
  Bytes spare_;           // storage handed back by recycle, for the next decode
  std::map<std::uint64_t, std::uint64_t> session_cursors_;
  std::map<std::uint64_t, std::uint64_t> stream_cursors_;
  std::optional<std::uint64_t> presence_cursor_;
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 0;
};

// True when `needle` occurs as one contiguous run in `haystack`; an empty needle always does.
bool contains_bytes(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle);

// Wall-clock milliseconds since 1970-01-01 UTC, fractions cut off; 0 before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);
std::uint64_t now_unix_ms();

}  // namespace kiv::broker
