#include "kiv/broker/input_queue.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "kiv/platform/thread_group.hpp"
#include "kiv/store/text.hpp"

namespace kiv::broker {

struct InputChannel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t capacity;
  bool senders_closed = false;
  bool receiver_gone = false;
  // A chunk is being written (by the writer thread, or directly by a producer): nobody else
  // writes until it is done, which keeps the chunks in order.
  bool writing = false;
  InputTrySink try_sink;  // empty: every chunk goes through the writer thread
  // Producers waiting for the writer to make room (wait_for_input_room); woken only when some are.
  std::condition_variable room;
  std::uint32_t room_waiters = 0;

  InputChannel(std::uint64_t cap, InputTrySink t) : capacity(cap), try_sink(std::move(t)) {}
};

namespace {

// Moves out of `bytes` only when it accepts them.
Enqueued offer(InputChannel& ch, std::vector<std::uint8_t>& bytes) {
  std::unique_lock lk(ch.m);
  if (ch.receiver_gone) return Enqueued::Closed;
  if (ch.try_sink && ch.chunks.empty() && !ch.writing) {
    // Nothing ahead of this chunk: write it from here and spare the hand-off to the writer
    // thread. What the console does not take at once is left to the writer, ahead of whatever
    // was queued meanwhile.
    ch.writing = true;
    lk.unlock();
    const std::size_t n = ch.try_sink(bytes);
    lk.lock();
    ch.writing = false;
    if (n < bytes.size()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      ch.chunks.push_front(std::move(bytes));
    }
    const bool wake = !ch.chunks.empty();
    lk.unlock();
    if (wake) ch.cv.notify_one();
    return Enqueued::Accepted;
  }
  if (ch.chunks.size() >= ch.capacity) return Enqueued::Full;
  ch.chunks.push_back(std::move(bytes));
  lk.unlock();
  ch.cv.notify_one();
  return Enqueued::Accepted;
}

// Writer thread: drains in order; ends once every sender is gone and nothing is left. The sink
// runs without the channel lock, so producers never wait on the console.
void pump_bytes_to_pty(const std::shared_ptr<InputChannel>& ch, const InputSink& sink) {
  for (;;) {
    std::vector<std::uint8_t> chunk;
    {
      std::unique_lock lk(ch->m);
      ch->cv.wait(lk, [&] { return !ch->writing && (ch->senders_closed || !ch->chunks.empty()); });
      if (ch->chunks.empty()) {
        ch->receiver_gone = true;
        if (ch->room_waiters != 0) ch->room.notify_all();
        return;
      }
      chunk = std::move(ch->chunks.front());
      ch->chunks.pop_front();
      ch->writing = true;
      if (ch->room_waiters != 0) ch->room.notify_all();
    }
    sink(chunk);
    std::lock_guard lk(ch->m);
    ch->writing = false;
  }
}

}  // namespace

std::uint64_t parse_input_queue_depth(std::optional<std::string_view> value) {
  if (!value) return kDefaultInputQueueDepth;
  const auto n = store::parse_decimal(*value, store::PlusSign::Allowed);
  return !n || *n == 0 ? kDefaultInputQueueDepth : *n;
}

std::uint64_t input_queue_depth() {
  const char* v = std::getenv("KIV_INPUT_QUEUE_DEPTH");
  return parse_input_queue_depth(v ? std::optional<std::string_view>(v) : std::nullopt);
}

InputQueue::InputQueue(std::shared_ptr<InputChannel> channel, std::string endpoint, BackpressureStamp stamp)
    : channel_(std::move(channel)), endpoint_(std::move(endpoint)), stamp_(std::move(stamp)) {}

InputQueue::~InputQueue() {
  {
    std::lock_guard lk(channel_->m);
    channel_->senders_closed = true;
  }
  channel_->cv.notify_all();
}

StartedInput start_input_queue(InputSink sink, std::uint64_t depth, std::string endpoint, BackpressureStamp stamp,
                               InputTrySink try_sink) {
  auto ch = std::make_shared<InputChannel>(depth, std::move(try_sink));
  // The writer ends by itself once the queue closes and is drained; the starter's thread group
  // joins it.
  if (auto started = platform::start_thread("kiv-pty-input", [ch, sink = std::move(sink)] { pump_bytes_to_pty(ch, sink); });
      !started) {
    return std::unexpected("cannot start the input writer: " + started.error().text());
  }
  return std::make_shared<InputQueue>(std::move(ch), std::move(endpoint), std::move(stamp));
}

StartedInput start_input_queue(std::shared_ptr<PtySurface> pty, std::string endpoint, BackpressureStamp stamp) {
  // A failed write is dropped; the next chunk is written as usual.
  InputSink sink = [pty](std::span<const std::uint8_t> bytes) { (void)pty->write_input(bytes); };
  InputTrySink try_sink = [pty = std::move(pty)](std::span<const std::uint8_t> bytes) {
    auto n = pty->try_write_input(bytes);
    return n ? *n : bytes.size();
  };
  return start_input_queue(std::move(sink), input_queue_depth(), std::move(endpoint), std::move(stamp),
                           std::move(try_sink));
}

Enqueued offer_input(InputQueue& queue, std::vector<std::uint8_t> bytes) { return offer_input_or_keep(queue, bytes); }

Enqueued offer_input_or_keep(InputQueue& queue, std::vector<std::uint8_t>& bytes) {
  const Enqueued r = offer(*queue.channel_, bytes);
  if (r == Enqueued::Accepted) {
    if (queue.backpressure_.exchange(false, std::memory_order_acq_rel)) stamp_input_backpressure(queue, false);
  } else if (r == Enqueued::Full) {
    refuse_input(queue);
  }
  return r;
}

void wait_for_input_room(InputQueue& queue) {
  InputChannel& ch = *queue.channel_;
  std::unique_lock lk(ch.m);
  ++ch.room_waiters;
  ch.room.wait(lk, [&] { return ch.receiver_gone || ch.chunks.size() < ch.capacity; });
  --ch.room_waiters;
}

void refuse_input(InputQueue& queue) {
  if (!queue.backpressure_.exchange(true, std::memory_order_acq_rel)) stamp_input_backpressure(queue, true);
}

void stamp_input_backpressure(const InputQueue& queue, bool on) {
  if (queue.endpoint_.empty() || !queue.stamp_) return;
  queue.stamp_(queue.endpoint_, on);
}

}  // namespace kiv::broker
