/*
 * Stores shared frames by number, filling the slots first and then overwriting the oldest, and
 * copies out runs of them in order for replay.
 */
#include "kiv/broker/ring.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace kiv::broker {

FramePtr OutputRing::push(FramePtr frame) {
  assert(frame && frame->seq == next_seq_);
  FramePtr dropped;
  if (capacity_ == 0) {
    dropped = std::move(frame);
  } else if (slots_.size() < capacity_) {
    slots_.push_back(std::move(frame));
  } else {
    // With capacity 4 and next_seq_ 6, slot 2 holds frame 2, the oldest, and frame 6 takes its
    // place.
    dropped = std::exchange(slots_[static_cast<std::size_t>(next_seq_ % capacity_)], std::move(frame));
  }
  ++next_seq_;
  return dropped;
}

std::vector<FramePtr> OutputRing::from(std::uint64_t from_seq) const {
  if (from_seq >= next_seq_) return {};
  std::vector<FramePtr> out;
  out.reserve(static_cast<std::size_t>(next_seq_ - std::max(from_seq, oldest_seq())));
  // At capacity 0 oldest_seq() equals next_seq_, so the loop body, with its modulo by capacity_,
  // does not run.
  for (std::uint64_t seq = std::max(from_seq, oldest_seq()); seq < next_seq_; ++seq) {
    out.push_back(slots_[static_cast<std::size_t>(seq % capacity_)]);
  }
  return out;
}

}  // namespace kiv::broker
