// The attach-record line reader: arbitrary bytes fed in arbitrary chunks give the same records as
// one whole feed, and every record read writes back to a line that reads to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kiv/net/attach/ndjson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::net;
  using ndjson::LineBuffer;
  if (size < 1) return 0;
  std::size_t step = data[0] % 32 + 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  LineBuffer whole_buf;
  auto whole = ndjson::feed_lines(whole_buf, bytes);
  if (!whole) return 0;
  LineBuffer buf;
  std::vector<AttachRecord> pieces;
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    auto got = ndjson::feed_lines(buf, bytes.subspan(off, std::min(step, bytes.size() - off)));
    if (!got) std::abort();
    pieces.insert(pieces.end(), got->begin(), got->end());
  }
  if (pieces != *whole || !std::equal(buf.begin(), buf.end(), whole_buf.begin(), whole_buf.end())) std::abort();
  for (const auto& rec : *whole) {
    auto line = ndjson::encode_record(rec);
    LineBuffer b;
    auto again = ndjson::feed_lines(b, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!again || again->size() != 1 || !((*again)[0] == rec)) std::abort();
  }
  return 0;
}
