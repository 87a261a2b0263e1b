#include "kiv/broker/subscriber.hpp"

#include <array>
#include <charconv>
#include <new>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kiv/broker/reader.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::broker {

struct FrameChannel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<FramePtr> items;
  std::size_t capacity;
  // Output frames that found `items` full, kept instead of refused (see frame_channel): at most
  // `backlog`, the oldest dropped beyond. They move up into `items` as the writer takes from
  // it, so they are never ahead of it, and while any is held `items` is full.
  std::deque<FramePtr> held;
  std::size_t backlog;
  // Items the writer has taken, and that count at the previous offer: whether it moved since.
  std::uint64_t taken = 0;
  std::uint64_t taken_at_offer = 0;
  bool sender_closed = false;
  bool receiver_gone = false;
  // A frame is being written, by the writer thread (from before its first receive until its
  // next one, so its replay goes first) or by a reader thread that kept it inline. Nothing
  // else is written meanwhile, which keeps the order.
  bool busy = true;
  // An inline write left part of a frame in the connection writer and nothing follows it yet:
  // the writer thread sends the rest.
  bool tail_pending = false;
  bool wake_pending = false;  // a reader thread owes the writer a wake-up

  FrameChannel(std::size_t cap, std::size_t kept) : capacity(cap), backlog(kept) {}
};

namespace {

struct InlineWrite {
  std::shared_ptr<FrameChannel> ch;
  FramePtr frame;
  InlineTarget target;
};

thread_local bool t_inline_enabled = false;
thread_local std::vector<InlineWrite> t_inline;
thread_local std::vector<std::shared_ptr<FrameChannel>> t_wakes;

}  // namespace

FramePtr encode_event(const proto::Envelope& env, std::optional<std::uint64_t> seq) {
  auto encoded = proto::codec::encode_frame(env);
  if (!encoded) return nullptr;
  return std::make_shared<const OutFrame>(OutFrame{seq, std::move(*encoded)});
}

namespace {

// The envelope around the data and the payload's other members, at their longest (both numbers
// of twenty digits): 123 bytes.
constexpr std::size_t kOutputBodyExtra = 128;
constexpr std::size_t kFullBody = kOutputBodyExtra + proto::b64_encoded_len(kPtyReadChunk);
// The room of each size of body buffer: from 128 bytes, four sizes to each doubling (so a
// buffer wastes at most a quarter of what it holds), up to what the largest chunk's frame needs.
constexpr std::size_t kBodySizes = 27;
constexpr std::array<std::size_t, kBodySizes> kBodyRoom = [] {
  std::array<std::size_t, kBodySizes> room{};
  std::size_t base = 128;
  for (std::size_t i = 0; i + 1 < kBodySizes; ++i) {
    room[i] = base + base / 4 * (i % 4);
    if (i % 4 == 3) base *= 2;
  }
  room[kBodySizes - 1] = kFullBody;
  return room;
}();
static_assert(kBodyRoom[kBodySizes - 2] == 10240 && kBodyRoom[kBodySizes - 2] < kFullBody);
// Frames of each size kept for use again; more than a burst's frames in flight between the ring
// dropping them and the reader taking them, few enough that an idle pool holds little.
constexpr std::size_t kKeepPerSize = 8;
// Room of one pooled reference-count block (one type: a frame's, with the pool's deleter and
// allocator).
constexpr std::size_t kBlockRoom = 64;
constexpr std::size_t kKeepBlocks = 64;

// The first size that holds `need`; none past the largest.
std::optional<std::size_t> size_for(std::size_t need) {
  for (std::size_t i = 0; i < kBodySizes; ++i) {
    if (need <= kBodyRoom[i]) return i;
  }
  return std::nullopt;
}

// The last size a buffer of `capacity` holds in full.
std::optional<std::size_t> size_held(std::size_t capacity) {
  for (std::size_t i = kBodySizes; i-- > 0;) {
    if (kBodyRoom[i] <= capacity) return i;
  }
  return std::nullopt;
}

}  // namespace

// A free body is kept under the last size it holds in full, so every body kept under a size has
// room for any chunk of that size. A new body is made just as large as its chunk needs (a
// session whose ring is still filling takes no more memory than without the pool); a chunk
// looks under its own size first, then one below, where a body as large as the last chunk's
// waits when output comes in chunks of one length.
class FramePool {
 public:
  struct Slot {
    OutFrame frame;
  };

  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() {
    for (auto& list : free_) {
      for (Slot* s : list) delete s;
    }
    for (void* b : blocks_) ::operator delete(b, std::align_val_t{alignof(std::max_align_t)});
  }

  // A slot whose body has room for `need` bytes, empty; `size` is size_for(need).
  std::unique_ptr<Slot> take(std::size_t need, std::size_t size) {
    {
      std::lock_guard lk(m_);
      for (std::size_t at : {size, size - 1}) {
        if (at >= kBodySizes) continue;  // below the first
        auto& list = free_[at];
        if (!list.empty() && list.back()->frame.encoded.body.capacity() >= need) {
          std::unique_ptr<Slot> s(list.back());
          list.pop_back();
          return s;
        }
      }
    }
    auto s = std::make_unique<Slot>();
    s->frame.encoded.body.reserve(need);
    return s;
  }
  void give(Slot* s) {
    if (const auto size = size_held(s->frame.encoded.body.capacity())) {
      std::lock_guard lk(m_);
      auto& list = free_[*size];
      if (list.size() < kKeepPerSize) {
        list.push_back(s);
        return;
      }
    }
    delete s;
  }

  void* take_block() {
    {
      std::lock_guard lk(m_);
      if (!blocks_.empty()) {
        void* b = blocks_.back();
        blocks_.pop_back();
        return b;
      }
    }
    return ::operator new(kBlockRoom, std::align_val_t{alignof(std::max_align_t)});
  }
  void give_block(void* b) {
    {
      std::lock_guard lk(m_);
      if (blocks_.size() < kKeepBlocks) {
        blocks_.push_back(b);
        return;
      }
    }
    ::operator delete(b, std::align_val_t{alignof(std::max_align_t)});
  }

 private:
  std::mutex m_;
  std::array<std::vector<Slot*>, kBodyRoom.size()> free_;
  std::vector<void*> blocks_;
};

std::shared_ptr<FramePool> make_frame_pool() { return std::make_shared<FramePool>(); }

namespace {

// The allocator of a pooled frame's reference-count block. It holds the pool, so the pool
// outlives the block's release, which comes after the frame's own.
template <class T>
struct PoolBlocks {
  using value_type = T;
  std::shared_ptr<FramePool> pool;

  explicit PoolBlocks(std::shared_ptr<FramePool> p) : pool(std::move(p)) {}
  template <class U>
  PoolBlocks(const PoolBlocks<U>& o) : pool(o.pool) {}  // NOLINT: rebinding copies

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= kBlockRoom && alignof(T) <= alignof(std::max_align_t)) {
      return static_cast<T*>(pool->take_block());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) <= kBlockRoom && alignof(T) <= alignof(std::max_align_t)) {
      pool->give_block(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const PoolBlocks<U>& o) const {
    return pool == o.pool;
  }
};

// Gives the frame's slot back when its last reference goes.
struct GiveBack {
  FramePool* pool;
  FramePool::Slot* slot;
  void operator()(const OutFrame*) const { pool->give(slot); }
};

// Writes the body of the "output" event into `body` (after what it holds).
void append_output_body(std::string& body, std::uint64_t session_id, std::uint64_t seq,
                        std::span<const std::uint8_t> bytes) {
  auto number = [&body](std::uint64_t v) {
    char digits[20];
    body.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  body += R"({"session_id":)";
  number(session_id);
  body += R"(,"seq":)";
  number(seq);
  body += R"(,"data_b64":")";
  proto::encode_b64_append(bytes, body);
  body += "\"}}";
}

}  // namespace

FramePtr encode_output(std::uint64_t session_id, std::uint64_t seq, std::span<const std::uint8_t> bytes,
                       const std::shared_ptr<FramePool>& pool) {
  // The text encode_event gives for msg::output_event, written out directly: the base64
  // alphabet needs no escaping, so the data is encoded straight into the body, with no tree
  // built around it and no second pass to escape and copy it.
  static const std::string head = proto::codec::envelope_head(proto::kind::output, 0);
  const std::size_t need = kOutputBodyExtra + proto::b64_encoded_len(bytes.size());
  const std::optional<std::size_t> size = pool ? size_for(need) : std::nullopt;
  if (!size) {
    std::string body = proto::codec::envelope_head(proto::kind::output, 64 + proto::b64_encoded_len(bytes.size()));
    append_output_body(body, session_id, seq, bytes);
    auto encoded = proto::codec::frame_body(std::move(body));
    if (!encoded) return nullptr;
    return std::make_shared<const OutFrame>(OutFrame{seq, std::move(*encoded)});
  }
  std::unique_ptr<FramePool::Slot> slot = pool->take(need, *size);
  std::string body = std::move(slot->frame.encoded.body);
  body.clear();
  body += head;
  append_output_body(body, session_id, seq, bytes);
  auto encoded = proto::codec::frame_body(std::move(body));
  if (!encoded) {
    pool->give(slot.release());
    return nullptr;
  }
  slot->frame.seq = seq;
  slot->frame.encoded = std::move(*encoded);
  FramePool::Slot* s = slot.release();
  return FramePtr(&s->frame, GiveBack{pool.get(), s}, PoolBlocks<OutFrame>(pool));
}

FramePipe frame_channel(std::size_t capacity, std::size_t backlog) {
  auto ch = std::make_shared<FrameChannel>(capacity, backlog);
  return FramePipe{FrameSender(ch), FrameReceiver(ch)};
}

FrameSender& FrameSender::operator=(FrameSender&& o) noexcept {
  if (this != &o) {
    close();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

FrameSender::~FrameSender() { close(); }

void FrameSender::close() {
  if (!ch_) return;
  std::deque<FramePtr> held;
  {
    std::lock_guard lk(ch_->m);
    ch_->sender_closed = true;
    held.swap(ch_->held);  // owed only while the subscriber keeps its place
  }
  ch_->cv.notify_one();
  ch_.reset();
}

Offer FrameSender::offer(FramePtr frame, const InlineTarget* inline_to, bool defer_wake) const {
  if (!ch_) return Offer::Closed;
  defer_wake = defer_wake && t_inline_enabled;
  Offer result = Offer::Accepted;
  {
    std::lock_guard lk(ch_->m);
    if (ch_->receiver_gone || ch_->sender_closed) return Offer::Closed;
    if (inline_to && t_inline_enabled && ch_->items.empty() && ch_->held.empty() && !ch_->busy &&
        !ch_->tail_pending) {
      ch_->busy = true;
      t_inline.push_back(InlineWrite{ch_, std::move(frame), *inline_to});
      return Offer::Accepted;
    }
    const bool moved = std::exchange(ch_->taken_at_offer, ch_->taken) != ch_->taken;
    if (ch_->items.size() < ch_->capacity && ch_->held.empty()) {
      ch_->items.push_back(std::move(frame));
    } else {
      if (!frame->seq || ch_->backlog == 0) return Offer::Full;
      // Held for the writer to reach by itself, with no further offer needed. Beyond the
      // backlog the oldest goes: the ring no longer holds it either.
      if (ch_->held.size() >= ch_->backlog) ch_->held.pop_front();
      ch_->held.push_back(std::move(frame));
      // Full for the stall rule, unless the writer took something since the previous offer.
      if (!moved) result = Offer::Full;
    }
    // A busy writer takes the frame at its next receive without waiting, and a frame being
    // written inline wakes it when done: only an idle writer needs the wake-up.
    if (ch_->busy) return result;
    if (defer_wake) {
      if (!ch_->wake_pending) {
        ch_->wake_pending = true;
        t_wakes.push_back(ch_);
      }
      return result;
    }
  }
  ch_->cv.notify_one();
  return result;
}

void FrameSender::close_with(std::vector<FramePtr> last, bool with_held) {
  if (!ch_) return;
  {
    std::lock_guard lk(ch_->m);
    if (!ch_->receiver_gone && !ch_->sender_closed) {
      if (with_held) std::move(ch_->held.begin(), ch_->held.end(), std::back_inserter(ch_->items));
      ch_->held.clear();
      for (FramePtr& f : last) {
        if (f) ch_->items.push_back(std::move(f));
      }
    }
  }
  close();
}

FrameReceiver::~FrameReceiver() {
  if (!ch_) return;
  std::lock_guard lk(ch_->m);
  ch_->receiver_gone = true;
  // Nobody will write them; release the frames now.
  ch_->items.clear();
  ch_->held.clear();
}

bool FrameReceiver::receive_some(std::vector<FramePtr>& out, std::size_t max) {
  out.clear();
  std::unique_lock lk(ch_->m);
  ch_->busy = false;
  ch_->cv.wait(lk, [&] { return !ch_->busy && (ch_->sender_closed || ch_->tail_pending || !ch_->items.empty()); });
  const bool tail = std::exchange(ch_->tail_pending, false);
  if (ch_->items.empty()) {
    if (!tail) return false;
    out.emplace_back();
  }
  while (!ch_->items.empty() && out.size() < max) {
    out.push_back(std::move(ch_->items.front()));
    ch_->items.pop_front();
    ++ch_->taken;
  }
  while (!ch_->held.empty() && ch_->items.size() < ch_->capacity) {
    ch_->items.push_back(std::move(ch_->held.front()));
    ch_->held.pop_front();
  }
  ch_->busy = true;
  return true;
}

void enable_inline_output() { t_inline_enabled = true; }

void wake_deferred_writers() {
  if (t_wakes.empty()) return;
  std::vector<std::shared_ptr<FrameChannel>> list;
  list.swap(t_wakes);
  for (const auto& ch : list) {
    {
      std::lock_guard lk(ch->m);
      ch->wake_pending = false;
    }
    ch->cv.notify_one();
  }
  list.clear();
  if (t_wakes.empty()) t_wakes.swap(list);
}

namespace {

using TryWrite = proto::ConnectionWriter::TryWrite;

// After an inline frame: one that went out (or was replaced) leaves its queue idle, one
// that did not goes back to the front of it, and the writer thread is woken only when there is
// something for it.
void finish_inline(InlineWrite& w, bool sent, bool tail) {
  bool wake = false;
  {
    std::lock_guard lk(w.ch->m);
    w.ch->busy = false;
    if (!w.ch->receiver_gone) {
      // Still first in line: later frames were queued behind it. Past the bound by this one.
      if (!sent) w.ch->items.push_front(std::move(w.frame));
      w.ch->tail_pending = w.ch->tail_pending || tail;
    }
    // Only when there is something for the writer: a frame sent whole leaves it asleep.
    wake = w.ch->sender_closed || w.ch->tail_pending || !w.ch->items.empty();
  }
  if (wake) w.ch->cv.notify_one();
}

// An inline frame tried on its connection: the controller's cursor moves past one that went out.
void inline_written(InlineWrite& w, TryWrite r) {
  const bool sent = r != TryWrite::Refused;
  if (sent && w.frame->seq) {
    std::uint64_t expected = *w.frame->seq;
    w.target.resume_cursor->compare_exchange_strong(expected, *w.frame->seq + 1, std::memory_order_acq_rel,
                                                    std::memory_order_acquire);
  }
  finish_inline(w, sent, r == TryWrite::Started);
}

// An inline frame that met another write on its connection (the "applied" of the key it
// echoes, most often), left for that write's thread to send right behind its own.
class InlineHandoff final : public proto::ConnectionWriter::Handoff {
 public:
  explicit InlineHandoff(InlineWrite w) : w_(std::move(w)) {}
  const proto::codec::EncodedFrame& frame() const override { return w_.frame->encoded; }
  // A controller replaced meanwhile gets no more output from here: back in its queue, its
  // writer thread drops it.
  bool wanted() const override {
    return !w_.frame->seq || w_.target.generation->load(std::memory_order_acquire) == w_.target.my_generation;
  }
  void done(TryWrite r) override { inline_written(w_, r); }

 private:
  InlineWrite w_;  // without its writer: the writer holds this while it waits
};

}  // namespace

void flush_inline_output() {
  if (t_inline.empty()) return;
  std::vector<InlineWrite> list;
  list.swap(t_inline);
  for (InlineWrite& w : list) {
    const OutFrame& f = *w.frame;
    if (f.seq && w.target.generation->load(std::memory_order_acquire) != w.target.my_generation) {
      // Replaced: the newer controller replays it, as the writer thread would drop it.
      finish_inline(w, true, false);
      continue;
    }
    const std::shared_ptr<proto::ConnectionWriter> out = std::move(w.target.out);
    const TryWrite r = out->try_write_encoded(f.encoded);
    if (r == TryWrite::Refused) {
      out->try_write_or_hand_over(std::make_unique<InlineHandoff>(std::move(w)));
    } else {
      inline_written(w, r);
    }
  }
  // The list's room goes back for the next chunk's frame.
  list.clear();
  if (t_inline.empty()) t_inline.swap(list);
}

namespace {

bool write(proto::ConnectionWriter& out, const OutFrame& f) { return out.write_encoded(f.encoded).has_value(); }
// Frames a viewer's writer sends in one gathered write. A controller's writer sends one at a
// time: once it is replaced, only the frame it is already writing may still reach its
// connection.
constexpr std::size_t kViewerWriteBatch = 16;

// Writes a batch from receive_some in one go, leaving out output frames when `skip_output`; a
// null entry only finishes what an inline write left. `scratch` is reused between calls.
bool write_batch(proto::ConnectionWriter& out, const std::vector<FramePtr>& batch,
                 std::vector<const proto::codec::EncodedFrame*>& scratch, bool skip_output) {
  scratch.clear();
  for (const FramePtr& f : batch) {
    if (f && !(skip_output && f->seq)) scratch.push_back(&f->encoded);
  }
  if (scratch.empty()) return !batch.empty() && batch.front() ? true : out.flush_tail().has_value();
  return out.write_encoded_many(scratch).has_value();
}

// Raises the cursor to at least `to`; it never moves back.
void raise_cursor(std::atomic<std::uint64_t>& cursor, std::uint64_t to) {
  std::uint64_t cur = cursor.load(std::memory_order_acquire);
  while (cur < to && !cursor.compare_exchange_weak(cur, to, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

}  // namespace

void controller_writer(ControllerFeed feed) {
  for (const FramePtr& f : feed.replay) {
    // A newer controller owns the session now: this one stops mid-replay, before its live
    // queue (and any "displaced" in it) is reached.
    if (feed.generation->load(std::memory_order_acquire) != feed.my_generation) return;
    if (!write(*feed.out, *f)) return;
    if (f->seq) raise_cursor(*feed.resume_cursor, *f->seq + 1);
  }
  feed.replay.clear();
  std::vector<FramePtr> batch;
  std::vector<const proto::codec::EncodedFrame*> out;
  while (feed.rx.receive_some(batch, 1)) {
    // Replaced while live: the newer controller replays this output itself, so what is still
    // queued here would only reach the connection out of order (a re-take by the same origin
    // shares it). What is not output, the "displaced" above all, still goes.
    const bool replaced = feed.generation->load(std::memory_order_acquire) != feed.my_generation;
    if (!write_batch(*feed.out, batch, out, replaced)) return;
    if (replaced) continue;
    for (const FramePtr& f : batch) {
      if (!f || !f->seq) continue;
      // Only a frame that continues the cursor moves it; a frame beyond it (output the ring
      // no longer held when a full queue caught up) leaves it where the delivered stream stands.
      std::uint64_t expected = *f->seq;
      feed.resume_cursor->compare_exchange_strong(expected, *f->seq + 1, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
    }
  }
}

void viewer_writer(ViewerFeed feed) {
  for (const FramePtr& f : feed.replay) {
    if (!write(*feed.out, *f)) return;
  }
  feed.replay.clear();
  std::vector<FramePtr> batch;
  std::vector<const proto::codec::EncodedFrame*> out;
  while (feed.rx.receive_some(batch, kViewerWriteBatch)) {
    if (!write_batch(*feed.out, batch, out, false)) return;
  }
  if (feed.evicted->load(std::memory_order_acquire)) {
    (void)feed.out->write_event(proto::msg::viewer_evicted_event(feed.session_id));
  }
}

namespace {

// The writer ends by itself when its queue closes or its connection fails; it is a member of
// the starter's thread group.
template <class Feed>
std::expected<void, std::string> start_writer(Feed feed, void (*body)(Feed), std::string_view what) {
  auto started = platform::start_thread(fmt::format("kiv-{}", what),
                                        [feed = std::move(feed), body]() mutable { body(std::move(feed)); });
  if (!started) return std::unexpected(fmt::format("cannot start the {} writer: {}", what, started.error().text()));
  return {};
}

}  // namespace

std::expected<void, std::string> start_controller_writer(ControllerFeed feed) {
  return start_writer(std::move(feed), controller_writer, "controller");
}
std::expected<void, std::string> start_viewer_writer(ViewerFeed feed) {
  return start_writer(std::move(feed), viewer_writer, "viewer");
}

}  // namespace kiv::broker
