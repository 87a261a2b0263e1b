#include "kiv/broker/ring.hpp"

#include <cassert>

namespace kiv::broker {

void OutputRing::push(FramePtr frame) {
  assert(frame && frame->seq == next_seq_);
  frames_.push_back(std::move(frame));
  ++next_seq_;
  while (frames_.size() > capacity_) frames_.pop_front();
}

std::vector<FramePtr> OutputRing::from(std::uint64_t from_seq) const {
  if (from_seq >= next_seq_) return {};
  const std::uint64_t oldest = oldest_seq();
  const std::size_t skip = from_seq <= oldest ? 0 : static_cast<std::size_t>(from_seq - oldest);
  return {frames_.begin() + static_cast<std::ptrdiff_t>(skip), frames_.end()};
}

}  // namespace kiv::broker
