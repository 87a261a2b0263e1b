#pragma once
// A session's input queue: producers (connection threads, the translation
// injector) put whole chunks on a bounded FIFO without ever waiting; one
// writer thread writes them into the session's console in order. A chunk that
// finds the queue idle is written by its producer at once, as far as the
// console takes it without waiting (a keystroke then skips a thread hand-off);
// the rest goes to the writer thread first in line.
//
// A chunk that finds the queue full is dropped. The loss shows only as the
// session's `input_backpressure` mark, which is stamped when the state flips
// (first refusal, first acceptance after it), never per chunk: the stamp is a
// locked file rewrite. An atomic exchange picks the one caller that stamps.
//
// The capacity counts chunks and is only a bound: nothing is allocated up
// front, so a huge KIV_INPUT_QUEUE_DEPTH costs nothing until input arrives.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/broker/pty_surface.hpp"

namespace kiv::broker {

inline constexpr std::uint64_t kDefaultInputQueueDepth = 4096;

// The depth for a value of KIV_INPUT_QUEUE_DEPTH (nullopt: unset): ASCII
// digits with at most one leading "+", fitting 64 bits, above 0; anything
// else gives the default.
std::uint64_t parse_input_queue_depth(std::optional<std::string_view> value);
// Reads KIV_INPUT_QUEUE_DEPTH now.
std::uint64_t input_queue_depth();

// Receives each accepted chunk on the writer thread; failures are its own.
using InputSink = std::function<void(std::span<const std::uint8_t>)>;
// Writes what the sink takes without waiting, on the enqueuing thread: the count taken (all of
// it for a failed write, which drops the chunk like the writer thread does).
using InputTrySink = std::function<std::size_t(std::span<const std::uint8_t>)>;
// Writes or clears a session's back-pressure mark (its failures are ignored by
// contract). Called on the enqueuing thread, never for an empty endpoint.
using BackpressureStamp = std::function<void(const std::string& endpoint, bool on)>;

struct InputChannel;

enum class Enqueued { Accepted, Full, Closed };

// The shared handle; when the last holder drops it the queue closes and the
// writer thread writes what is left, then ends.
class InputQueue {
 public:
  InputQueue(std::shared_ptr<InputChannel> channel, std::string endpoint, BackpressureStamp stamp);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }

 private:
  friend Enqueued offer_input_or_keep(InputQueue& queue, std::vector<std::uint8_t>& bytes);
  friend void wait_for_input_room(InputQueue& queue);
  friend void refuse_input(InputQueue& queue);
  friend void stamp_input_backpressure(const InputQueue& queue, bool on);

  std::shared_ptr<InputChannel> channel_;
  std::string endpoint_;
  BackpressureStamp stamp_;
  std::atomic<bool> backpressure_{false};
};

// A queue and its writer, or the text of why the writer could not start.
using StartedInput = std::expected<std::shared_ptr<InputQueue>, std::string>;

// A queue of input_queue_depth() chunks whose writer feeds `pty`.
StartedInput start_input_queue(std::shared_ptr<PtySurface> pty, std::string endpoint, BackpressureStamp stamp);
// The same over any sink and depth. With `try_sink`, a chunk that finds nothing queued or being
// written is offered to it straight from enqueue_input, and only what it leaves is queued.
StartedInput start_input_queue(InputSink sink, std::uint64_t depth, std::string endpoint, BackpressureStamp stamp,
                               InputTrySink try_sink = {});

// Queues one chunk without waiting; a chunk not accepted is dropped: queue full (marks
// back-pressure) or the writer gone.
Enqueued offer_input(InputQueue& queue, std::vector<std::uint8_t> bytes);
inline bool enqueue_input(InputQueue& queue, std::vector<std::uint8_t> bytes) {
  return offer_input(queue, std::move(bytes)) == Enqueued::Accepted;
}
// The same, but a chunk not accepted stays in `bytes` for the caller to keep.
Enqueued offer_input_or_keep(InputQueue& queue, std::vector<std::uint8_t>& bytes);
// Waits until the queue has room for a chunk or its writer has gone. For a producer that must
// not lose what it holds; the writer wakes it as it takes each chunk.
void wait_for_input_room(InputQueue& queue);

// A chunk dropped on its way to the queue (translation input held past its bound) counts as
// one the full queue refused: it flips the back-pressure mark on; the next accepted chunk flips
// it off.
void refuse_input(InputQueue& queue);

void stamp_input_backpressure(const InputQueue& queue, bool on);

}  // namespace kiv::broker
