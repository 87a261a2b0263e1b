#pragma once
// The write side of one connection, shared by every thread that sends on it.
//
// A frame goes out as a header and a body, so each whole frame is written under the writer's
// mutex; serialization happens before the lock is taken. Connections are told apart by the
// identity of their writer: hold it as std::shared_ptr<ConnectionWriter> and compare pointers.
//
// Once a write has failed the stream may have stopped inside a frame, so every later write
// fails at once instead of sending bytes the peer could not frame.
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

  // Wakes the connection's reader and fails later writes; callable from any thread, never
  // waits for the lock (a writer may be blocked on a peer that does not read).
  void shutdown() const { shutdown_.shutdown(); }

 private:
  IoResult<void> write_tail();  // mu_ held

  std::mutex mu_;
  std::unique_ptr<ByteWriter> out_;  // guarded by mu_
  bool broken_ = false;              // guarded by mu_
  std::vector<std::uint8_t> tail_;   // guarded by mu_: the unsent end of a Started frame
  transport::ShutdownHandle shutdown_;
};

}  // namespace kiv::proto
