#pragma once
// The write side of one connection, shared by every thread that sends on it.
//
// A frame goes out as a header and a body, so each whole frame is written under the writer's
// mutex; serialization happens before the lock is taken. Connections are told apart by the
// identity of their writer: hold it as std::shared_ptr<ConnectionWriter> and compare pointers.
//
// Once a write has failed the stream may have stopped inside a frame, so every later write
// fails at once instead of sending bytes the peer could not frame.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/proto/codec.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::proto {

class ConnectionWriter {
 public:
  explicit ConnectionWriter(transport::SendHalf half);
  // Any stream, e.g. a MemoryStream in tests; shutdown() then does nothing.
  explicit ConnectionWriter(std::unique_ptr<ByteWriter> out);

  ~ConnectionWriter();
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // Writes one whole frame. An oversized envelope fails without touching the stream.
  IoResult<void> write_event(const Envelope& env);
  // Writes a frame encoded once for several connections.
  IoResult<void> write_encoded(const codec::EncodedFrame& frame);

  // Writes several frames in order as one gathered write where the stream allows; on failure
  // the stream may have stopped anywhere in them.
  IoResult<void> write_encoded_many(std::span<const codec::EncodedFrame* const> frames);

  enum class TryWrite {
    Sent,     // the whole frame went out
    Started,  // part went out; the rest is kept and goes first with the next write or flush_tail
    Refused,  // nothing written: the lock is busy, the socket full, a tail is pending, or broken
  };
  // Writes `frame` only as far as it goes without waiting for the lock or the peer, so a thread
  // that must never wait on a client can still deliver when the connection is idle.
  TryWrite try_write_encoded(const codec::EncodedFrame& frame);
  // Writes what a Started frame left, waiting as write_encoded does.
  IoResult<void> flush_tail();

  // A frame for try_write_or_hand_over, and what follows its write: done() is called exactly
  // once, outside the lock, on whichever thread tried the frame.
  class Handoff {
   public:
    virtual ~Handoff() = default;
    virtual const codec::EncodedFrame& frame() const = 0;
    // Asked under the lock right before the try: false refuses the frame (it went stale while
    // it waited).
    virtual bool wanted() const { return true; }
    virtual void done(TryWrite result) = 0;
  };
  // try_write_encoded, except that a lock held by another thread does not refuse the frame:
  // it is left for that thread, which tries it the same way (without waiting for the peer)
  // before it lets go of the lock. So a frame that meets another frame's write goes out right
  // behind it, with no thread woken for it. One frame waits so at a time; while one does,
  // another is refused.
  void try_write_or_hand_over(std::unique_ptr<Handoff> h);

  // Wakes the connection's reader and fails later writes; callable from any thread, never
  // waits for the lock (a writer may be blocked on a peer that does not read).
  void shutdown() const { shutdown_.shutdown(); }

 private:
  // Holds mu_; on release tries a handed-over frame first, and any handed over meanwhile.
  class Hold;
  IoResult<void> write_tail();                            // mu_ held
  TryWrite try_write_locked(const codec::EncodedFrame& frame);  // mu_ held
  void release();                                         // mu_ held; lets go of it

  std::mutex mu_;
  std::atomic<Handoff*> handoff_{nullptr};
  std::unique_ptr<ByteWriter> out_;  // guarded by mu_
  bool broken_ = false;              // guarded by mu_
  std::vector<std::uint8_t> tail_;   // guarded by mu_: the unsent end of a Started frame
  transport::ShutdownHandle shutdown_;
};

}  // namespace kiv::proto
