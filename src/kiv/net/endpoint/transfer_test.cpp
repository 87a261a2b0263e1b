// Streams under loss and reordering, and flow control with a slow reader.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;

// A UDP relay on 127.0.0.1 between one dialer and one target that drops and reorders a share of
// the packets in both directions (after the first few, so the handshake is quick).
class LossyRelay {
 public:
  LossyRelay(const SocketAddr& target, double drop, double reorder, std::uint32_t seed)
      : target_(target), drop_(drop), reorder_(reorder), rng_(seed) {
    front_ = open_loopback();
    back_ = open_loopback();
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  SocketAddr addr() const {
    SocketAddr a;
    socklen_t len = SocketAddr::capacity();
    ::getsockname(front_, a.data(), &len);
    a.set_size(len);
    return a;
  }
  std::size_t dropped() const { return dropped_; }
  std::size_t reordered() const { return reordered_; }

 private:
  static int open_loopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto at = SocketAddr::v4_loopback(0);
    if (fd < 0 || ::bind(fd, at.data(), at.size()) != 0) throw std::runtime_error("relay socket");
    return fd;
  }

  struct Direction {
    int out_fd;
    std::vector<std::uint8_t> held;
    std::size_t seen = 0;
  };

  void forward(Direction& d, const SocketAddr& to, const std::uint8_t* data, std::size_t len) {
    std::uniform_real_distribution<double> u(0, 1);
    if (++d.seen > 8) {
      if (u(rng_) < drop_) {
        ++dropped_;
        return;
      }
      if (d.held.empty() && u(rng_) < reorder_) {
        d.held.assign(data, data + len);
        ++reordered_;
        return;
      }
    }
    ::sendto(d.out_fd, data, len, 0, to.data(), to.size());
    release(d, to);
  }
  static void release(Direction& d, const SocketAddr& to) {
    if (d.held.empty()) return;
    ::sendto(d.out_fd, d.held.data(), d.held.size(), 0, to.data(), to.size());
    d.held.clear();
  }

  void run() {
    Direction up{back_, {}, 0}, down{front_, {}, 0};
    SocketAddr client;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) {
        // Quiet: nothing stays held back for good.
        release(up, target_);
        if (!client.empty()) release(down, client);
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        SocketAddr from;
        socklen_t len = SocketAddr::capacity();
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, from.data(), &len);
        from.set_size(len);
        if (n > 0) {
          client = from;
          forward(up, target_, buf.data(), static_cast<std::size_t>(n));
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0 && !client.empty()) forward(down, client, buf.data(), static_cast<std::size_t>(n));
      }
    }
  }

  SocketAddr target_;
  double drop_, reorder_;
  std::mt19937 rng_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dropped_{0}, reordered_{0};
  std::thread thread_;
};

TEST(Transfer, LossAndReorderStillDeliverByteExact) {
  IoThreads io;
  Key ka, kb;
  auto a = bind_loopback(io.io, ka);
  auto b = bind_loopback(io.io, kb);
  LossyRelay relay(b->local_addrs().front(), 0.05, 0.05, 7);

  auto accepted = b->async_accept(asio::use_future);
  auto out = await(a->async_connect(EndpointAddr{b->node_id(), {relay.addr()}}, std::string(kMeshAlpn), asio::use_future));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto in = await(accepted);
  ASSERT_NE(in, nullptr);

  const auto up = pattern(3 << 20, 11);
  auto s = await((*out)->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());
  write_all(**s, up);
  ASSERT_TRUE(await((*s)->async_finish(asio::use_future)).has_value());
  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  auto got = read_all(**r);
  EXPECT_TRUE(got == up) << "received " << got.size() << " of " << up.size() << " bytes, or different ones";

  // And back, through the same lossy path.
  write_all(**r, got);
  ASSERT_TRUE(await((*r)->async_finish(asio::use_future)).has_value());
  EXPECT_TRUE(read_all(**s) == up);
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_GT(relay.reordered(), 0u);
}

TEST(Transfer, WriterWaitsForASlowReader) {
  Pair p;
  auto [out, in] = p.connect();

  constexpr std::size_t kChunk = 1 << 20;
  // What may be in flight while the reader holds back: the largest receive window, the bounded
  // send buffer, and the one write admitted while the buffer was still under its limit.
  constexpr std::size_t kSlack = (16 << 20) + (4 << 20) + kChunk;
  // Well past the slack; under a sanitizer by less, which still shows writes running ahead.
  constexpr std::size_t kChunks = platform::kSanitizerSlowdown > 1 ? 32 : 48;
  static_assert(kChunks * kChunk > kSlack + 8 * kChunk);
  auto s = await(out->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());
  std::vector<std::future<WriteResult>> writes;
  quic::Bytes all;
  for (std::size_t i = 0; i < kChunks; ++i) {
    auto chunk = pattern(kChunk, static_cast<std::uint32_t>(i));
    all.insert(all.end(), chunk.begin(), chunk.end());
    writes.push_back((*s)->async_write(std::move(chunk), asio::use_future));
  }
  auto fin = (*s)->async_finish(asio::use_future);
  ASSERT_EQ(writes.front().wait_for(kDeadline), std::future_status::ready);

  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  quic::Bytes got;
  auto completed = [&] {
    std::size_t n = 0;
    for (auto& w : writes) n += w.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    return n;
  };
  for (;;) {
    ASSERT_LE(completed() * kChunk, got.size() + kSlack) << "writes ran ahead of the reader";
    auto chunk = await((*r)->async_read(64 * 1024, asio::use_future));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    if (chunk->empty()) break;
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  for (auto& w : writes) EXPECT_TRUE(await(w).has_value());
  EXPECT_TRUE(await(fin).has_value());
  EXPECT_TRUE(got == all);
}

// try_write takes what fits at once and declines while the buffer is full or an async write is
// under way; whichever way each chunk goes, the bytes arrive in the order they were written.
TEST(Transfer, WritesQueuedAtOnceKeepTheirPlaceAmongAsyncWrites) {
  Pair p;
  auto [out, in] = p.connect();
  auto s = await(out->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());

  // Nobody reads until all is written, so the peer's window stops the sender well before the
  // bounded send buffer (4 MiB) is full and try_write has to decline.
  constexpr std::size_t kChunk = 256 << 10;
  constexpr std::size_t kChunks = 40;
  quic::Bytes all;
  std::vector<std::future<WriteResult>> slow;
  std::size_t at_once = 0;
  for (std::size_t i = 0; i < kChunks; ++i) {
    auto chunk = pattern(kChunk, static_cast<std::uint32_t>(i));
    all.insert(all.end(), chunk.begin(), chunk.end());
    if (auto r = (*s)->try_write(chunk)) {
      ASSERT_TRUE(r->has_value()) << r->error().text;
      ++at_once;
    } else {
      ASSERT_EQ(chunk.size(), kChunk) << "a declined write keeps its bytes";
      slow.push_back((*s)->async_write(std::move(chunk), asio::use_future));
    }
  }
  auto fin = (*s)->async_finish(asio::use_future);
  EXPECT_GT(at_once, 0u);
  EXPECT_FALSE(slow.empty());

  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(read_all(**r) == all);
  for (auto& w : slow) EXPECT_TRUE(await(w).has_value());
  EXPECT_TRUE(await(fin).has_value());
  // After the finish nothing more is taken, as async_write refuses it.
  quic::Bytes late(1, 'x');
  auto after = (*s)->try_write(late);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

// Dropping a stream handle while its bytes are still queued, before the peer has finished its
// own side, stops only the reading: the bytes and the finish still reach the peer.
TEST(Transfer, StreamDroppedWithBytesUnsentStillDeliversThem) {
  Pair p;
  auto [out, in] = p.connect();
  auto s = await(out->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());
  const quic::Bytes all = pattern(4 << 20, 9);
  ASSERT_TRUE(await((*s)->async_write(all, asio::use_future)).has_value());
  ASSERT_TRUE(await((*s)->async_finish(asio::use_future)).has_value());
  s->reset();  // far more than one flight is still queued

  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(read_all(**r) == all);
}

TEST(Transfer, WriteQueuedAtOnceFailsOnceThePeerStopsReading) {
  Pair p;
  auto [out, in] = p.connect();
  auto s = await(out->async_open_bi(asio::use_future));
  ASSERT_TRUE(s.has_value());
  quic::Bytes first(16, 'a');
  ASSERT_TRUE((*s)->try_write(first).value_or(std::unexpected(QuicError{"declined"})).has_value());
  auto r = await(in->async_accept_bi(asio::use_future));
  ASSERT_TRUE(r.has_value());
  (*r)->stop_reading(7);

  std::optional<std::string> failed;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    quic::Bytes more(16, 'b');
    auto w = (*s)->try_write(more);
    if (w && !*w) failed = w->error().text;
    if (!failed) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(failed.has_value());
  // The same failure as an async write's.
  auto slow = await((*s)->async_write(quic::Bytes(4, 'c'), asio::use_future));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text, *failed);
}

}  // namespace
}  // namespace kiv::net
