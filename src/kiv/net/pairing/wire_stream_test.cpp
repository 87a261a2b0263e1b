/*
 * Runs read_frame, write_frame and send_abort over streams that the joiner opens and the holder
 * accepts. The read test writes raw bytes, a fresh connection for each row, to reach lengths at
 * and beyond the bounds. The write test sends two frames on one stream and expects them in the
 * order written, followed by the end of the stream.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/wire_stream.hpp"

#include <gtest/gtest.h>

#include "kiv/net/pairing/pairing_test_util_test.hpp"

namespace kiv::net::pairing::wire {
namespace {

using namespace pairing::testing;

// Builds the length word apart from write_frame, so a row can announce a length its body does not
// have.
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

TEST(PairingWire, ReadFrameChecksTheLengthBeforeTheBody) {
  Net net;
  // A Hello of exactly 65,536 bytes: tag, lp subnet, step.
  const std::string big_subnet(65536 - 13, 'n');
  // The 13 bytes left free are one for the tag, four for the subnet's length and eight for the
  // step.
  const Bytes biggest = PairingFrame::encode_hello(big_subnet, 4, std::nullopt);
  ASSERT_EQ(biggest.size(), 65536u);
  Bytes max_frame = be32(65536);
  max_frame.insert(max_frame.end(), biggest.begin(), biggest.end());
  // Announces ten bytes and delivers three, so the stream ends inside the body.
  Bytes short_body = be32(10);
  short_body.insert(short_body.end(), {0, 1, 2});

  struct Row {
    const char* name;
    Bytes raw;  // then the writer finishes
    std::string error;  // the full display text, or the start of it; empty: decodes
    bool prefix = false;
  };
  // The 65,537 row carries 70,000 body bytes, so its error has to come from the length word and
  // not from a stream that ends early.
  const std::vector<Row> rows = {
      {"length 0", be32(0), "pairing wire protocol error: frame length 0 out of range"},
      {"length 65,537", [] { auto b = be32(65537); b.resize(4 + 70000, 1); return b; }(),
       "pairing wire protocol error: frame length 65537 out of range"},
      {"length 65,536", max_frame, ""},
      {"cut inside the length", {0, 0}, "pairing wire io: read len: ", true},
      {"cut inside the body", short_body, "pairing wire io: read body: ", true},
  };
  for (const auto& r : rows) {
    auto c = net.connect();
    auto s = await(c.joiner->async_open_bi(asio::use_future));
    ASSERT_TRUE(s);
    write_all(**s, r.raw);
    // Without the finish, the rows that are cut short would leave the reader waiting for more
    // bytes.
    ASSERT_TRUE(await((*s)->async_finish(asio::use_future)));
    // A QUIC peer learns of a stream from the data sent on it, so the accept follows the write.
    auto in = await(c.holder->async_accept_bi(asio::use_future));
    ASSERT_TRUE(in);
    auto got = await(net.spawn(read_frame(*in)));
    if (r.error.empty()) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().text();
      EXPECT_EQ(std::get<PairingFrame::Hello>(got->body).subnet, big_subnet);
      continue;
    }
    ASSERT_FALSE(got) << r.name;
    if (r.prefix) {
      EXPECT_TRUE(got.error().text().starts_with(r.error)) << r.name << ": " << got.error().text();
      EXPECT_GT(got.error().text().size(), r.error.size()) << r.name << ": the transport's text is missing";
    } else {
      EXPECT_EQ(got.error().text(), r.error) << r.name;
    }
  }
}

TEST(PairingWire, WriteFrameAndSendAbort) {
  Net net;
  auto c = net.connect();
  auto s = await(c.joiner->async_open_bi(asio::use_future));
  ASSERT_TRUE(s);
  // Waits for the announce before the abort starts, since a frame is two separate writes that must
  // not mix with another frame's.
  ASSERT_TRUE(await(net.spawn(write_frame(*s, PairingFrame::encode_announce(7)))));
  ASSERT_TRUE(await(net.spawn(send_abort(*s, 2, 17))));
  auto in = await(c.holder->async_accept_bi(asio::use_future));
  ASSERT_TRUE(in);
  EXPECT_EQ(recv_frame(**in), PairingFrame{PairingFrame::Announce{7}});
  EXPECT_EQ(recv_frame(**in), (PairingFrame{PairingFrame::Abort{2, 17}}));
  EXPECT_TRUE(ended(**in));  // the abort finished the stream
}

}  // namespace
}  // namespace kiv::net::pairing::wire
