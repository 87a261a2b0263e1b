/*
 * Drives the reader from an in-memory stream that limits how much each read returns, so frames can
 * be split at chosen points and reads counted. The cases cover frame order across buffer sizes and
 * growth, the saving in reads for small frames, and the errors for bad or cut input.
 */
#include "kiv/proto/buffered_reader.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/json/record.hpp"

namespace kiv::proto {
namespace {

// Hands out its bytes `chunk` at a time at most, counting the reads that gave bytes.
class Chunked final : public ByteReader {
 public:
  Chunked(std::vector<std::uint8_t> data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    // Reads at the end of the data return 0 and are not counted.
    reads_ += n > 0 ? 1 : 0;
    return n;
  }
  std::size_t reads() const { return reads_; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

std::vector<std::uint8_t> wire(const std::vector<Envelope>& envs) {
  MemoryStream s;
  for (const Envelope& e : envs) EXPECT_TRUE(codec::write_frame(s, e));
  return s.data();
}

TEST(BufferedReader, FramesComeOutWholeAndInOrderHoweverTheStreamSplitsThem) {
  constexpr std::size_t kCapacity = 256;
  // The 768-character frame exceeds 256 bytes even after growth, so it takes the codec::read_frame
  // route; the "kill" after it shows that the reader resumes at the right byte.
  const std::vector<Envelope> envs = {
      Envelope::make("input", json::Value{{"data_b64", "eA=="}}),
      Envelope::make("resize", json::Value{{"rows", 24}}),
      Envelope::make("input", json::Value{{"data_b64", std::string(kCapacity / 2, 'B')}}),  // past a small store
      Envelope::make("input", json::Value{{"data_b64", std::string(3 * kCapacity, 'A')}}),  // past the buffer
      Envelope::make("kill", json::Value{{"session_id", 7}}),
  };
  const std::vector<std::uint8_t> bytes = wire(envs);
  for (const bool grows : {false, true}) {
    // A chunk of 1 or 5 splits headers and bodies across reads, while the full size lets one read
    // bring several frames, leaving unread bytes to carry along.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{100}, bytes.size()}) {
      Chunked in(bytes, chunk);
      // A store that holds the small frames only, moving to a buffer of its own at the first
      // that does not fit, with the bytes read after that frame carried over.
      std::array<std::uint8_t, 64> store{};
      codec::BufferedReader r = grows ? codec::BufferedReader(in, store, kCapacity) : codec::BufferedReader(in, kCapacity);
      for (const Envelope& want : envs) {
        auto got = r.read_frame();
        ASSERT_TRUE(got) << "grows " << grows << " chunk " << chunk << ": " << got.error().text();
        EXPECT_EQ(*got, want) << "grows " << grows << " chunk " << chunk;
      }
      // Holds only if buffered and bypassing reads are both counted, headers included.
      EXPECT_EQ(r.consumed(), bytes.size());
      // Running out exactly between frames is also UnexpectedEof: the reader fails to fill the
      // next header.
      auto end = r.read_frame();
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind, IoErrorKind::UnexpectedEof);
    }
  }
}

TEST(BufferedReader, SmallFramesThatArriveTogetherCostOneRead) {
  const std::vector<Envelope> envs(5, Envelope::make("input", json::Value{{"data_b64", "eA=="}}));
  Chunked in(wire(envs), 64 * 1024);
  codec::BufferedReader r(in, 4096);
  for (std::size_t i = 0; i < envs.size(); ++i) ASSERT_TRUE(r.read_frame());
  // The first fill asks for 4096 bytes and receives all five frames; the other four are served
  // from the buffer.
  EXPECT_EQ(in.reads(), 1u);
}

TEST(BufferedReader, RefusesAnOversizedLengthAndATruncatedFrame) {
  // The header is big-endian: 0x01000001 is 16777217 bytes. InvalidData rather than UnexpectedEof
  // shows that the length itself was refused, not that the body ran out.
  Chunked huge({0x01, 0x00, 0x00, 0x01, '{'}, 64);
  codec::BufferedReader a(huge, 4096);
  auto r = a.read_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);

  std::vector<std::uint8_t> cut = wire({Envelope::make("kill", json::Value{{"session_id", 7}})});
  // The header still promises the removed byte, so the body comes up one short.
  cut.pop_back();
  Chunked truncated(cut, 3);
  codec::BufferedReader b(truncated, 4096);
  auto t = b.read_frame();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace kiv::proto
