// A node brought up and stopped again and again in one process: after each stop the process
// holds the threads and descriptors it held before, the socket file is gone and no program of a
// session is left.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/json/record.hpp"
#include "kiv/net/host/nethost.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/procs_test.hpp"
#include "kiv/platform/stray_test.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::Envelope;
using proto::transport::Connection;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}
std::size_t thread_count() { return entries("/proc/self/task"); }
std::size_t fd_count() { return entries("/proc/self/fd"); }

// Whether a process of group `pgid` still runs. A zombie has ended: an orphan of the group
// stays one until init reaps it, which may take a while.
bool group_alive(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  for (const auto& p : platform::testing::processes()) {
    if (p.pgrp == pgid && p.state != 'Z') return true;
  }
  return false;
}

// Looks every few milliseconds: a loop that only yields would take a core from what it waits on.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

net::NetHostConfig loopback_config() {
  return net::NetHostConfig{.relay_mode = net::RelaySetting::Disabled,
                            .node_key = store::NodeKey::generate(),
                            .seed_source = nullptr,
                            .bind_mode = net::BindMode::LoopbackOnly,
                            .port = 0,
                            .discovery_off = true};
}

Connection brain_connection(const std::string& name) {
  auto c = proto::transport::connect(name);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->set_read_bound(platform::generous(10s)));
  EXPECT_TRUE(proto::transport::send_hello(*c, proto::Role::Brain));
  return std::move(*c);
}

// One life of a node with everything that could keep a stop from ending: a loopback host that a
// second node dialed, a session whose program has a child in its group and floods its output,
// and a client that stops reading both that output and the host's presence events.
void one_life(const fs::path& dir, std::size_t threads_before, std::size_t fds_before) {
  auto host = net::NetHost::start(loopback_config());
  ASSERT_TRUE(host) << host.error().text();
  auto addr = net::EndpointAddr::from_json((*host)->addr_value());
  ASSERT_TRUE(addr);
  const std::string name = platform::testing::test_socket_name("kivstop");
  auto bound = Broker::bind(name, dir / "effects.log", std::move(*host));
  ASSERT_TRUE(bound) << bound.error().text();
  ServedBroker served(std::move(*bound));
  const fs::path socket = served->socket_path();

  auto peer = net::NetHost::start(loopback_config());
  ASSERT_TRUE(peer) << peer.error().text();
  auto dialed = (*peer)->dial(*addr);
  ASSERT_TRUE(dialed) << dialed.error().text();

  std::optional<Connection> spawner = brain_connection(name);
  ASSERT_TRUE(proto::codec::write_frame(*spawner, Envelope::make(proto::kind::net_presence_subscribe,
                                                                 json::Value{{"from_seq", 0}})));
  const proto::SpawnReq flood{"sh", {"-c", "sleep 600 & exec yes flood"}, 24, 80, "", {}, {}, {}};
  ASSERT_TRUE(proto::codec::write_frame(*spawner, Envelope::make(proto::kind::spawn, json::to_value(flood))));
  std::optional<Envelope> reply;
  while (!reply || reply->kind == proto::kind::net_presence_event) {
    auto f = proto::codec::read_frame(*spawner);
    ASSERT_TRUE(f) << f.error().text();
    reply = std::move(*f);
  }
  ASSERT_EQ(reply->kind, proto::kind::spawned) << reply->payload.dump();
  const auto pid = static_cast<pid_t>(reply->payload["pid"].get<std::uint64_t>());
  // From here the spawner reads nothing: the session's output fills its socket.
  ASSERT_TRUE(eventually([&] { return served->thread_count() >= 5; }, platform::generous(10s)));

  served.stop();
  EXPECT_EQ(served->thread_count(), 0u);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(eventually([&] { return !group_alive(pid); }, platform::generous(10s)))
      << "a program of the session's group outlived the stop";

  peer->reset();
  // The stopped broker is still held: its threads went with the stop, the peer's with its drop.
  // A joined thread leaves the task list a moment after its join returns.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }, platform::generous(10s)))
      << thread_count() << " threads, " << threads_before << " before";
  served = ServedBroker();
  spawner.reset();
  EXPECT_EQ(fd_count(), fds_before);
}

TEST(BrokerStop, ANodeComesUpAndGoesDownTwentyTimesLeavingNothing) {
  store::testing::TempDir dir;
  store::testing::ScopedEnv env;
  env.set("KIV_HOME", (dir.path() / "home").string());
  // ThreadSanitizer starts a thread of its own with the process's first thread; that one
  // belongs in the baseline.
  std::thread([] {}).join();
  const std::size_t threads = thread_count();
  const std::size_t fds = fd_count();
  for (int life = 0; life < 20; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    one_life(dir.path(), threads, fds);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

// What a daemonizing tool leaves: a helper in a session of its own, out of the reach of the
// group kill, that reads the session's terminal. The stop hangs the terminal up instead of
// waiting for it: the helper reads the end of its input, and no thread of ours waits for it.
TEST(BrokerStop, AHelperThatLeftTheSessionHoldsNoThread) {
  store::testing::TempDir dir;
  store::testing::ScopedEnv env;
  env.set("KIV_HOME", (dir.path() / "home").string());
  platform::testing::StrayHelper stray(dir.path() / "helper.pid");
  const fs::path ended = dir.path() / "helper.ended";
  diag::Capture diags;
  const std::string name = platform::testing::test_socket_name("kivstop");
  auto bound = Broker::bind_without_net(name, dir.path() / "effects.log");
  ASSERT_TRUE(bound) << bound.error().text();
  ServedBroker served(std::move(*bound));

  std::optional<Connection> spawner = brain_connection(name);
  // A background job's input is /dev/null unless redirected: the terminal goes in as fd 3.
  const std::string helper = "exec 3<&0; trap '' HUP; setsid sh -c 'echo $$ > \"$1\"; while read -r l; do :; done; : > \"$2\"' sh " +
                             stray.pid_file().string() + " " + ended.string() + " <&3 & wait";
  const proto::SpawnReq spawn{"sh", {"-c", helper}, 24, 80, "", {}, {}, {}};
  ASSERT_TRUE(proto::codec::write_frame(*spawner, Envelope::make(proto::kind::spawn, json::to_value(spawn))));
  auto reply = proto::codec::read_frame(*spawner);
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->kind, proto::kind::spawned) << reply->payload.dump();
  ASSERT_TRUE(eventually([&] { return stray.started(); }, platform::generous(10s)));

  served.stop();
  EXPECT_EQ(served->thread_count(), 0u);
  for (const auto& line : diags.lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("BROKER_STOP")));
  EXPECT_TRUE(eventually([&] { return fs::exists(ended); }, platform::generous(10s)))
      << "the helper's terminal was not hung up";
}

// A stop ends serve() at once, and a second stop (or one of a broker never served) returns.
TEST(BrokerStop, IdempotentAndWithoutServe) {
  store::testing::TempDir dir;
  const std::string name = platform::testing::test_socket_name("kivstop");
  auto idle = Broker::bind_without_net(name, dir.path() / "idle.log");
  ASSERT_TRUE(idle);
  (*idle)->stop();
  (*idle)->stop();
  EXPECT_EQ((*idle)->serve().text(), kBrokerStopped);
  EXPECT_FALSE(fs::exists((*idle)->socket_path()));
  // The name is free again: a broker of the same home binds it.
  auto again = Broker::bind_without_net(name, dir.path() / "idle.log");
  EXPECT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace kiv::broker
