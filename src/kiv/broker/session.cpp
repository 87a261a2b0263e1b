#include "kiv/broker/session.hpp"

#include <cassert>

#include "kiv/proto/builders.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

BrokerSession::BrokerSession(std::uint64_t session_id, std::size_t capacity, std::string endpoint,
                             std::uint16_t rows, std::uint16_t cols, std::shared_ptr<const MonotonicClock> clock)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      ring_(capacity),
      rows_(rows),
      cols_(cols),
      clock_(clock ? std::move(clock) : steady_clock()) {
  // Found once: the stamps run on connection and reader threads, which never read the environment.
  if (!endpoint_.empty()) {
    if (auto dir = store::perch_dir(endpoint_)) perch_ = std::move(*dir);
  }
}

PushResult BrokerSession::push_output(std::span<const std::uint8_t> bytes) {
  return push_frame(encode_output(session_id_, ring_.next_seq(), bytes, frame_pool_));
}

PushResult BrokerSession::push_frame(FramePtr frame) {
  // An 8192-byte chunk is far below the frame limit, so a frame is always there; without one
  // the chunk is not numbered at all, which keeps the numbers gap-free.
  if (!frame) return {};
  PushResult r{false, 0, ring_.push(frame)};
  if (ended_) return r;
  if (!viewers_.empty()) fan_out_to_viewers(frame);

  const auto now = clock_->now();
  r.generation = generation_->load(std::memory_order_acquire);
  if (!controller_) return r;
  switch (offer_to_controller(*controller_, std::move(frame))) {
    case Offer::Accepted:
      controller_->last_accepted = now;
      return r;
    case Offer::Closed:
      r.stalled = true;
      return r;
    case Offer::Full:
      break;
  }
  r.stalled = now - controller_->last_accepted >= kControllerStall;
  return r;
}

Offer BrokerSession::offer_to_controller(ControllerRecord& c, FramePtr frame) {
  // The reader thread may write to an idle controller itself (only the controller: one
  // non-blocking send per chunk keeps the reader's own pace). What a full queue refuses stays
  // in its backlog, so the controller sees its output in order with no hole, also when the
  // child goes quiet (a jump only past a ring's worth).
  const InlineTarget target{c.writer, resume_cursor_, generation_, generation_->load(std::memory_order_acquire)};
  return c.queue.offer(std::move(frame), &target);
}

void BrokerSession::fan_out_to_viewers(const FramePtr& frame) {
  std::vector<std::uint64_t> refused;
  for (const auto& [id, v] : viewers_) {
    if (v.queue.offer(frame, nullptr, true) != Offer::Accepted) refused.push_back(id);
  }
  if (refused.empty()) return;
  for (const std::uint64_t id : refused) {
    auto node = viewers_.extract(id);
    // Set before the record (and with it the queue's sending end) goes, so the writer sees the
    // flag once it finds the queue closed.
    node.mapped().evicted->store(true, std::memory_order_release);
  }
  stamp_viewer_count();
}

std::expected<proto::SubscribeOutcome, std::string> BrokerSession::subscribe(WriterPtr writer, std::uint64_t from_seq,
                                                                             proto::AttachIntent intent,
                                                                             std::optional<std::string> origin) {
  using proto::SubscribeOutcome;
  auto as_viewer = [&]() -> std::expected<SubscribeOutcome, std::string> {
    if (auto added = add_viewer(std::move(writer), from_seq); !added) return std::unexpected(std::move(added.error()));
    stamp_viewer_count();
    return SubscribeOutcome::viewer();
  };
  auto as_controller = [&](SubscribeOutcome outcome) -> std::expected<SubscribeOutcome, std::string> {
    if (auto set = set_controller(std::move(writer), std::move(origin), from_seq); !set) {
      return std::unexpected(std::move(set.error()));
    }
    return outcome;
  };
  if (intent == proto::AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap) return SubscribeOutcome::busy_controlled(std::string(proto::kViewerCapReached));
    return as_viewer();
  }
  // "control" and "take" from here on.
  if (!controller_ || controller_->origin == origin) return as_controller(SubscribeOutcome::controller());
  // Deliberately past the viewer cap: an anonymous control request always gets to watch.
  if (!origin) return as_viewer();
  if (!controller_->origin) return as_controller(SubscribeOutcome::controller());
  if (intent == proto::AttachIntent::Take) {
    if (FramePtr f = encode_event(proto::msg::displaced_event(session_id_, *origin))) {
      (void)controller_->queue.offer(std::move(f));  // dropped if refused
    }
    return as_controller(SubscribeOutcome::took_control());
  }
  return SubscribeOutcome::busy_controlled(*controller_->origin);
}

std::expected<void, std::string> BrokerSession::set_controller(WriterPtr writer, std::optional<std::string> origin,
                                                               std::uint64_t from_seq) {
  const bool replaced = controller_.has_value();
  controller_.reset();
  const std::uint64_t g = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
  auto [tx, rx] = frame_channel(kControllerQueueDepth, ring_.capacity());
  auto started = start_controller_writer(ControllerFeed{
      .out = writer,
      .replay = ring_.from(from_seq),
      .rx = std::move(rx),
      .resume_cursor = resume_cursor_,
      .generation = generation_,
      .my_generation = g,
  });
  if (!started) {
    // The one it replaced is gone already: the perch must not go on naming it.
    if (replaced) stamp_driven_by();
    return started;
  }
  controller_.emplace(ControllerRecord{std::move(tx), std::move(writer), std::move(origin), clock_->now()});
  stamp_driven_by();
  return {};
}

std::expected<void, std::string> BrokerSession::add_viewer(WriterPtr writer, std::uint64_t from_seq) {
  std::vector<FramePtr> replay;
  std::vector<FramePtr> output = ring_.from(from_seq);
  replay.reserve(output.size() + 1);
  if (FramePtr size = encode_event(proto::msg::size_event(session_id_, rows_, cols_))) replay.push_back(std::move(size));
  replay.insert(replay.end(), std::make_move_iterator(output.begin()), std::make_move_iterator(output.end()));
  auto [tx, rx] = frame_channel(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto started = start_viewer_writer(ViewerFeed{
      .out = writer,
      .session_id = session_id_,
      .replay = std::move(replay),
      .rx = std::move(rx),
      .evicted = evicted,
  });
  if (!started) return started;
  viewers_.emplace(next_viewer_id_++, ViewerRecord{std::move(tx), std::move(writer), std::move(evicted)});
  return {};
}

void BrokerSession::clear_controller() {
  if (!controller_) return;
  controller_.reset();
  stamp_driven_by();
}

void BrokerSession::drop_stalled_controller(std::uint64_t g) {
  if (!controller_ || generation_->load(std::memory_order_acquire) != g) return;
  // Told after what is already queued for it (past the queue's bound by this one frame): its
  // client would otherwise wait for output that no longer comes, its input still accepted.
  if (FramePtr f = encode_event(proto::msg::displaced_event(session_id_, proto::kControllerStalled))) {
    controller_->queue.close_with({std::move(f)}, false);
  }
  clear_controller();
}

void BrokerSession::detach_connection(const proto::ConnectionWriter* writer) {
  if (controller_ && controller_->writer.get() == writer) clear_controller();
  const std::size_t before = viewers_.size();
  std::erase_if(viewers_, [writer](const auto& v) { return v.second.writer.get() == writer; });
  if (viewers_.size() != before) stamp_viewer_count();
}

void BrokerSession::resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  if (FramePtr f = encode_event(proto::msg::size_event(session_id_, rows, cols))) fan_out_to_viewers(f);
}

void BrokerSession::end(FramePtr exit) {
  ended_ = true;
  for (auto& [id, v] : viewers_) v.queue.close_with({exit});
  if (!viewers_.empty()) {
    viewers_.clear();
    stamp_viewer_count();  // like driven_by below: the perch must not go on counting them
  }
  if (controller_) {
    controller_->queue.close_with({std::move(exit)});
    // The perch outlives the session: it must not go on naming a controller that is gone.
    clear_controller();
  }
}

bool BrokerSession::is_controller(const proto::ConnectionWriter* writer) const {
  return controller_ && controller_->writer.get() == writer;
}

std::optional<std::string> BrokerSession::controller_origin() const {
  return controller_ ? controller_->origin : std::nullopt;
}

std::vector<WriterPtr> BrokerSession::subscriber_writers() const {
  std::vector<WriterPtr> out;
  out.reserve(viewers_.size() + 1);
  if (controller_) out.push_back(controller_->writer);
  for (const auto& [id, v] : viewers_) out.push_back(v.writer);
  return out;
}

// Both stamps ignore failures: a perch without a record, or no home, leaves the session as it is.
void BrokerSession::stamp_driven_by() const {
  if (!perch_) return;
  const auto origin = controller_origin();
  (void)store::set_driven_by(*perch_, origin ? std::optional<std::string_view>(*origin) : std::nullopt);
}

void BrokerSession::stamp_viewer_count() const {
  if (!perch_) return;
  (void)store::set_viewer_count(*perch_, static_cast<std::uint32_t>(viewers_.size()));
}

}  // namespace kiv::broker
