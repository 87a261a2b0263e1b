// Two Conns over an in-memory link with a fixed one-way delay, on a clock of the test's own, so
// what each side sends and when is exact.
#include "kiv/net/quic/quic_conn.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace kiv::net::quic {
namespace {

constexpr Timestamp kUs = 1000;
constexpr Timestamp kDelay = 50 * kUs;  // one way, so a round trip of 100 us as on loopback

struct Datagram {
  Timestamp at;  // arrival
  Bytes data;
};

// Copies every datagram of a batch out, to arrive `kDelay` after `now`.
class LinkSink final : public TxSink {
 public:
  LinkSink(std::deque<Datagram>& out, Timestamp now, std::size_t& count) : out_(out), now_(now), count_(count) {}
  bool send(const TxBatch& b) override {
    for (std::size_t off = 0; off < b.len; off += b.segment) {
      const std::size_t n = std::min(b.segment, b.len - off);
      out_.push_back(Datagram{now_ + kDelay, Bytes(b.data + off, b.data + off + n)});
      ++count_;
    }
    return true;
  }

 private:
  std::deque<Datagram>& out_;
  Timestamp now_;
  std::size_t& count_;
};

std::shared_ptr<Identity> identity() {
  EXPECT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return Identity::create(sk, {"kiv-test/0"}).value();
}

// A client and a server, each driven as the endpoint drives a conn: every arrival and every
// expiry is followed by a write.
class Link {
 public:
  explicit Link(Settings server = {})
      : client_addr_(SockAddr::v4_loopback(4000)), server_addr_(SockAddr::v4_loopback(4001)), server_cfg_(server) {
    auto sid = identity();
    server_id_ = sid;
    client_ = Conn::connect(identity(), Settings{}, client_addr_, server_addr_, sid->id(), "kiv-test/0", now_).value();
    write(*client_);
    // The handshake, and the packets right after it that confirm it, then the link goes quiet.
    run_until(now_ + 200 * kUs * 1000);
  }

  Conn& client() { return *client_; }
  Conn& server() { return *server_; }
  Timestamp now() const { return now_; }
  std::size_t sent_by_server() const { return sent_by_server_; }

  // Runs every arrival and expiry due up to `until`, in order.
  void run_until(Timestamp until) {
    for (;;) {
      Timestamp next = kNever;
      for (auto* q : {&to_server_, &to_client_}) {
        if (!q->empty()) next = std::min(next, q->front().at);
      }
      for (auto* c : {client_.get(), server_.get()}) {
        if (c != nullptr) next = std::min(next, std::max(now_, c->expiry()));
      }
      if (next > until) break;
      now_ = next;
      deliver(to_server_, true);
      deliver(to_client_, false);
      for (auto* c : {client_.get(), server_.get()}) {
        if (c != nullptr && c->expiry() <= now_) {
          c->on_expiry(now_);
          write(*c);
        }
      }
    }
    now_ = std::max(now_, until);
  }

  // Every byte of stream `id` that `c` has, read as its owner reads.
  std::size_t read_all(Conn& c, std::int64_t id) {
    std::size_t n = 0;
    for (;;) {
      auto r = c.stream_read(id, 1 << 20);
      if (!r || r->data.empty()) break;
      n += r->data.size();
    }
    write(c);  // the owner's read is followed by a write, for the credit it frees
    return n;
  }

  void write(Conn& c) {
    c.events().clear();
    const bool server = &c == server_.get();
    LinkSink sink(server ? to_client_ : to_server_, now_, server ? sent_by_server_ : sent_by_client_);
    c.write(now_, sink, scratch_);
  }

 private:
  // What has arrived, read as one receive batch, then one write, as the endpoint does.
  void deliver(std::deque<Datagram>& q, bool to_server) {
    if (q.empty() || q.front().at > now_) return;
    while (!q.empty() && q.front().at <= now_) {
      Datagram d = std::move(q.front());
      q.pop_front();
      if (to_server && !server_) {
        server_ = Conn::accept(server_id_, server_cfg_, server_addr_, client_addr_, d.data, RetryToken{}, now_).value();
      }
      Conn& c = to_server ? *server_ : *client_;
      c.recv(to_server ? server_addr_ : client_addr_, to_server ? client_addr_ : server_addr_, d.data, now_);
    }
    write(to_server ? *server_ : *client_);
  }

  SockAddr client_addr_;
  SockAddr server_addr_;
  Settings server_cfg_;
  std::shared_ptr<Identity> server_id_;
  std::unique_ptr<Conn> client_;
  std::unique_ptr<Conn> server_;
  std::deque<Datagram> to_server_;
  std::deque<Datagram> to_client_;
  std::size_t sent_by_server_ = 0;
  std::size_t sent_by_client_ = 0;
  Timestamp now_ = now_ns();
  Bytes scratch_ = Bytes(kTxScratchBytes);
};

// A lone packet is acked as ngtcp2 acks it, at once; a short burst's ACK waits for more of the
// burst, and goes once the hold is up; a burst of more bytes than the hold keeps is acked at once.
TEST(ConnAck, ABurstsAckWaitsForMoreOfItUpToTheHold) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool acked_at_once;
  };
  const Case cases[] = {
      {"lone packet", 100, true},
      {"short burst", 5000, false},
      {"long burst", 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    ASSERT_EQ(link.client().state(), Conn::State::Established);
    ASSERT_EQ(link.server().state(), Conn::State::Established);
    const auto id = link.client().open_bidi().value();
    for (int round = 0; round < 3; ++round) {
      const Timestamp t0 = link.now();
      const std::size_t sent_before = link.sent_by_server();
      link.client().stream_write(id, Bytes(c.bytes, 'q'));
      link.write(link.client());
      // The owner reads as the bytes come, as the endpoint's reader does. The sender paces the
      // burst out, so the wait is for its last byte (well within the hold), then for the way
      // back of an ACK sent at once.
      std::size_t got = 0;
      auto read_until = [&](auto done) {
        while (!done()) {
          link.run_until(link.now() + 10 * kUs);
          got += link.read_all(link.server(), id);
        }
      };
      read_until([&] { return got >= c.bytes || link.now() >= t0 + kDelay + kAckHold / 2; });
      const Timestamp back = link.now() + kDelay + 300 * kUs;
      read_until([&] { return link.now() >= back; });
      EXPECT_EQ(got, c.bytes) << "round " << round;
      EXPECT_EQ(link.client().stream_buffered(id) == 0, c.acked_at_once) << "round " << round;
      EXPECT_EQ(link.sent_by_server() > sent_before, c.acked_at_once) << "round " << round;
      link.run_until(t0 + kDelay + kAckHold + kDelay + 10 * kUs);
      EXPECT_EQ(link.client().stream_buffered(id), 0u) << "round " << round << ": never acked";
      link.run_until(link.now() + 2 * kAckHold);
    }
  }
}

// Bulk data is not held back: the hold ends with the bytes read, so the peer's credit and ACKs
// keep up and a transfer of many windows takes a few milliseconds of the link's time, not one
// hold per window.
TEST(ConnAck, BulkDataIsNotHeldBack) {
  Link link;
  const auto id = link.client().open_bidi().value();
  constexpr std::size_t kTotal = 4 << 20;
  for (std::size_t i = 0; i < kTotal / 65536; ++i) link.client().stream_write(id, Bytes(65536, 'b'));
  link.write(link.client());
  std::size_t got = 0;
  const Timestamp t0 = link.now();
  while (got < kTotal && link.now() < t0 + 20 * kAckHold) {
    link.run_until(link.now() + 10 * kUs);
    got += link.read_all(link.server(), id);
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_LT(link.now() - t0, 10 * kAckHold);
}

// What a stream's received bytes hold, read as they come: a bulk stream's chunks stay within a
// chunk, and a little sent on a fresh stream, or after bulk once the reader has caught up, holds
// little.
TEST(ConnRecv, ChunksHoldNoMoreThanTheStreamHasShown) {
  constexpr std::size_t kChunk = 64 << 10, kLittle = 4 << 10;
  Link link;
  std::size_t biggest = 0;
  auto read_little = [&](std::int64_t id) {
    link.client().stream_write(id, Bytes{'x'});
    link.write(link.client());
    link.run_until(link.now() + 10 * kDelay);
    auto r = link.server().stream_read(id, 1 << 20);
    EXPECT_TRUE(r && r->data.size() == 1);
    return r ? r->data.capacity() : 0;
  };
  const auto fresh = link.client().open_bidi().value();
  EXPECT_LE(read_little(fresh), kLittle);

  const auto bulk = link.client().open_bidi().value();
  constexpr std::size_t kTotal = 4 << 20;
  for (std::size_t i = 0; i < kTotal / 65536; ++i) link.client().stream_write(bulk, Bytes(65536, 'b'));
  link.write(link.client());
  std::size_t got = 0;
  const Timestamp t0 = link.now();
  while (got < kTotal && link.now() < t0 + 2'000'000'000) {
    link.run_until(link.now() + 10 * kUs);
    for (;;) {
      auto r = link.server().stream_read(bulk, 1 << 20);
      if (!r || r->data.empty()) break;
      got += r->data.size();
      biggest = std::max(biggest, r->data.capacity());
    }
    link.write(link.server());
  }
  ASSERT_EQ(got, kTotal);
  EXPECT_LE(biggest, kChunk);
  EXPECT_LE(read_little(bulk), kChunk);  // the one chunk reserved after bulk
  EXPECT_LE(read_little(bulk), kLittle);
}

// A restrained conn lets its peer open only a few streams, and keeps its windows at their first
// size however fast it is read: what a peer nobody reads can park here stays small. Widened, it
// grants the full stream credit, and its windows grow with a reader that keeps up as any conn's
// do. The window is what the peer can still send once the reader stops after a fast transfer.
TEST(ConnRestraint, StreamsAndWindowsStaySmallUntilWidened) {
  struct Case {
    const char* name;
    bool restrained;
    bool widened;
    bool wide;
  };
  const Case cases[] = {
      {"plain", false, false, true},
      {"restrained", true, false, false},
      {"widened", true, true, true},
  };
  constexpr std::size_t kFirstWindow = 64 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(Settings{.restrain_accepted = c.restrained});
    if (c.widened) {
      link.server().widen();
      link.write(link.server());
      link.run_until(link.now() + 10 * kDelay);
    }
    const auto id = link.client().open_bidi().value();
    constexpr std::size_t kFast = 8 << 20, kMore = 32 << 20;
    for (std::size_t i = 0; i < (kFast + kMore) / 65536; ++i) link.client().stream_write(id, Bytes(65536, 'w'));
    link.write(link.client());
    std::size_t got = 0;
    const Timestamp t0 = link.now();
    while (got < kFast && link.now() < t0 + 2'000'000'000) {
      link.run_until(link.now() + 10 * kUs);
      got += link.read_all(link.server(), id);
    }
    ASSERT_GE(got, kFast);
    link.run_until(link.now() + 1000 * kDelay);
    const std::size_t window = link.read_all(link.server(), id);
    if (c.wide) {
      EXPECT_GT(window, 4 * kFirstWindow);
    } else {
      EXPECT_LE(window, kFirstWindow);
    }

    std::size_t streams = 1;
    while (link.client().open_bidi()) ++streams;
    EXPECT_EQ(streams, c.wide ? 128u : kRestrainedBidiStreams);
  }
}

}  // namespace
}  // namespace kiv::net::quic
