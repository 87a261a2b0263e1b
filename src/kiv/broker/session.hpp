#pragma once
// One session as the broker holds it: the ring of numbered output frames, the terminal size,
// the controller slot and the viewers, and the rules that move subscribers in and out.
//
// Everything in BrokerSession is guarded by the LockedSession's mutex, and every member
// function expects it held. Nothing here writes to a client connection: events go through
// each subscriber's bounded queue and are written by that subscriber's own thread (or, for an
// idle controller, by the reader thread once it has released the lock, without waiting), so a
// slow or stuck client never holds the session lock. The `info.json` stamps take the perch's file
// lock under the session lock (order: table, session, `.info.lock`).
//
// A chunk is encoded into its frame once; the ring, replay lists and queues share it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/broker/clock.hpp"
#include "kiv/broker/reader.hpp"
#include "kiv/broker/ring.hpp"
#include "kiv/broker/subscriber.hpp"
#include "kiv/proto/attach_intent.hpp"
#include "kiv/proto/msg.hpp"

namespace kiv::proto {
class ConnectionWriter;
}

namespace kiv::broker {

class PtySurface;
class InputQueue;
class TranslationHandle;

// Viewers a session accepts on request; a control request without origin may still join as
// one more viewer.
inline constexpr std::size_t kViewerCap = 32;
// How long a controller's queue may stay full before it loses the slot; exactly this long
// counts.
inline constexpr MonotonicClock::duration kControllerStall = std::chrono::seconds(5);

using WriterPtr = std::shared_ptr<proto::ConnectionWriter>;

// The subscriber that drives a session.
struct ControllerRecord {
  FrameSender queue;
  WriterPtr writer;
  std::optional<std::string> origin;        // the `by` it subscribed with; the spawner has none
  MonotonicClock::time_point last_accepted;  // install time, then each accepted output
};

// One watching subscriber.
struct ViewerRecord {
  FrameSender queue;
  WriterPtr writer;
  SharedFlag evicted;
};

// What an output chunk asks of the caller: whether the controller stalled, and the controller
// generation the stall was seen under.
struct PushResult {
  bool stalled = false;
  std::uint64_t generation = 0;
  FramePtr dropped;  // the frame the ring let go, released by the caller after the lock
};

class BrokerSession {
 public:
  BrokerSession(std::uint64_t session_id, std::size_t capacity, std::string endpoint, std::uint16_t rows,
                std::uint16_t cols, std::shared_ptr<const MonotonicClock> clock = steady_clock());
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  std::uint64_t session_id() const { return session_id_; }
  const std::string& endpoint() const { return endpoint_; }
  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  const OutputRing& ring() const { return ring_; }
  // Where the session's output frames are built; set at construction, so read without the lock.
  const std::shared_ptr<FramePool>& frame_pool() const { return frame_pool_; }
  std::size_t viewer_count() const { return viewers_.size(); }
  bool has_controller() const { return controller_.has_value(); }
  std::uint64_t generation() const { return generation_->load(std::memory_order_acquire); }
  // The child has ended and every subscriber was sent "exit"; nobody may subscribe any more.
  bool ended() const { return ended_; }

  // Numbers the chunk, keeps it in the ring and offers it to every subscriber without waiting.
  // A viewer that refuses it is evicted; a controller that refuses it stalls when its writer is
  // gone or its queue has refused for kControllerStall since it last accepted.
  PushResult push_output(std::span<const std::uint8_t> bytes);
  // The same for a frame encoded outside the lock; it must carry the number next_seq().
  PushResult push_frame(FramePtr frame);

  // The role decision of a "subscribe" (intent, origin against the holder's, the viewer cap).
  // Fails when the subscriber's writer cannot start; no record of it is kept then.
  std::expected<proto::SubscribeOutcome, std::string> subscribe(WriterPtr writer, std::uint64_t from_seq,
                                                                proto::AttachIntent intent,
                                                                std::optional<std::string> origin);
  // Replaces the controller (its queue closes), bumps the generation, replays from `from_seq`.
  // When the new controller's writer cannot start the slot is left empty and the text says why.
  std::expected<void, std::string> set_controller(WriterPtr writer, std::optional<std::string> origin,
                                                  std::uint64_t from_seq);
  // Adds a viewer whose replay is one "size" then the retained output from `from_seq`. Does not
  // stamp. When its writer cannot start nothing is added and the text says why.
  std::expected<void, std::string> add_viewer(WriterPtr writer, std::uint64_t from_seq);
  void clear_controller();
  // Empties the slot only if no controller was installed since generation `g` was read; the
  // controller is sent "displaced" by kControllerStalled after what is queued for it.
  void drop_stalled_controller(std::uint64_t g);
  // Removes every subscriber of the connection `writer` identifies (no events to them).
  void detach_connection(const proto::ConnectionWriter* writer);
  // Stores the size and sends "size" to the viewers (not to the controller).
  void resize(std::uint16_t rows, std::uint16_t cols);
  // Closes every subscriber's queue with `exit` after what is already queued for it, and marks
  // the session ended. The subscriber records are released; of the stamps only `driven_by`
  // is cleared.
  void end(FramePtr exit);

  bool is_controller(const proto::ConnectionWriter* writer) const;
  std::optional<std::string> controller_origin() const;
  std::uint64_t resume_seq() const { return resume_cursor_->load(std::memory_order_acquire); }
  // The controller's writer first, then each viewer's; one connection may appear more than once.
  std::vector<WriterPtr> subscriber_writers() const;

  void stamp_driven_by() const;
  void stamp_viewer_count() const;

 private:
  // Offers to every viewer and evicts those that refuse, stamping the count once if any went.
  void fan_out_to_viewers(const FramePtr& frame);
  Offer offer_to_controller(ControllerRecord& c, FramePtr frame);

  std::uint64_t session_id_;
  std::string endpoint_;
  std::optional<std::filesystem::path> perch_;  // the endpoint's perch in the home at spawn
  OutputRing ring_;
  const std::shared_ptr<FramePool> frame_pool_ = make_frame_pool();
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::optional<ControllerRecord> controller_;
  std::map<std::uint64_t, ViewerRecord> viewers_;
  std::uint64_t next_viewer_id_ = 0;
  SharedCounter generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedCounter resume_cursor_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<const MonotonicClock> clock_;
  bool ended_ = false;
};

// A session and the lock that guards it, shared by the table entry and the threads that work
// on the session.
struct LockedSession {
  template <class... Args>
  explicit LockedSession(Args&&... args) : state(std::forward<Args>(args)...) {}

  std::mutex mu;
  BrokerSession state;
};

// The value of the broker's session table. Handlers copy out the parts they need under the
// table lock and use them after releasing it.
struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<PtySurface> pty;
  std::shared_ptr<InputQueue> input;
  std::optional<PtyReaderHandle> reader;
  std::shared_ptr<LockedSession> session;
  // Set when the session was spawned with a translation binary that started.
  std::shared_ptr<TranslationHandle> translation;
};

}  // namespace kiv::broker
