#include "kiv/net/endpoint/address_book.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"

namespace kiv::net {
namespace {

using namespace testing;
using ::testing::HasSubstr;

EndpointAddr id_only(const NodeId& id) { return EndpointAddr{id, {}}; }

ConnectResult connect_by_id(const std::shared_ptr<Endpoint>& from, const NodeId& id) {
  return await(from->async_connect(id_only(id), std::string(kMeshAlpn), asio::use_future));
}

std::shared_ptr<Endpoint> bind_with(asio::io_context& io, const Key& key, BindMode mode) {
  EndpointConfig cfg;
  cfg.secret_key = key.sk;
  cfg.alpns = {std::string(kMeshAlpn)};
  cfg.relay = RelaySetting::Disabled;
  cfg.discovery_off = true;
  cfg.bind_mode = mode;
  auto ep = Endpoint::bind(io, cfg);
  if (!ep) throw std::runtime_error(ep.error().message());
  return *ep;
}

// An identity-only connect reaches an endpoint of this process until that endpoint is closed or
// dropped; then it fails as a connect, at once.
TEST(PairingLookup, AnIdAloneReachesAnEndpointOfThisProcessUntilItGoes) {
  IoThreads io;
  Key kd, kc, kx;
  auto dialer = bind_loopback(io.io, kd);
  auto closed = bind_loopback(io.io, kc);
  auto dropped = bind_loopback(io.io, kx);

  for (const auto& target : {closed, dropped}) {
    auto accepted = target->async_accept(asio::use_future);
    auto c = connect_by_id(dialer, target->node_id());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->remote_id(), target->node_id());
    EXPECT_NE(await(accepted), nullptr);
  }

  const NodeId closed_id = closed->node_id();
  const NodeId dropped_id = dropped->node_id();
  closed->close();
  // The book lets go when the endpoint goes, which is when its last handle does: handlers still
  // queued on its runtime hold it a moment after ours.
  const std::weak_ptr<Endpoint> gone = dropped;
  dropped.reset();
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!gone.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(gone.expired());
  for (const auto& id : {closed_id, dropped_id}) {
    auto c = connect_by_id(dialer, id);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), EndpointError::Kind::Connect);
    EXPECT_EQ(c.error().message(), "connect failed: no address known for endpoint " + to_hex(id));
  }
}

// Two endpoints under one key (two nodes of this process serving the same rendezvous): one
// leaving does not take the other out of the book.
TEST(PairingLookup, EndpointsSharingAnIdLeaveOneByOne) {
  IoThreads io;
  Key kd, shared;
  auto dialer = bind_loopback(io.io, kd);
  auto first = bind_loopback(io.io, shared);
  auto second = bind_loopback(io.io, shared);

  second->close();
  auto accepted = first->async_accept(asio::use_future);
  auto c = connect_by_id(dialer, shared.pk);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(await(accepted), nullptr);

  first->close();
  EXPECT_FALSE(connect_by_id(dialer, shared.pk));
}

// A wildcard socket is entered as the loopback address of its family, which a loopback-only
// dialer can reach.
TEST(PairingLookup, AWildcardEndpointIsReachedOnLoopback) {
  IoThreads io;
  Key kd, kt;
  auto dialer = bind_loopback(io.io, kd);
  auto target = bind_with(io.io, kt, BindMode::FixedPort);
  auto accepted = target->async_accept(asio::use_future);
  auto c = connect_by_id(dialer, kt.pk);
  ASSERT_TRUE(c) << c.error().message();
  auto in = await(accepted);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->remote_id(), kd.pk);
}

}  // namespace
}  // namespace kiv::net
