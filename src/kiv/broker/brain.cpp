/*
 * Speaks to a broker over one connection: it dials an endpoint, introduces itself with a hello,
 * writes request frames and turns incoming frames into typed events. Frames come through a
 * FrameSource, read either on the owner's thread or by a reader thread that feeds a bounded queue.
 * Decoding checks sequence numbers against cursors, so a repeated frame is dropped and a gap in a
 * strictly followed sequence is an error. Calls that need a reply write their request and then
 * read events until the reply comes, discarding the rest. Cursors must therefore be set before the
 * frames they govern are read.
 */
#include "kiv/broker/brain.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kiv/platform/diag.hpp"
#include "kiv/platform/heap.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/buffered_reader.hpp"
#include "kiv/proto/codec.hpp"

namespace kiv::broker {

namespace {

using proto::ByteReader;
using proto::ByteWriter;
using proto::codec::BufferedReader;
using proto::Envelope;
namespace kind = proto::kind;

// Used for payloads that do not parse, base64 that does not decode and sequence gaps alike, so a
// caller tells them apart by the text and not by the kind.
IoError invalid_data(std::string text) { return IoError{IoErrorKind::InvalidData, std::move(text)}; }

}  // namespace

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual IoResult<Envelope> recv(Deadline deadline) = 0;
  virtual ByteWriter& writer() = 0;
  virtual bool threaded() const = 0;
  // The reader of a source read on the owner's thread, whose bodies the owner may read where
  // they lie; none for one read on a thread of its own.
  virtual BufferedReader* owner_reader() { return nullptr; }
  // Whether recv would return without waiting for the connection.
  virtual bool frame_ready() = 0;
  // Whether a frame (or the end) is there by `deadline`, waiting for it until then.
  virtual bool wait_frame(BrainClock::time_point deadline) = 0;
};

namespace {

// Direct mode: the whole connection, read and written on the owner's thread.
class DirectSource final : public FrameSource {
 public:
  // The reader is built on conn_ by its member initializer, so conn_ has to stay declared before
  // reader_.
  explicit DirectSource(proto::transport::Connection conn) : conn_(std::move(conn)) {}

  // The deadline is ignored: this blocks until the read returns. A caller that must not wait asks
  // frame_ready or wait_frame first.
  IoResult<Envelope> recv(Deadline) override { return reader_.read_frame(); }
  ByteWriter& writer() override { return conn_; }
  bool threaded() const override { return false; }
  BufferedReader* owner_reader() override { return &reader_; }
  bool frame_ready() override { return reader_.frame_buffered(); }
  // The buffer is checked before the socket because poll knows nothing of bytes already read. A
  // whole frame sitting in the reader would otherwise wait for the next traffic, or for the
  // deadline.
  bool wait_frame(BrainClock::time_point deadline) override {
    if (reader_.frame_buffered()) return true;
    for (;;) {
      // Rounded up, so 0.4 ms left becomes a 1 ms poll. Rounded down it would be 0 and the wait
      // would end before its deadline. A deadline already past gives 0 or less and returns without
      // polling.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - BrainClock::now()).count();
      if (left <= 0) return false;
      pollfd p{conn_.native_handle(), POLLIN, 0};
      // poll takes an int of milliseconds, so a longer wait is cut to INT_MAX. A timeout (0) or
      // EINTR goes round the loop, which works out the time left afresh.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
      // A failed poll leaves it to the read to report.
      if (n > 0 || (n < 0 && errno != EINTR)) return true;
    }
  }

 private:
  proto::transport::Connection conn_;
  BufferedReader reader_{conn_};
};

// The queue between the reader thread and the owner.
//
// It is bounded, unlike a plain unbounded channel: a session that prints faster than the owner
// consumes would otherwise grow it without limit. When it is full the reader stops reading, the
// socket fills, and the broker's own rules for a slow client take over (a controller loses its
// slot after the stall time, a viewer is evicted). The bound is far above one ring of output
// (4096 frames of at most 8 KiB), so a healthy owner never meets it.
struct Channel {
  static constexpr std::uint64_t kMaxBytes = 64u << 20;
  static constexpr std::size_t kMaxItems = 65536;

  struct Item {
    // Holds a frame or the read error that ended the connection. Errors travel in the same queue,
    // so the owner meets them after the frames that came before.
    IoResult<Envelope> result;
    // What push added to bytes for this item. recv subtracts the same number, which keeps the
    // total exact.
    std::uint64_t cost = 0;
  };

  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<Item> items;       // guarded by mu
  std::uint64_t bytes = 0;      // guarded by mu
  // Set by the reader thread after its last push. Waits on readable test it too, or an owner
  // facing an empty queue would sleep with nobody left to wake it.
  bool sender_gone = false;     // guarded by mu
  // Set by the owner's destructor. It makes a waiting or later push return false, which ends the
  // reader's loop.
  bool receiver_gone = false;   // guarded by mu

  // Waits for room (a single item is always admitted into an empty queue); false when the
  // receiver has gone.
  bool push(IoResult<Envelope> r, std::uint64_t cost) {
    std::unique_lock lock(mu);
    // With 60 MiB queued, a 5 MiB frame waits until at most 59 MiB remain. A frame that alone
    // exceeds kMaxBytes gets in once the queue is empty; without that case it would wait forever.
    writable.wait(lock, [&] {
      return receiver_gone || items.empty() || (bytes + cost <= kMaxBytes && items.size() < kMaxItems);
    });
    if (receiver_gone) return false;
    bytes += cost;
    items.push_back(Item{std::move(r), cost});
    readable.notify_one();
    return true;
  }
};

// Reads frames into the channel until a read fails or the receiver has gone. The half is passed by
// value, so this thread owns it; the channel is shared, so it outlives whichever side finishes
// first.
void reader_main(std::shared_ptr<Channel> ch, proto::transport::RecvHalf half) {
  diag::emit("PUMP_IPC_READER", "spawned");
  {
    BufferedReader reader(half);
    for (;;) {
      const std::uint64_t before = reader.consumed();
      auto r = reader.read_frame();
      // Taken before the push, which moves r away.
      const bool failed = !r.has_value();
      // A failed read still takes a slot: the owner must see it.
      const std::uint64_t cost = std::max<std::uint64_t>(reader.consumed() - before, 1);
      // The push comes first in the condition, so a failed result is queued before the loop ends
      // on it.
      if (!ch->push(std::move(r), cost) || failed) break;
    }
  }
  diag::emit("PUMP_IPC_READER", "exited");
  // Set under the lock, so the owner cannot test the flag, miss the change and then go to sleep
  // after the notify. Items still queued are handed out before the owner sees the end.
  std::lock_guard lock(ch->mu);
  ch->sender_gone = true;
  ch->readable.notify_all();
}

// Threaded mode: the reader thread owns the receive half; the owner writes on the send half.
class ThreadedSource final : public FrameSource {
 public:
  // Starts without a thread. start_reader adds one through set_thread once it has been created.
  ThreadedSource(proto::transport::SendHalf send, proto::transport::ShutdownHandle shut, std::shared_ptr<Channel> ch)
      : send_(std::move(send)), shut_(std::move(shut)), ch_(std::move(ch)) {}

  // The order matters: first free a reader blocked on a full queue, then one blocked on the
  // socket, then join. Joining before either step could wait forever.
  ~ThreadedSource() override {
    {
      // Held in its own scope because the reader needs mu to leave push and to set sender_gone;
      // keeping it across the join would deadlock.
      std::lock_guard lock(ch_->mu);
      ch_->receiver_gone = true;
      ch_->items.clear();
      ch_->writable.notify_all();
    }
    // The shutdown wakes a read blocked on the socket, so the join below is prompt and the
    // broker sees the connection end now rather than at its next frame to us.
    shut_.shutdown();
    // There is no thread to join when its creation failed in start_reader.
    if (thread_.joinable()) thread_.join();
  }

  void set_thread(std::thread t) { thread_ = std::move(t); }

  // Hands out the oldest item, waiting for one until the deadline, or without limit when there is
  // none. A timeout takes nothing from the queue, so a later call can still get the frame.
  IoResult<Envelope> recv(Deadline deadline) override {
    std::unique_lock lock(ch_->mu);
    auto ready = [&] { return !ch_->items.empty() || ch_->sender_gone; };
    if (deadline) {
      // An item already queued is taken even when the deadline has passed.
      if (!ch_->readable.wait_until(lock, *deadline, ready)) {
        return std::unexpected(IoError{IoErrorKind::TimedOut, std::string(kReadDeadlineElapsed)});
      }
    } else {
      ch_->readable.wait(lock, ready);
    }
    // Empty here means the reader has ended. The error that ended it was queued as an item and
    // came out of an earlier call; each call after that gets this end-of-file error.
    if (ch_->items.empty()) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, std::string(kReaderEnded)});
    Channel::Item item = std::move(ch_->items.front());
    ch_->items.pop_front();
    ch_->bytes -= item.cost;
    // The room just freed may be what a blocked push is waiting for. One waiter is enough, as a
    // single reader thread pushes.
    ch_->writable.notify_one();
    return std::move(item.result);
  }
  ByteWriter& writer() override { return send_; }
  bool threaded() const override { return true; }
  bool frame_ready() override {
    std::lock_guard lock(ch_->mu);
    // An ended reader counts as ready, since recv then returns at once with its error. Reporting
    // false would hide the end from a caller that polls.
    return !ch_->items.empty() || ch_->sender_gone;
  }
  bool wait_frame(BrainClock::time_point deadline) override {
    std::unique_lock lock(ch_->mu);
    return ch_->readable.wait_until(lock, deadline, [&] { return !ch_->items.empty() || ch_->sender_gone; });
  }

 private:
  proto::transport::SendHalf send_;
  proto::transport::ShutdownHandle shut_;
  // Shared with the reader thread, which holds its own reference for as long as it runs.
  std::shared_ptr<Channel> ch_;
  std::thread thread_;
};

// Splits the connection and builds the source before the thread starts. If the thread cannot be
// created, the source is destroyed on return, and its destructor shuts the connection down with
// nothing to join.
IoResult<std::unique_ptr<FrameSource>> start_reader(proto::transport::Connection conn) {
  auto [recv, send] = std::move(conn).split();
  auto shut = recv.shutdown_handle();
  auto ch = std::make_shared<Channel>();
  auto src = std::make_unique<ThreadedSource>(std::move(send), shut, ch);
  try {
    std::thread t(reader_main, ch, std::move(recv));
    // 15 characters: the longest name Linux keeps.
    (void)::pthread_setname_np(t.native_handle(), "pump-ipc-reader");
    src->set_thread(std::move(t));
  } catch (const std::system_error& e) {
    return std::unexpected(IoError{platform::kind_from_errno(e.code().value()), std::string(kReaderSpawnFailed)});
  }
  return std::unique_ptr<FrameSource>(std::move(src));
}

// The hello is sent here, before a Brain exists, so no request can be written ahead of it. If it
// fails, the connection is dropped on return.
IoResult<proto::transport::Connection> dial(std::string_view endpoint) {
  auto conn = proto::transport::connect(endpoint);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto h = proto::transport::send_hello(*conn, proto::Role::Brain); !h) return std::unexpected(std::move(h.error()));
  return std::move(*conn);
}

// q + 1 without wrapping: a cursor at the top of the range stays there.
std::uint64_t after(std::uint64_t q) { return q == UINT64_MAX ? q : q + 1; }

// Turns a payload into its record type. The payload is consumed, and a mismatch comes back as
// InvalidData with the parser's text.
template <class T>
IoResult<T> read_record(json::Value&& payload) {
  auto r = json::from_value<T>(std::move(payload));
  if (!r) return std::unexpected(invalid_data(r.error().text()));
  return std::move(*r);
}

// Decodes into the caller's old buffer: clear keeps its capacity, so a chunk that fits needs no
// new allocation. The buffer passes to the caller with the result.
IoResult<Bytes> decode_data(std::string_view b64, Bytes&& spare) {
  Bytes out = std::move(spare);
  out.clear();
  auto r = proto::decode_b64_append(b64, out);
  if (!r) return std::unexpected(invalid_data(r.error().text()));
  return out;
}

// Wraps an error the broker reported in an event, under a kind different from the InvalidData used
// for frames that cannot be read.
IoError event_error(std::string message) { return IoError{IoErrorKind::Other, std::move(message)}; }

}  // namespace

// ---- BrainEvent -------------------------------------------------------------------------------

std::string_view BrainEvent::kind() const {
  // Indexed by the variant's index, so the order here must match the order of the alternatives in
  // v; a type added in one place and not the other shifts the names. Other carries its kind in its
  // envelope and is answered before the lookup.
  static constexpr std::string_view kinds[] = {
      kind::output,          kind::spawned,           kind::exit,           kind::subscribed,
      kind::size,            kind::displaced,         kind::viewer_evicted, kind::applied,
      kind::net_status_reply, kind::net_dialed,       kind::net_stream_opened, kind::net_sent,
      kind::net_streams_reply, kind::sessions_reply,  kind::pair_joined,    kind::net_stream_data,
      kind::net_stream_eof,  kind::net_presence_event, kind::error};
  if (const auto* o = std::get_if<Other>(&v)) return o->envelope.kind;
  return kinds[v.index()];
}

// ---- construction -----------------------------------------------------------------------------

// A Brain's process receives every output frame of its sessions, as a broker's sends them.
Brain::Brain(std::unique_ptr<FrameSource> source, std::uint64_t epoch) : source_(std::move(source)), epoch_(epoch) {
  platform::keep_heap_for_frames();
}
// Defaulted here, where FrameSource is a complete type, because destroying the unique_ptr to it
// needs the full definition.
Brain::Brain(Brain&&) noexcept = default;
Brain& Brain::operator=(Brain&&) noexcept = default;
Brain::~Brain() = default;

Brain Brain::over_direct(proto::transport::Connection conn, std::uint64_t epoch) {
  return Brain(std::make_unique<DirectSource>(std::move(conn)), epoch);
}

// read_timeout takes effect through read_deadline(), which net_dial, net_dial_loopback,
// net_stream_open and net_stream_send use for their replies. Spawning and the status and list
// queries wait without a deadline.
IoResult<Brain> Brain::over_threaded(proto::transport::Connection conn, std::uint64_t epoch,
                                     std::optional<BrainClock::duration> read_timeout) {
  auto src = start_reader(std::move(conn));
  if (!src) return std::unexpected(std::move(src.error()));
  Brain b(std::move(*src), epoch);
  b.read_timeout_ = read_timeout;
  return b;
}

IoResult<Brain> Brain::connect(std::string_view endpoint, std::uint64_t epoch) {
  auto conn = dial(endpoint);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return over_direct(std::move(*conn), epoch);
}

// Uses the threaded source because a direct one ignores deadlines on a read.
IoResult<Brain> Brain::connect_with_deadline(std::string_view endpoint, std::uint64_t epoch,
                                             BrainClock::duration read_timeout) {
  auto conn = dial(endpoint);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return over_threaded(std::move(*conn), epoch, read_timeout);
}

// Takes over a session where the snapshot left it. Position and cursor are set before the
// subscribe, so replayed frames are judged against them. The epoch comes from the caller and not
// from the snapshot, while generation 4 becomes 5.
IoResult<Brain> Brain::handoff(std::string_view endpoint, const BrainSnapshot& snapshot, std::uint64_t epoch) {
  auto conn = dial(endpoint);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Brain b = over_direct(std::move(*conn), epoch);
  b.session_id_ = snapshot.session_id;
  b.next_seq_ = snapshot.next_seq;
  b.session_cursors_[snapshot.session_id] = snapshot.next_seq;
  // Saturates: a generation at the top of the range stays there.
  b.generation_ = after(snapshot.generation);
  if (auto r = b.subscribe(snapshot.session_id, snapshot.next_seq); !r) return std::unexpected(std::move(r.error()));
  return b;
}

bool Brain::threaded() const { return source_->threaded(); }

// ---- reading ----------------------------------------------------------------------------------

IoResult<Envelope> Brain::recv_frame(Deadline deadline) { return source_->recv(deadline); }

// Decides whether an output frame is new and moves the cursor past it if so. It has two ways of
// working: one strict position for a Brain without session cursors, and one forgiving cursor per
// session once session_cursors_ has an entry.
IoResult<Brain::Step> Brain::output_step(std::uint64_t session, std::uint64_t seq) {
  // Strict branch, which does not look at the session id. With next_seq_ at 5, frame 4 is dropped,
  // 5 is accepted and makes it 6, and 7 would then be a gap error.
  if (session_cursors_.empty()) {
    if (seq < next_seq_) return Step::Drop;
    // One-shot permission to skip ahead, set by attach_from_retained. Wanting 10 and getting 25
    // first is accepted and makes the next wanted frame 26. The older-frame test stands above it,
    // so a stale frame does not use the permission up.
    if (std::exchange(start_at_first_, false)) {
      next_seq_ = after(seq);
      return Step::Accept;
    }
    if (seq > next_seq_) return std::unexpected(invalid_data(fmt::format("output gap: got seq {} want {}", seq, next_seq_)));
    next_seq_ = after(seq);
    return Step::Accept;
  }
  // A session not seen before starts at the number that arrived, so its first frame is accepted.
  // Gaps are allowed in this branch: with the cursor at 5, frame 4 is dropped, while 9 is accepted
  // and moves it to 10.
  auto [it, inserted] = session_cursors_.try_emplace(session, seq);
  if (seq < it->second) return Step::Drop;
  it->second = after(seq);
  return Step::Accept;
}

// Strict for each stream. A stream without a cursor starts at its first chunk; from then on lower
// numbers are dropped and a skipped one is an error, since the missing bytes would corrupt the
// stream.
IoResult<Brain::Step> Brain::stream_step(std::uint64_t stream, std::uint64_t seq) {
  auto [it, inserted] = stream_cursors_.try_emplace(stream, seq);
  if (seq < it->second) return Step::Drop;
  if (seq > it->second) {
    return std::unexpected(invalid_data(fmt::format("stream {} gap: got seq {} want {}", stream, seq, it->second)));
  }
  it->second = after(seq);
  return Step::Accept;
}

// One cursor serves the whole connection. The first event sets it, so numbering may start anywhere
// but must then run without gaps.
IoResult<Brain::Step> Brain::presence_step(std::uint64_t seq) {
  if (!presence_cursor_) presence_cursor_ = seq;
  if (seq < *presence_cursor_) return Step::Drop;
  if (seq > *presence_cursor_) {
    return std::unexpected(invalid_data(fmt::format("presence gap: got seq {} want {}", seq, *presence_cursor_)));
  }
  presence_cursor_ = after(seq);
  return Step::Accept;
}

// Success with an empty optional means the frame was a repeat and the caller should read another.
// The payload is moved out, so an envelope can be decoded once.
IoResult<std::optional<BrainEvent>> Brain::decode(Envelope&& env) {
  using Out = IoResult<std::optional<BrainEvent>>;
  const std::string_view k = env.kind;
  // Records that pass through as they are.
  auto plain = [&]<class T>(std::type_identity<T>) -> Out {
    auto r = read_record<T>(std::move(env.payload));
    if (!r) return std::unexpected(std::move(r.error()));
    return BrainEvent{std::move(*r)};
  };

  if (k == kind::output) {
    auto r = read_record<proto::OutputEvent>(std::move(env.payload));
    if (!r) return std::unexpected(std::move(r.error()));
    return decode_output(std::move(*r));
  }
  if (k == kind::spawned) return plain(std::type_identity<BrainEvent::Spawned>{});
  if (k == kind::exit) return plain(std::type_identity<BrainEvent::Exit>{});
  if (k == kind::subscribed) return plain(std::type_identity<BrainEvent::Subscribed>{});
  if (k == kind::size) return plain(std::type_identity<BrainEvent::Size>{});
  if (k == kind::displaced) return plain(std::type_identity<BrainEvent::Displaced>{});
  if (k == kind::viewer_evicted) return plain(std::type_identity<BrainEvent::ViewerEvicted>{});
  if (k == kind::applied) return plain(std::type_identity<BrainEvent::Applied>{});
  if (k == kind::net_status_reply) return plain(std::type_identity<BrainEvent::NetStatusReply>{});
  if (k == kind::net_dialed) return plain(std::type_identity<BrainEvent::NetDialed>{});
  if (k == kind::net_stream_opened) return plain(std::type_identity<BrainEvent::NetStreamOpened>{});
  if (k == kind::net_sent) return plain(std::type_identity<BrainEvent::NetSent>{});
  if (k == kind::net_streams_reply) return plain(std::type_identity<BrainEvent::NetStreamsReply>{});
  if (k == kind::sessions_reply) return plain(std::type_identity<BrainEvent::SessionsReply>{});
  if (k == kind::pair_joined) return plain(std::type_identity<BrainEvent::PairJoined>{});
  if (k == kind::net_stream_data) {
    auto r = read_record<proto::NetStreamData>(std::move(env.payload));
    if (!r) return std::unexpected(std::move(r.error()));
    return decode_stream_data(std::move(*r));
  }
  if (k == kind::net_stream_eof) return plain(std::type_identity<BrainEvent::NetStreamEof>{});
  // Takes its step before the event is handed out, so a repeat never reaches the caller.
  if (k == kind::net_presence_event) {
    auto r = read_record<proto::NetPresenceEvent>(std::move(env.payload));
    if (!r) return std::unexpected(std::move(r.error()));
    auto step = presence_step(r->seq);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::Drop) return std::nullopt;
    return BrainEvent{std::move(*r)};
  }
  if (k == kind::error) return plain(std::type_identity<BrainEvent::Error>{});
  // A kind not listed above is passed on whole, not treated as an error, so a caller can still
  // look at it.
  return BrainEvent{BrainEvent::Other{std::move(env)}};
}

// The sequence step comes before the base64 work, so a repeated frame costs no decoding and leaves
// spare_ where it is.
IoResult<std::optional<BrainEvent>> Brain::decode_output(proto::OutputEvent&& ev) {
  auto step = output_step(ev.session_id, ev.seq);
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == Step::Drop) return std::nullopt;
  // Gives the kept buffer away with the event. The caller returns it through recycle; without
  // that, later chunks allocate anew.
  auto data = decode_data(ev.data_b64, std::move(spare_));
  if (!data) return std::unexpected(std::move(data.error()));
  // Keeps the encoded text of the latest decoded output frame. It can be moved because decoding
  // has finished with it.
  output_b64_ = std::move(ev.data_b64);
  return BrainEvent{BrainEvent::Output{ev.session_id, ev.seq, std::move(*data)}};
}

IoResult<std::optional<BrainEvent>> Brain::decode_stream_data(proto::NetStreamData&& ev) {
  auto step = stream_step(ev.stream_id, ev.seq);
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == Step::Drop) return std::nullopt;
  auto data = decode_data(ev.data_b64, std::move(spare_));
  if (!data) return std::unexpected(std::move(data.error()));
  return BrainEvent{BrainEvent::NetStreamData{ev.stream_id, ev.seq, std::move(*data)}};
}

// Takes back the buffer of an event the caller is done with, for the next decode. Events without a
// data buffer leave data null and are ignored.
void Brain::recycle(BrainEvent&& ev) {
  Bytes* data = nullptr;
  if (auto* o = ev.get<BrainEvent::Output>()) data = &o->data;
  if (auto* d = ev.get<BrainEvent::NetStreamData>()) data = &d->data;
  // The larger keeps, as a chunk's size varies, up to a bound: an odd huge frame's room is not
  // held for the connection's life.
  constexpr std::size_t kMaxSpare = 256u << 10;
  // With 8 KiB kept, a 32 KiB buffer replaces it, a 4 KiB one does not, and a 1 MiB one is over
  // the bound and is freed with its event.
  if (data != nullptr && data->capacity() > spare_.capacity() && data->capacity() <= kMaxSpare) {
    spare_ = std::move(*data);
  }
}

std::optional<IoResult<std::optional<BrainEvent>>> Brain::decode_plain(std::string_view body) {
  // Output and stream data of any size (their base64 needs no escape, so the text is copied
  // once and no tree is built for a chunk), a keystroke's echo first among them, and a
  // keystroke's "applied".
  if (auto out = proto::codec::read_plain_payload<proto::OutputEvent>(body, kind::output)) {
    return decode_output(std::move(*out));
  }
  if (auto data = proto::codec::read_plain_payload<proto::NetStreamData>(body, kind::net_stream_data)) {
    return decode_stream_data(std::move(*data));
  }
  constexpr std::size_t kPlainBody = 1024;
  // Past the output and stream forms, a body over 1024 bytes goes straight to the full parser
  // without a try at the applied form.
  if (body.size() > kPlainBody) return std::nullopt;
  if (auto applied = proto::codec::read_plain_payload<proto::AppliedEvent>(body, kind::applied)) {
    return BrainEvent{std::move(*applied)};
  }
  // The outer empty optional means "not a form handled here", while an inner one means a dropped
  // repeat. No cursor has moved at this point, so decode can safely take the same body from the
  // start.
  return std::nullopt;
}

// Handles exactly one frame, which may yield no event. A body from the owner's reader lies in that
// reader's buffer, so it is decoded here, before another read can overwrite it.
IoResult<std::optional<BrainEvent>> Brain::next_frame_event(Deadline deadline) {
  if (BufferedReader* in = source_->owner_reader()) {
    // The owner reads on its own thread: no deadline applies (recv ignores it too).
    auto body = in->next_body();
    if (!body) return std::unexpected(std::move(body.error()));
    // With no body to read in place, control falls through to recv_frame below, which returns an
    // owned envelope.
    if (*body) {
      auto ev = decode_plain(**body);
      if (!ev) {
        auto env = BufferedReader::parse(**body);
        if (!env) return std::unexpected(std::move(env.error()));
        ev = decode(std::move(*env));
      }
      return std::move(*ev);
    }
  }
  auto env = recv_frame(deadline);
  if (!env) return std::unexpected(std::move(env.error()));
  return decode(std::move(*env));
}

// Reads past dropped repeats until a real event or an error. The deadline is a point in time, so a
// run of repeats does not extend the wait.
IoResult<BrainEvent> Brain::next_event_within(Deadline deadline) {
  for (;;) {
    auto ev = next_frame_event(deadline);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (*ev) return std::move(**ev);
  }
}

// Empty means nothing more is ready. In direct mode that covers frames already buffered, since
// frame_ready does not look at the socket.
IoResult<std::optional<BrainEvent>> Brain::next_event_if_ready() {
  while (source_->frame_ready()) {
    auto ev = next_frame_event(std::nullopt);
    // Errors and events both leave the loop; a dropped repeat goes on to the next ready frame.
    if (!ev || *ev) return ev;
  }
  return std::nullopt;
}

// Empty means the deadline passed first, which is not an error here. Each frame is waited for
// before it is read, and a repeat goes back to waiting for the same deadline.
IoResult<std::optional<BrainEvent>> Brain::next_event_by(BrainClock::time_point deadline) {
  for (;;) {
    if (!source_->wait_frame(deadline)) return std::nullopt;
    auto ev = next_frame_event(std::nullopt);
    if (!ev || *ev) return ev;
  }
}

// Appends output to log until needle appears in it, and returns at once if it is already there. On
// failure, log keeps what was read so far. Events other than output, exit and error are read and
// discarded.
IoResult<std::uint64_t> Brain::read_until_output(std::span<const std::uint8_t> needle, Bytes& log) {
  // Only the tail that new bytes can complete is searched again, so a long wait stays linear.
  std::size_t from = 0;
  for (;;) {
    if (contains_bytes(std::span(log).subspan(std::min(from, log.size())), needle)) {
      // next_seq_ is the next number wanted, so 12 returns 11; the test for 0 keeps it from
      // wrapping.
      return next_seq_ == 0 ? 0 : next_seq_ - 1;
    }
    // With 10 bytes in log and a 4-byte needle, the next search starts at 7: the last 3 bytes
    // could still begin a match that new output completes, and earlier ones cannot.
    from = log.size() >= needle.size() ? log.size() - needle.size() + 1 : 0;
    auto ev = next_event();
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (auto* o = ev->get<BrainEvent::Output>()) {
      log.insert(log.end(), o->data.begin(), o->data.end());
    } else if (ev->is<BrainEvent::Exit>()) {
      return std::unexpected(IoError{IoErrorKind::UnexpectedEof, std::string(kExitedBeforeOutput)});
    } else if (auto* e = ev->get<BrainEvent::Error>()) {
      return std::unexpected(event_error(std::move(e->message)));
    }
  }
}

IoResult<std::uint64_t> Brain::read_until_output(std::string_view needle, Bytes& log) {
  return read_until_output(as_bytes(needle), log);
}

// ---- writing ----------------------------------------------------------------------------------

IoResult<void> Brain::send_request(std::string_view kind, json::Value payload) {
  // Returns once the frame is written, on the caller's thread. Replies are left for the reading
  // calls.
  return proto::codec::write_frame(source_->writer(), Envelope::make(kind, std::move(payload)));
}

namespace {

// Reads events until `pick` returns a value. An "error" event ends the wait as a failure;
// everything else is discarded (its continuity bookkeeping has already happened).
template <class T, class Pick>
IoResult<T> wait_reply(Brain& b, Deadline deadline, Pick pick) {
  for (;;) {
    // The same deadline is used each time round, so unrelated events do not prolong the wait for
    // the reply.
    auto ev = b.next_event_within(deadline);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (auto* e = ev->get<BrainEvent::Error>()) return std::unexpected(event_error(std::move(e->message)));
    if (std::optional<T> r = pick(*ev)) return std::move(*r);
  }
}

// A ready-made pick for wait_reply when the whole event is the answer. It moves the record out,
// which is fine because wait_reply is about to drop the event.
template <class T>
std::optional<T> take(BrainEvent& ev) {
  if (auto* p = ev.get<T>()) return std::move(*p);
  return std::nullopt;
}

}  // namespace

// Success makes the new session the current one, which send_input, resize and kill then act on. On
// failure the earlier session stays current.
IoResult<proto::Spawned> Brain::spawn_session(const proto::SpawnReq& req) {
  if (auto r = send_request(kind::spawn, json::to_value(req)); !r) return std::unexpected(std::move(r.error()));
  auto s = wait_reply<proto::Spawned>(*this, std::nullopt, take<BrainEvent::Spawned>);
  if (s) session_id_ = s->session_id;
  return s;
}

IoResult<std::uint64_t> Brain::spawn(const proto::SpawnReq& req) {
  auto s = spawn_session(req);
  if (!s) return std::unexpected(std::move(s.error()));
  return s->session_id;
}

// Acts on the current session and fails with NotFound, writing nothing, when there is none. It
// does not wait, even with ack set; whatever answer comes is read as an event.
IoResult<void> Brain::send_input(std::uint64_t op_id, std::span<const std::uint8_t> bytes, bool ack) {
  auto sid = current_session();
  if (!sid) return std::unexpected(std::move(sid.error()));
  // Written straight from the record, with no tree built for a keystroke.
  return proto::codec::write_record_frame(source_->writer(), kind::input,
                                          proto::InputReq{*sid, proto::encode_b64(bytes), op_id, ack});
}

IoResult<void> Brain::resize(std::uint16_t rows, std::uint16_t cols) {
  auto sid = current_session();
  if (!sid) return std::unexpected(std::move(sid.error()));
  return send_request(kind::resize, json::to_value(proto::ResizeReq{*sid, rows, cols}));
}

IoResult<void> Brain::kill() {
  auto sid = current_session();
  if (!sid) return std::unexpected(std::move(sid.error()));
  return send_request(kind::kill, json::to_value(proto::KillReq{*sid}));
}

IoResult<void> Brain::subscribe_with(std::uint64_t session, std::uint64_t from_seq, proto::AttachIntent intent,
                                     std::optional<std::string_view> by) {
  // An entry is reset only when session cursors are already in use, because adding the first one
  // would switch output_step from its strict branch to the forgiving one. The reset comes before
  // the request: with the cursor at 50, a replay from 20 would otherwise lose frames 20 to 49.
  if (!session_cursors_.empty()) session_cursors_[session] = from_seq;
  proto::SubscribeReq req{session, from_seq, intent, std::nullopt};
  if (by) req.by = std::string(*by);
  return send_request(kind::subscribe, json::to_value(req));
}

// Makes the session current and resets the strict position. start_at_first_ is cleared so that
// permission left by an earlier attach cannot hide a gap in this one.
IoResult<void> Brain::attach(std::uint64_t session, std::uint64_t from_seq) {
  session_id_ = session;
  next_seq_ = from_seq;
  start_at_first_ = false;
  return subscribe(session, from_seq);
}

IoResult<void> Brain::attach_as(std::uint64_t session, std::uint64_t from_seq, proto::AttachIntent intent,
                                std::string_view by) {
  session_id_ = session;
  next_seq_ = from_seq;
  start_at_first_ = false;
  return subscribe_with(session, from_seq, intent, by);
}

IoResult<void> Brain::attach_from_retained(std::uint64_t session, std::uint64_t from_seq,
                                           proto::AttachIntent intent, std::string_view by) {
  if (auto r = attach_as(session, from_seq, intent, by); !r) return r;
  // Set after attach_as, which clears it. No frame slips in between, since sequence steps are
  // taken only when the owner reads.
  start_at_first_ = true;
  return {};
}

// Follows the session from its live edge. The cursor is written after the send because
// subscribe_with may have stored kLiveEdgeSeq in it, which is a request marker and not a position
// to compare frames with.
IoResult<void> Brain::view_live(std::uint64_t session, std::string_view by) {
  session_id_ = session;
  if (auto r = subscribe_with(session, kLiveEdgeSeq, proto::AttachIntent::Viewer, by); !r) return r;
  // The first live frame is accepted whatever its number.
  session_cursors_[session] = 0;
  next_seq_ = 0;
  return {};
}

IoResult<void> Brain::view_from(std::uint64_t session, std::uint64_t from_seq, std::string_view by) {
  session_id_ = session;
  next_seq_ = from_seq;
  if (auto r = subscribe_with(session, from_seq, proto::AttachIntent::Viewer, by); !r) return r;
  // The entry puts this Brain on per-session cursors, even when it had none, so a viewer starts at
  // from_seq but carries on over gaps.
  session_cursors_[session] = from_seq;
  return {};
}

IoResult<void> Brain::unsubscribe(std::uint64_t session) {
  // The session's cursor is kept, so frames already on their way are still checked for repeats.
  return send_request(kind::unsubscribe, json::to_value(proto::UnsubscribeReq{session}));
}

IoResult<void> Brain::net_stream_subscribe(std::uint64_t stream, std::uint64_t from_seq) {
  // Set before the request, so the first chunk must be from_seq itself: an earlier one is dropped
  // and a later one is a gap error.
  stream_cursors_[stream] = from_seq;
  return send_request(kind::net_stream_subscribe, json::to_value(proto::NetStreamSubscribeReq{stream, from_seq}));
}

IoResult<proto::NetStatusReply> Brain::net_status() {
  if (auto r = send_request(kind::net_status, nullptr); !r) return std::unexpected(std::move(r.error()));
  return wait_reply<proto::NetStatusReply>(*this, std::nullopt, take<BrainEvent::NetStatusReply>);
}

IoResult<std::vector<proto::NetStreamInfo>> Brain::net_streams() {
  if (auto r = send_request(kind::net_streams, nullptr); !r) return std::unexpected(std::move(r.error()));
  return wait_reply<std::vector<proto::NetStreamInfo>>(
      *this, std::nullopt, [](BrainEvent& ev) -> std::optional<std::vector<proto::NetStreamInfo>> {
        // The reply wraps the list in a record, so the field is moved out here where take would
        // return the whole record.
        if (auto* p = ev.get<BrainEvent::NetStreamsReply>()) return std::move(p->streams);
        return std::nullopt;
      });
}

IoResult<std::vector<proto::SessionInfo>> Brain::sessions() {
  if (auto r = send_request(kind::sessions, nullptr); !r) return std::unexpected(std::move(r.error()));
  return wait_reply<std::vector<proto::SessionInfo>>(
      *this, std::nullopt, [](BrainEvent& ev) -> std::optional<std::vector<proto::SessionInfo>> {
        if (auto* p = ev.get<BrainEvent::SessionsReply>()) return std::move(p->sessions);
        return std::nullopt;
      });
}

IoResult<proto::NetDialed> Brain::net_dial(json::Value addr, std::optional<std::uint64_t> op_id) {
  json::Value p = json::Value::object();
  p["addr"] = std::move(addr);
  // The key is left out altogether when there is no op_id, instead of being sent as null.
  if (op_id) p["op_id"] = *op_id;
  if (auto r = send_request(kind::net_dial, std::move(p)); !r) return std::unexpected(std::move(r.error()));
  // read_deadline() is called after the request is written, so the timeout counts from then.
  return wait_reply<proto::NetDialed>(*this, read_deadline(), take<BrainEvent::NetDialed>);
}

IoResult<proto::NetDialed> Brain::net_dial_loopback() {
  if (auto r = send_request(kind::net_dial_loopback, nullptr); !r) return std::unexpected(std::move(r.error()));
  return wait_reply<proto::NetDialed>(*this, read_deadline(), take<BrainEvent::NetDialed>);
}

IoResult<proto::NetStreamOpened> Brain::net_stream_open(std::uint64_t conn_id, std::optional<std::uint64_t> op_id) {
  if (auto r = send_request(kind::net_stream_open, json::to_value(proto::NetStreamOpenReq{conn_id, op_id})); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return wait_reply<proto::NetStreamOpened>(*this, read_deadline(), take<BrainEvent::NetStreamOpened>);
}

// With an op_id, waits for the matching confirmation; without one, returns an empty optional as
// soon as the frame is written, which says nothing about delivery.
IoResult<std::optional<proto::NetSent>> Brain::net_stream_send(std::uint64_t stream,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::optional<std::uint64_t> op_id, bool finish) {
  // Written straight from the bytes into a buffer kept for the next send: no tree, no copy of
  // the base64 text, no allocation per chunk of a stream.
  if (auto r = proto::codec::write_stream_send_frame(source_->writer(), send_buf_, stream, bytes, op_id, finish); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (!op_id) return std::optional<proto::NetSent>{};
  auto sent = wait_reply<proto::NetSent>(*this, read_deadline(), [&](BrainEvent& ev) -> std::optional<proto::NetSent> {
    auto* s = ev.get<BrainEvent::NetSent>();
    // Confirmations of other sends are passed over: while waiting for 7, one for 6 is read and
    // discarded.
    if (s && s->op_id == *op_id) return *s;
    return std::nullopt;
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return std::optional<proto::NetSent>(*sent);
}

// ---- state ------------------------------------------------------------------------------------

IoResult<BrainSnapshot> Brain::snapshot() const {
  // A snapshot needs a current session, set by a spawn, an attach, a view or a handoff. The
  // generation is stored as it is; handoff raises it on the receiving side.
  if (!session_id_) return std::unexpected(IoError{IoErrorKind::NotFound, std::string(kSnapshotWithoutSession)});
  return BrainSnapshot{*session_id_, generation_, next_seq_, epoch_};
}

IoResult<std::uint64_t> Brain::current_session() const {
  if (!session_id_) return std::unexpected(IoError{IoErrorKind::NotFound, std::string(kNoActiveSession)});
  return *session_id_;
}

// Turns the timeout into a point in time, so each call starts a fresh allowance. No timeout gives
// no deadline, and the wait is unbounded.
Deadline Brain::read_deadline() const {
  if (!read_timeout_) return std::nullopt;
  return BrainClock::now() + *read_timeout_;
}

// Empty also for a session followed by the strict position alone, as next_seq_ is not stored in
// the map.
std::optional<std::uint64_t> Brain::session_cursor(std::uint64_t session) const {
  auto it = session_cursors_.find(session);
  if (it == session_cursors_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> Brain::stream_cursor(std::uint64_t stream) const {
  auto it = stream_cursors_.find(stream);
  if (it == stream_cursors_.end()) return std::nullopt;
  return it->second;
}

// ---- free functions ---------------------------------------------------------------------------

bool contains_bytes(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  // An empty needle is found everywhere, even in an empty haystack, so read_until_output with one
  // returns without reading.
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Times before 1970 become 0, since a negative count would turn into a huge unsigned number.
  // Fractions are cut off: 1.9 ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace kiv::broker
