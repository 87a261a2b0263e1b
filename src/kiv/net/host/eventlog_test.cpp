#include "kiv/net/host/eventlog.hpp"

#include <sys/socket.h>

#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/json/record.hpp"
#include "kiv/net/host/nethost_test_util_test.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/transport.hpp"

namespace kiv::net {
namespace {

using testing::Inbox;
using ::testing::ElementsAre;

std::uint64_t presence_seq(const proto::Envelope& e) {
  auto p = json::from_value<proto::NetPresenceEvent>(e.payload);
  if (!p) throw std::runtime_error("bad presence payload");
  return p->seq;
}

// The presence log replays what it still keeps from the asked number, then follows live; a new
// subscriber takes over from its own number, and an unsubscribe by the one it replaced changes
// nothing.
TEST(PresenceLog, ReplayWindowTakeoverAndStaleUnsubscribe) {
  auto registry = std::make_shared<DeliveryRegistry>();
  auto log = std::make_shared<PresenceLog>(2, registry);
  for (std::uint64_t c = 0; c < 3; ++c) log->push("connected", c, "ab");

  Inbox one, two;
  auto w1 = one.writer();
  auto w2 = two.writer();
  log->subscribe(w1, 0);  // 0 is forgotten: 1 and 2 are kept
  EXPECT_EQ(presence_seq(one.next()), 1u);
  EXPECT_EQ(presence_seq(one.next()), 2u);
  log->push("disconnected", 0, "ab");
  EXPECT_EQ(presence_seq(one.next()), 3u);

  log->subscribe(w2, 99);  // beyond the end: live from here
  log->unsubscribe(w1);
  const std::string longer(65, 'c');  // longer than a node id
  log->push("connected", 4, longer);
  auto e = two.next();
  EXPECT_EQ(e.kind, proto::kind::net_presence_event);
  EXPECT_EQ(presence_seq(e), 4u);
  EXPECT_EQ(one.received(), 3u);
  EXPECT_THAT(log->events(), ElementsAre(proto::NetPresenceEvent{3, "disconnected", 0, "ab"},
                                         proto::NetPresenceEvent{4, "connected", 4, longer}));
  registry->shutdown();
}

// Producers on several threads write small events to an idle subscriber themselves and leave
// the rest to its deliverer. Over a real socket with a small buffer (so writes are refused or go
// out in part), every stream's events still arrive once each, in order and whole.
TEST(StreamLog, ProducersAndTheDelivererKeepEachStreamInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  proto::transport::Connection ours{platform::LocalStream(platform::Fd(fds[0]))};
  proto::transport::Connection theirs{platform::LocalStream(platform::Fd(fds[1]))};
  ASSERT_TRUE(theirs.set_read_bound(std::chrono::duration_cast<std::chrono::microseconds>(testing::kWait)));
  auto [recv, send] = std::move(ours).split();
  auto writer = std::make_shared<proto::ConnectionWriter>(std::move(send));

  constexpr std::uint64_t kStreams = 3;
  constexpr std::uint64_t kEvents = 1500;
  auto registry = std::make_shared<DeliveryRegistry>();
  std::vector<std::shared_ptr<StreamLog>> logs;
  for (std::uint64_t id = 0; id < kStreams; ++id) {
    logs.push_back(std::make_shared<StreamLog>(id, kLogCapacity, registry));
    logs.back()->subscribe(writer, 0);
  }
  // Event i of a stream: its number, padded to 1000 bytes, and every seventh time to 3000, which
  // the small socket takes only in part.
  auto body = [](std::uint64_t i) {
    std::string text = std::to_string(i) + ";";
    text.resize(i % 7 == 0 ? 3000 : 1000, 'x');
    return text;
  };
  // The reader counts what arrived; every fourth event a producer waits until its stream has been
  // read up to it, so the next one finds the deliverer idle and goes out from the producer.
  std::array<std::atomic<std::uint64_t>, kStreams> got{};
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    std::uint64_t ended = 0;
    while (ended < kStreams && !failed) {
      auto f = proto::codec::read_frame(theirs);
      if (!f) {
        ADD_FAILURE() << f.error().text();
        break;
      }
      if (f->kind == proto::kind::net_stream_eof) {
        auto e = json::from_value<proto::NetStreamEof>(f->payload);
        EXPECT_TRUE(e && got.at(e->stream_id) == kEvents);
        ++ended;
        continue;
      }
      auto d = json::from_value<proto::NetStreamData>(f->payload);
      const bool in_order = d && d->stream_id < kStreams && d->seq == got.at(d->stream_id);
      auto raw = proto::decode_b64(in_order ? d->data_b64 : std::string());
      if (!in_order || !raw || std::string(raw->begin(), raw->end()) != body(d->seq)) {
        ADD_FAILURE() << "stream " << (d ? d->stream_id : 0) << ": seq " << (d ? d->seq : 0) << " out of order";
        failed = true;
        break;
      }
      ++got.at(d->stream_id);
    }
    theirs.shutdown();  // a writer blocked on this socket fails instead of waiting
  });
  std::vector<std::thread> producers;
  for (std::uint64_t id = 0; id < kStreams; ++id) {
    producers.emplace_back([&, id] {
      for (std::uint64_t i = 0; i < kEvents; ++i) {
        if (i % 4 == 0) {
          const auto until = std::chrono::steady_clock::now() + testing::kWait;
          while (got.at(id) < i && !failed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
        const std::string text = body(i);
        logs[id]->push_data(std::make_shared<const quic::Bytes>(text.begin(), text.end()));
      }
      logs[id]->finish();
    });
  }
  for (auto& t : producers) t.join();
  reader.join();
  for (std::uint64_t id = 0; id < kStreams; ++id) EXPECT_EQ(got.at(id), kEvents);
  registry->shutdown();
}

}  // namespace
}  // namespace kiv::net
