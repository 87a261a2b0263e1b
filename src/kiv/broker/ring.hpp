#pragma once
// A session's output ring: the last `capacity` output frames, numbered consecutively from 0.
// Bounded by frames, not bytes (a frame holds at most one 8192-byte read). Not locked: it lives
// inside the session and is guarded by the session lock.
//
// Frame `seq` lives in slot seq % capacity: once full, each push takes the place of the oldest,
// so the ring itself allocates nothing more (its slots grow with it until it is full, which
// keeps an idle session small).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/broker/subscriber.hpp"

namespace kiv::broker {

class OutputRing {
 public:
  explicit OutputRing(std::size_t capacity) : capacity_(capacity) {}

  // The number the next output frame gets.
  std::uint64_t next_seq() const { return next_seq_; }
  // The number of the oldest frame still retained (next_seq() when empty).
  std::uint64_t oldest_seq() const { return next_seq_ - slots_.size(); }
  std::size_t size() const { return slots_.size(); }
  std::size_t capacity() const { return capacity_; }

  // Appends the frame numbered next_seq() and drops the oldest beyond capacity. The frame's
  // own number must be next_seq(); the caller numbers it. Returns the dropped frame, so that
  // the caller may let it go after its lock (null when none was dropped).
  FramePtr push(FramePtr frame);

  // Every retained frame numbered `from_seq` or higher, oldest first: the whole ring for a
  // number below the oldest, nothing for one at or past next_seq().
  std::vector<FramePtr> from(std::uint64_t from_seq) const;
  // The retained frame numbered `seq`; null when it is not (or no longer) retained.
  const FramePtr* at(std::uint64_t seq) const {
    if (seq < oldest_seq() || seq >= next_seq_) return nullptr;
    return &slots_[static_cast<std::size_t>(seq % capacity_)];
  }

 private:
  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;
  std::vector<FramePtr> slots_;
};

}  // namespace kiv::broker
