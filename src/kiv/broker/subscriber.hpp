#pragma once
// What carries a session's events to its subscribers: frames encoded once, the bounded queue
// between the session and each subscriber, and the writer threads that drain those queues into
// the subscribers' connections.
//
// An output chunk is turned into one encoded frame (base64 and JSON serialisation done once)
// and the same immutable frame is shared by the ring, the replay lists and every queue, so
// fan-out to many viewers copies pointers, not bytes.
//
// The session side offers without ever waiting: an offer is accepted, refused as full, or
// refused as closed once the writer thread has gone. The writer side drains everything queued
// after the session dropped its end, then learns the queue is closed. Writer threads never take
// the session lock; each frame is written under its connection's writer lock only.
//
// Two shortcuts keep a keystroke's echo and a wide fan-out cheap, both on the session's reader
// thread only: a frame for an idle controller is written by the reader itself after it has
// released the session lock, as far as the socket takes it without waiting (the rest goes to
// the writer thread first in line); and viewers' writers are woken once per burst of output
// rather than once per chunk, then send what is queued in one gathered write.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/proto/codec.hpp"
#include "kiv/proto/frame.hpp"

namespace kiv::proto {
class ConnectionWriter;
}

namespace kiv::broker {

// Items a controller's queue holds: output lags behind a slow controller for up to the stall
// limit, so it gets a whole ring's worth.
inline constexpr std::size_t kControllerQueueDepth = 4096;
// Events a viewer's queue holds before the viewer is evicted: a viewer must keep up.
inline constexpr std::size_t kViewerQueueDepth = 256;

// One event ready for the wire.
struct OutFrame {
  std::optional<std::uint64_t> seq;  // set on "output" events: the controller cursor follows it
  proto::codec::EncodedFrame encoded;
};
using FramePtr = std::shared_ptr<const OutFrame>;

// Serialises `env` once. Null when the envelope is over the frame limit (no chunk or event the
// broker builds comes near it).
FramePtr encode_event(const proto::Envelope& env, std::optional<std::uint64_t> seq = std::nullopt);

// The memory of one session's output frames, used again: a frame let go (most often the one
// its ring drops for the newest, on whichever thread holds the last reference) keeps its
// buffers here for the next chunk, so a session's steady output allocates nothing and touches
// no fresh pages. Buffers come in sizes a quarter apart, so one wastes at most a quarter of what
// it holds, and only a few of each are kept. Shared by the frames it made, so it outlives the session while one is
// queued anywhere.
class FramePool;
std::shared_ptr<FramePool> make_frame_pool();

// The "output" event of one chunk, built in `pool`'s memory when given.
FramePtr encode_output(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes,
                       const std::shared_ptr<FramePool>& pool = nullptr);

enum class Offer { Accepted, Full, Closed };

struct FrameChannel;

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// A controller that may be written to straight from the session's reader thread: what its
// writer thread would check and move for an output frame.
struct InlineTarget {
  std::shared_ptr<proto::ConnectionWriter> out;
  SharedCounter resume_cursor;
  SharedCounter generation;
  std::uint64_t my_generation = 0;
};

// The session's end of a subscriber queue. Dropping it closes the queue: the writer drains what
// is queued and ends.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameChannel> ch) : ch_(std::move(ch)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& o) noexcept;
  ~FrameSender();

  // Never waits. With `inline_to`, on a thread that called enable_inline_output(), a frame
  // that finds the queue idle (nothing queued, the writer waiting) is kept for that thread to
  // write itself at its next flush_inline_output(), sparing the hand-off to the writer thread;
  // until then later frames queue behind it.
  // With `defer_wake`, on such a thread, a waiting writer is woken at that thread's next
  // wake_deferred_writers() instead of at once.
  Offer offer(FramePtr frame, const InlineTarget* inline_to = nullptr, bool defer_wake = false) const;
  // Closes the queue with `last` delivered, in order, after everything already queued (the held
  // output only `with_held`), whatever the capacity: what a subscriber must not miss (the
  // session's "exit", a stalled controller's "displaced"). Later offers are refused as closed.
  // Dropping the sender instead leaves out the held output.
  void close_with(std::vector<FramePtr> last, bool with_held = true);

 private:
  void close();
  std::shared_ptr<FrameChannel> ch_;
};

// The writer thread's end. Dropping it makes every later offer fail as closed.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<FrameChannel> ch) : ch_(std::move(ch)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = delete;
  ~FrameReceiver();

  // Waits, then moves up to `max` queued frames into `out` (cleared first); false once the queue
  // is closed and drained. A lone null entry: only the end of an inline frame is left to send.
  bool receive_some(std::vector<FramePtr>& out, std::size_t max);

 private:
  std::shared_ptr<FrameChannel> ch_;
};

struct FramePipe {
  FrameSender tx;
  FrameReceiver rx;
};
// A queue of `capacity` items. With a `backlog`, output frames that find it full are held
// rather than refused, up to `backlog` of them (the oldest dropped beyond), so a subscriber
// that fell behind is caught up by its writer alone, in order, without waiting for more output;
// such an offer still reports Full when the writer has taken nothing since the previous offer.
FramePipe frame_channel(std::size_t capacity, std::size_t backlog = 0);

// Marks the calling thread (a session's output reader) as one that calls flush_inline_output()
// after every chunk, with no lock held.
void enable_inline_output();
// Writes the frames this thread kept since its last call, each only as far as its connection
// takes it without waiting; a frame it cannot write goes back to the front of its queue.
void flush_inline_output();
// Wakes the writers whose wake-up this thread deferred.
void wake_deferred_writers();

// Chunks a reader thread may read in one burst before it wakes the viewers' writers: one
// wake-up per viewer for several chunks, far below a viewer queue's depth.
inline constexpr std::size_t kViewerWakeBatch = 8;

// What a controller's writer thread needs; it shares none of the session's state beyond the
// two counters.
struct ControllerFeed {
  std::shared_ptr<proto::ConnectionWriter> out;
  std::vector<FramePtr> replay;  // retained "output" frames from the requested number on
  FrameReceiver rx;
  SharedCounter resume_cursor;
  SharedCounter generation;
  std::uint64_t my_generation = 0;
};

struct ViewerFeed {
  std::shared_ptr<proto::ConnectionWriter> out;
  std::uint64_t session_id = 0;
  std::vector<FramePtr> replay;  // one "size", then the retained "output" frames
  FrameReceiver rx;
  SharedFlag evicted;
};

// Thread bodies. The controller's replay stops as soon as a newer controller exists; each
// written output frame moves the session's resume cursor forward. The viewer's writer closes
// with "viewer_evicted" when the session evicted it.
void controller_writer(ControllerFeed feed);
void viewer_writer(ViewerFeed feed);

// Start the writer on a thread of the caller's group: it ends by itself when its queue closes or
// a write fails. When no thread can be started the feed is dropped (its queue closed) and the
// text names the writer that could not start.
std::expected<void, std::string> start_controller_writer(ControllerFeed feed);
std::expected<void, std::string> start_viewer_writer(ViewerFeed feed);

}  // namespace kiv::broker
