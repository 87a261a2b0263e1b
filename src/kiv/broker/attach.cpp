#include "kiv/broker/attach.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kiv/broker/attach_gate.hpp"
#include "kiv/broker/cmd_input.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/broker/rest_step_seam.hpp"
#include "kiv/json/json.hpp"
#include "kiv/net/attach/attach_record.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/text.hpp"

namespace kiv::broker {

using proto::AttachIntent;
using net::AttachRecord;

// ---- outcome and errors -------------------------------------------------------------------------

std::string to_string(const AttachOutcome& o) {
  switch (o.kind) {
    case AttachOutcome::Kind::Refused: return "Refused";
    case AttachOutcome::Kind::Exited:
      return o.code ? fmt::format("Exited(Some({}))", *o.code) : std::string("Exited(None)");
    case AttachOutcome::Kind::Detached: return "Detached";
    case AttachOutcome::Kind::Displaced: return "Displaced";
  }
  return "Refused";
}

namespace {

constexpr std::string_view kBehindPrefix = "controller fell irrecoverably behind the live ring at seq ";
constexpr std::string_view kBehindSuffix = " (dropped frames rolled out of the ring)";

}  // namespace

std::string ControllerIrrecoverablyBehind::text() const {
  return fmt::format("{}{}{}", kBehindPrefix, floor, kBehindSuffix);
}

std::string ControllerIrrecoverablyBehind::debug() const {
  return fmt::format("ControllerIrrecoverablyBehind {{ floor: {} }}", floor);
}

IoError ControllerIrrecoverablyBehind::to_io_error() const { return IoError{IoErrorKind::Other, text()}; }

std::optional<ControllerIrrecoverablyBehind> controller_irrecoverably_behind(const IoError& e) {
  std::string_view m = e.message;
  if (e.kind != IoErrorKind::Other || !m.starts_with(kBehindPrefix) || !m.ends_with(kBehindSuffix)) {
    return std::nullopt;
  }
  m.remove_prefix(kBehindPrefix.size());
  m.remove_suffix(kBehindSuffix.size());
  const auto floor = store::parse_decimal(m);
  if (!floor) return std::nullopt;
  return ControllerIrrecoverablyBehind{*floor};
}

bool is_controller_irrecoverably_behind(const IoError& e) { return controller_irrecoverably_behind(e).has_value(); }

bool is_output_gap(const IoError& e) {
  return e.kind == IoErrorKind::InvalidData && e.text().find("output gap") != std::string::npos;
}

// ---- record lines -------------------------------------------------------------------------------

// Run once per chunk of terminal output, so the base64 text is written in place instead of
// going through a record and a copy.
namespace {

template <class AppendB64>
void write_output_line(std::string& out, std::uint64_t seq, std::size_t b64_len, AppendB64 append_b64) {
  out.reserve(out.size() + 48 + b64_len);
  // The head without fmt: it is written once per chunk, on the pump's every record.
  out += R"({"kind":"output","seq":)";
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, seq).ptr);
  out += R"(,"data_b64":")";
  append_b64(out);
  out += "\"}\n";
}

}  // namespace

void attach_detail::output_line(std::string& out, std::uint64_t seq, std::span<const std::uint8_t> data) {
  write_output_line(out, seq, proto::b64_encoded_len(data.size()),
                    [&](std::string& o) { proto::encode_b64_append(data, o); });
}

void attach_detail::output_line_b64(std::string& out, std::uint64_t seq, std::string_view data_b64) {
  write_output_line(out, seq, data_b64.size(), [&](std::string& o) { o += data_b64; });
}

// ---- controller reads ---------------------------------------------------------------------------

namespace {

// The controller's read over `read`, which returns the Brain's next event or, when it would have
// to wait, none; none is passed on. All that lasts between reads is in `st`.
template <class Read>
IoResult<std::optional<BrainEvent>> controller_event(Brain& brain, std::uint64_t session, std::string_view origin,
                                                     ControllerRefetch& st, Read read) {
  for (;;) {
    IoResult<std::optional<BrainEvent>> got = read();
    if (got) {
      if (!*got) return got;
      BrainEvent& ev = **got;
      if (st.reply_pending && ev.is<BrainEvent::Subscribed>()) {
        st.reply_pending = false;
        continue;
      }
      // The broker refused the re-fetch (the session ended meanwhile): what the ring dropped
      // cannot come back, which is being irrecoverably behind, not a failure of the pump.
      if (st.reply_pending && ev.is<BrainEvent::Error>()) {
        return std::unexpected(ControllerIrrecoverablyBehind{st.last_floor.value_or(brain.cursor())}.to_io_error());
      }
      // A strict Brain delivers output only at its cursor, so this is the floor frame itself.
      if (st.awaiting_floor && ev.is<BrainEvent::Output>()) st.awaiting_floor = false;
      return got;
    }
    if (!is_output_gap(got.error())) return got;

    const std::uint64_t floor = brain.cursor();
    if (st.awaiting_floor && st.last_floor == floor) {
      // Frames the broker queued before the re-fetch may still arrive ahead of its reply: they
      // lie beyond the floor and prove nothing. Once the reply is in, the replay has started,
      // and a replay that does not begin at the floor never will.
      if (st.reply_pending) continue;
      return std::unexpected(ControllerIrrecoverablyBehind{floor}.to_io_error());
    }
    if (st.last_floor == floor) return std::unexpected(ControllerIrrecoverablyBehind{floor}.to_io_error());

    st.last_floor = floor;
    if (auto r = brain.attach_as(session, floor, AttachIntent::Control, origin); !r) {
      return std::unexpected(std::move(r.error()));
    }
    st.awaiting_floor = true;
    st.reply_pending = true;
  }
}

IoResult<std::optional<BrainEvent>> waited_event(Brain& brain) {
  auto ev = brain.next_event();
  if (!ev) return std::unexpected(std::move(ev.error()));
  return std::optional<BrainEvent>(std::move(*ev));
}

}  // namespace

IoResult<BrainEvent> next_controller_event(Brain& brain, std::uint64_t session, std::string_view origin,
                                           ControllerRefetch& st) {
  auto ev = controller_event(brain, session, origin, st, [&] { return waited_event(brain); });
  if (!ev) return std::unexpected(std::move(ev.error()));
  return std::move(**ev);
}

IoResult<BrainEvent> next_controller_event(Brain& brain, std::uint64_t session, std::string_view origin) {
  ControllerRefetch st;
  return next_controller_event(brain, session, origin, st);
}

// ---- activity -----------------------------------------------------------------------------------

void report_attach_activity(std::string_view endpoint, std::uint8_t activity) {
  rest_step()->run(endpoint, activity);
}

// ---- the pump -----------------------------------------------------------------------------------

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether the transport vouches for the stream's peer: the host is bound to loopback only, or
// the stream's connection proved its peer (the seed proof, or the loopback connection). A fact
// the broker does not state counts as absent: an unproved peer on an open host is only who
// its handshake key says, and the gate then wants this node's id or an explicit grant.
bool stream_transport_trusted(const proto::NetStatusReply& status, const proto::NetStreamInfo& stream) {
  return status.loopback_only.value_or(false) || stream.peer_proved.value_or(false);
}

// What the gate needs from the broker beyond access.json.
struct GateLookups {
  std::vector<std::string> own_ids;
  std::optional<std::string> session_endpoint;
  bool transport_trusted = false;
  std::optional<std::string> stream_remote;  // the stream's proven remote, when listed
};

// Asked on a connection of its own: the subscriber connection carries the attach's events, and
// the sender's unread "error" replies (deliveries that failed) would end a wait there early.
IoResult<GateLookups> look_up_gate(std::string_view broker_endpoint, std::uint64_t stream, std::uint64_t session) {
  auto q = Brain::connect(broker_endpoint, now_unix_ms());
  if (!q) return std::unexpected(std::move(q.error()));
  GateLookups out;
  if (auto id = local_node_id()) out.own_ids.push_back(std::move(*id));

  auto status = q->net_status();
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->node_id_hex) out.own_ids.push_back(*status->node_id_hex);

  auto sessions = q->sessions();
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  for (const proto::SessionInfo& s : *sessions) {
    if (s.session_id == session) out.session_endpoint = s.endpoint;
  }

  auto streams = q->net_streams();
  if (!streams) return std::unexpected(std::move(streams.error()));
  for (const proto::NetStreamInfo& s : *streams) {
    if (s.stream_id != stream) continue;
    out.stream_remote = s.remote_id_hex;
    out.transport_trusted = stream_transport_trusted(*status, s);
  }
  return out;
}

enum class Role { Unsettled, Viewer, Controller };

struct PendingInput {
  std::uint64_t op_id = 0;
  Bytes bytes;
};

class Pump {
 public:
  Pump(Brain& sub, Brain sender, std::string_view broker_endpoint, std::uint64_t stream,
       std::string_view served_endpoint, std::string_view origin, std::chrono::milliseconds line_bound)
      : sub_(sub),
        sender_(std::move(sender)),
        broker_endpoint_(broker_endpoint),
        stream_(stream),
        served_(served_endpoint),
        origin_(origin),
        line_buf_(std::string(origin), line_bound) {}

  IoResult<AttachOutcome> run();

 private:
  IoResult<AttachOutcome> serve();
  // A handler's verdict: keep going (nullopt), or the end of the run.
  using Step = std::optional<IoResult<AttachOutcome>>;

  Step on_event(BrainEvent& ev);
  Step on_stream_data(std::span<const std::uint8_t> data);
  Step on_record(AttachRecord& r);
  Step on_request(const AttachRecord::Request& r);
  Step on_input(AttachRecord::Input& r);
  Step on_subscribed(const proto::SubscribeOutcome& o);
  Step resubscribe_live();
  IoResult<AttachOutcome> controller_read_failed(IoError e);
  // Ends the attach as refused: the stream's end and no record. A subscription already sent
  // is withdrawn, so the session does not stay driven under this origin.
  IoResult<AttachOutcome> refuse();
  IoResult<AttachOutcome> refuse_over_bound(std::string_view what);
  // Finishes this side of the stream, unless a record with the finish went out already, and
  // withdraws the session's subscription when one was sent. Once per run.
  IoResult<void> close_out();

  // The next event; with `wait` false, none when the Brain would have to wait for one.
  IoResult<std::optional<BrainEvent>> next_event(bool wait);
  // Records go out in batches: those the pump makes while the next event is already there
  // share one stream send, so a burst costs one broker request and one stream write per batch
  // rather than per record. A batch goes when the pump would wait, when it is full, before
  // anything that may take long, and with the finish.
  IoResult<void> send_line(std::string_view line, bool finish);
  IoResult<void> send(const AttachRecord& r, bool finish);
  IoResult<void> send_output(std::uint64_t seq, std::string_view data_b64);
  IoResult<void> flush(bool finish = false);
  IoResult<void> finish_empty() { return send_line({}, true); }
  void report(std::uint8_t activity) const { report_attach_activity(served_, activity); }
  bool controls() const { return role_ == Role::Controller; }

  Brain& sub_;
  Brain sender_;
  std::string_view broker_endpoint_;
  std::uint64_t stream_;
  std::string_view served_;
  std::string_view origin_;

  net::ndjson::LineBuffer line_buf_;
  std::string batch_;  // record lines not sent yet; its storage is reused for every batch
  bool attached_ = false;
  bool finish_sent_ = false;
  bool closed_out_ = false;
  AttachIntent intent_ = AttachIntent::Control;
  Role role_ = Role::Unsettled;
  std::deque<PendingInput> pending_;
  std::size_t pending_bytes_ = 0;
  // Acknowledged inputs sent whose "applied" or refusal has not come back yet.
  std::size_t acked_inputs_ = 0;
  std::optional<std::uint64_t> session_;
  std::optional<std::chrono::steady_clock::time_point> last_live_;
  ControllerRefetch refetch_;
};

IoResult<void> Pump::flush(bool finish) {
  if (batch_.empty() && !finish) return {};
  // Tried once: a finish that failed would fail again.
  if (finish) finish_sent_ = true;
  auto r = sender_.net_stream_send(stream_, batch_, std::nullopt, finish);
  batch_.clear();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

IoResult<void> Pump::send_line(std::string_view line, bool finish) {
  if (!batch_.empty() && batch_.size() + line.size() > kMaxAttachBatch) {
    if (auto r = flush(); !r) return r;
  }
  batch_ += line;
  if (finish || batch_.size() >= kMaxAttachBatch) return flush(finish);
  return {};
}

IoResult<void> Pump::send_output(std::uint64_t seq, std::string_view data_b64) {
  // Written straight into the batch: the broker's own base64 of the chunk, not encoded again.
  if (!batch_.empty() && batch_.size() + attach_detail::kOutputLineOverhead + data_b64.size() > kMaxAttachBatch) {
    if (auto r = flush(); !r) return r;
  }
  attach_detail::output_line_b64(batch_, seq, data_b64);
  if (batch_.size() >= kMaxAttachBatch) return flush();
  return {};
}

IoResult<void> Pump::send(const AttachRecord& r, bool finish) {
  return send_line(net::ndjson::encode_record(r), finish);
}

IoResult<std::optional<BrainEvent>> Pump::next_event(bool wait) {
  auto read = [&]() -> IoResult<std::optional<BrainEvent>> {
    if (!wait) return sub_.next_event_if_ready();
    // An unfinished long line bounds the wait: the rest of it must have come by then.
    if (auto deadline = line_buf_.deadline()) return sub_.next_event_by(*deadline);
    return waited_event(sub_);
  };
  if (controls() && session_) return controller_event(sub_, *session_, origin_, refetch_, read);
  return read();
}

IoResult<AttachOutcome> Pump::run() {
  auto end = serve();
  // A failed run still ends the operator's side: an open stream that carries nothing looks like
  // a live attach, kept up by keep-alives for ever.
  if (!end) (void)close_out();
  return end;
}

IoResult<void> Pump::close_out() {
  if (closed_out_) return {};
  closed_out_ = true;
  if (attached_ && session_) (void)sub_.unsubscribe(*session_);
  if (finish_sent_) return {};
  return finish_empty();
}

IoResult<AttachOutcome> Pump::serve() {
  for (;;) {
    if (auto deadline = line_buf_.deadline(); deadline && std::chrono::steady_clock::now() >= *deadline) {
      return refuse_over_bound("an unfinished record line");
    }
    const bool controller_read = controls() && session_;
    auto ev = next_event(batch_.empty());
    if (!ev) {
      if (controller_read) return controller_read_failed(std::move(ev.error()));
      return std::unexpected(std::move(ev.error()));
    }
    if (!*ev) {
      // Nothing more has come: what is batched goes now, before the wait.
      if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (Step end = on_event(**ev)) return std::move(*end);
    sub_.recycle(std::move(**ev));
  }
}

IoResult<AttachOutcome> Pump::controller_read_failed(IoError e) {
  if (is_controller_irrecoverably_behind(e)) {
    attach_detail::output_line(batch_, sub_.cursor(), bytes_of(kTruncationMarker));
    (void)flush(true);
  }
  report(kActivityAttachEnded);
  return std::unexpected(std::move(e));
}

IoResult<AttachOutcome> Pump::refuse() {
  if (controls()) report(kActivityAttachEnded);
  if (auto r = close_out(); !r) return std::unexpected(std::move(r.error()));
  return AttachOutcome::refused();
}

IoResult<AttachOutcome> Pump::refuse_over_bound(std::string_view what) {
  diag::emit("ATTACH", fmt::format("stream {} from {}: {} over its bound; attach refused", stream_, origin_, what));
  line_buf_.clear();  // its room goes back now, not when the stream's end has been sent
  return refuse();
}

Pump::Step Pump::on_event(BrainEvent& ev) {
  if (auto* o = ev.get<BrainEvent::Output>()) {
    if (!attached_) return std::nullopt;
    if (auto r = send_output(o->seq, sub_.output_b64()); !r) return std::unexpected(std::move(r.error()));
    return std::nullopt;
  }
  if (auto* s = ev.get<BrainEvent::Size>()) {
    if (!attached_) return std::nullopt;
    if (auto r = send(AttachRecord{AttachRecord::Size{s->rows, s->cols}}, false); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return std::nullopt;
  }
  if (auto* x = ev.get<BrainEvent::Exit>()) {
    if (!attached_) return std::nullopt;
    if (auto r = send(AttachRecord{AttachRecord::Exit{x->code}}, true); !r) return std::unexpected(std::move(r.error()));
    if (controls()) report(kActivityAttachEnded);
    return AttachOutcome::exited(x->code);
  }
  if (auto* d = ev.get<BrainEvent::Displaced>()) {
    if (!attached_) return std::nullopt;
    if (auto r = send(AttachRecord{AttachRecord::Displaced{d->by}}, true); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // A taker reports the grant itself; the stall rule's drop leaves nobody in control, so the
    // perch rests as after any attach that held control.
    if (controls() && d->by == proto::kControllerStalled) report(kActivityAttachEnded);
    return AttachOutcome::displaced();
  }
  if (ev.is<BrainEvent::Applied>()) {
    if (acked_inputs_ > 0) --acked_inputs_;
    return std::nullopt;
  }
  if (auto* s = ev.get<BrainEvent::Subscribed>()) return on_subscribed(s->outcome);
  if (auto* v = ev.get<BrainEvent::ViewerEvicted>()) {
    if (!attached_ || session_ != v->session_id) return std::nullopt;
    return resubscribe_live();
  }
  if (auto* d = ev.get<BrainEvent::NetStreamData>()) {
    if (d->stream_id != stream_) return std::nullopt;
    return on_stream_data(d->data);
  }
  if (auto* e = ev.get<BrainEvent::NetStreamEof>()) {
    if (e->stream_id != stream_) return std::nullopt;
    if (auto r = finish_empty(); !r) return std::unexpected(std::move(r.error()));
    if (controls()) report(kActivityAttachEnded);
    if (session_) (void)sub_.unsubscribe(*session_);
    return AttachOutcome::detached();
  }
  if (auto* e = ev.get<BrainEvent::Error>()) {
    // An input held for the grant that finds the session's queue full is lost, as any input is
    // then (the broker marks the session's back-pressure); the attach goes on.
    if (acked_inputs_ > 0 && is_input_queue_full(e->message)) {
      --acked_inputs_;
      return std::nullopt;
    }
    if (controls()) report(kActivityAttachEnded);
    return std::unexpected(IoError{IoErrorKind::Other, std::move(e->message)});
  }
  return std::nullopt;
}

Pump::Step Pump::on_subscribed(const proto::SubscribeOutcome& o) {
  using SO = proto::SubscribeOutcome;
  if (std::holds_alternative<SO::Controller>(o.v) || std::holds_alternative<SO::TookControl>(o.v)) {
    role_ = Role::Controller;
    report(kActivityAttachStarted);
    while (!pending_.empty()) {
      PendingInput in = std::move(pending_.front());
      pending_.pop_front();
      pending_bytes_ -= in.bytes.size();
      if (auto r = sub_.input(in.op_id, in.bytes); !r) return std::unexpected(std::move(r.error()));
      ++acked_inputs_;
    }
    return std::nullopt;
  }
  if (std::holds_alternative<SO::Viewer>(o.v)) {
    role_ = Role::Viewer;
    pending_.clear();
    pending_bytes_ = 0;
    return std::nullopt;
  }
  // Busy: control is held by another origin, or the viewer cap is reached.
  if (auto r = finish_empty(); !r) return std::unexpected(std::move(r.error()));
  return AttachOutcome::refused();
}

Pump::Step Pump::resubscribe_live() {
  if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
  const auto now = std::chrono::steady_clock::now();
  if (last_live_ && now - *last_live_ < kViewerResubscribePace) {
    std::this_thread::sleep_for(kViewerResubscribePace - (now - *last_live_));
  }
  if (auto r = sub_.view_live(*session_, origin_); !r) return std::unexpected(std::move(r.error()));
  last_live_ = std::chrono::steady_clock::now();
  return std::nullopt;
}

Pump::Step Pump::on_stream_data(std::span<const std::uint8_t> data) {
  // A line this long may wait for its room: what is batched goes first.
  if (line_buf_.size() + data.size() > json::kUngatedText) {
    if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
  }
  auto records = net::ndjson::feed_lines(line_buf_, data);
  if (!records) return refuse_over_bound(fmt::format("a record line ({})", records.error().text()));
  for (AttachRecord& r : *records) {
    if (Step end = on_record(r)) return end;
  }
  return std::nullopt;
}

Pump::Step Pump::on_record(AttachRecord& r) {
  if (auto* q = std::get_if<AttachRecord::Request>(&r.v)) return on_request(*q);
  if (!attached_ || intent_ == AttachIntent::Viewer) return std::nullopt;
  if (auto* in = std::get_if<AttachRecord::Input>(&r.v)) return on_input(*in);
  if (auto* z = std::get_if<AttachRecord::Resize>(&r.v)) {
    // A resize from a non-controller is answered with an "error" event, which ends the run.
    (void)sub_.resize(z->rows, z->cols);
  }
  return std::nullopt;
}

Pump::Step Pump::on_request(const AttachRecord::Request& r) {
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  auto facts = look_up_gate(broker_endpoint_, stream_, r.session_id);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // The origin must be the stream's proven remote: the caller passes it from the same listing.
  if (facts->stream_remote && *facts->stream_remote != origin_) return refuse();
  const AttachGateFacts gate{
      .endpoint = served_,
      .origin = origin_,
      .own_ids = facts->own_ids,
      .session_endpoint = facts->session_endpoint,
      .transport_trusted = facts->transport_trusted,
  };
  if (attach_gate_refuses(gate, store::AccessStore::load())) return refuse();

  intent_ = r.intent;
  session_ = r.session_id;
  refetch_ = {};
  // A request from below the ring's oldest frame (0: everything) starts at the oldest one; only
  // the controller's own re-fetch after a gap insists on its floor.
  auto sent = intent_ == AttachIntent::Viewer ? sub_.view_from(r.session_id, r.from_seq, origin_)
                                              : sub_.attach_from_retained(r.session_id, r.from_seq, intent_, origin_);
  if (!sent) return std::unexpected(std::move(sent.error()));
  attached_ = true;
  return std::nullopt;
}

Pump::Step Pump::on_input(AttachRecord::Input& r) {
  auto bytes = proto::decode_b64(r.data_b64);
  if (!bytes) return std::unexpected(IoError{IoErrorKind::InvalidData, bytes.error().text()});
  switch (role_) {
    case Role::Unsettled:
      if (pending_.size() >= kMaxPendingInputs || kMaxPendingInputBytes - pending_bytes_ < bytes->size()) {
        return refuse_over_bound("input held before the grant");
      }
      pending_bytes_ += bytes->size();
      pending_.push_back(PendingInput{r.op_id, std::move(*bytes)});
      return std::nullopt;
    case Role::Controller:
      if (auto s = sub_.input_no_ack(r.op_id, *bytes); !s) return std::unexpected(std::move(s.error()));
      return std::nullopt;
    case Role::Viewer:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

IoResult<AttachOutcome> serve_attach(Brain& brain, std::string_view broker_endpoint, std::uint64_t stream,
                                     std::string_view served_endpoint, std::string_view origin,
                                     std::uint64_t stream_from_seq, std::chrono::milliseconds line_bound) {
  if (auto r = brain.net_stream_subscribe(stream, stream_from_seq); !r) return std::unexpected(std::move(r.error()));
  auto sender = Brain::connect(broker_endpoint, now_unix_ms());
  if (!sender) return std::unexpected(std::move(sender.error()));
  Pump pump(brain, std::move(*sender), broker_endpoint, stream, served_endpoint, origin, line_bound);
  return pump.run();
}

// ---- operator side ------------------------------------------------------------------------------

IoResult<std::uint64_t> send_attach_request(Brain& brain, std::uint64_t conn, std::uint64_t session,
                                            std::uint64_t from_seq, std::uint64_t op_id, AttachIntent intent) {
  auto opened = brain.net_stream_open(conn, op_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t stream = opened->stream_id;
  auto line = net::ndjson::encode_record(AttachRecord{AttachRecord::Request{session, from_seq, intent}});
  if (auto r = brain.net_stream_send(stream, bytes_of(line), std::nullopt, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return stream;
}

IoResult<void> send_attach_input(Brain& brain, std::uint64_t stream, std::span<const std::uint8_t> bytes,
                                 std::uint64_t op_id) {
  auto line = net::ndjson::encode_record(AttachRecord{AttachRecord::Input{proto::encode_b64(bytes), op_id}});
  auto r = brain.net_stream_send(stream, bytes_of(line), std::nullopt, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

IoResult<void> send_attach_input(Brain& brain, std::uint64_t stream, std::string_view bytes, std::uint64_t op_id) {
  return send_attach_input(brain, stream, bytes_of(bytes), op_id);
}

}  // namespace kiv::broker
