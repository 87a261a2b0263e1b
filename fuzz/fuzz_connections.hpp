#pragma once
// Two loopback endpoints, ours and a fake other side's, each with a connection dialed to the
// other under one ALPN, for targets that drive a protocol over real connections.
#include <asio/use_future.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/net/endpoint/test_support_test.hpp"

struct FuzzConnections {
  kiv::net::testing::IoThreads io;
  kiv::net::testing::Key ku, kf;  // us, the fake other side
  std::shared_ptr<kiv::net::Endpoint> u = kiv::net::testing::bind_loopback(io.io, ku);
  std::shared_ptr<kiv::net::Endpoint> f = kiv::net::testing::bind_loopback(io.io, kf);
  std::shared_ptr<kiv::net::Connection> f_out, u_in;  // the fake dialed us
  std::shared_ptr<kiv::net::Connection> u_out, f_in;  // we dialed the fake

  explicit FuzzConnections(std::string_view alpn) : alpn_(alpn) { connect(); }
  ~FuzzConnections() { close(); }
  FuzzConnections(const FuzzConnections&) = delete;
  FuzzConnections& operator=(const FuzzConnections&) = delete;

  // Connections are used for a while and then replaced, so what streams leave behind on them
  // does not pile up over a long run.
  void next_input() {
    if (++inputs_ % 256 != 0) return;
    close();
    connect();
  }

 private:
  void close() {
    for (auto* c : {&f_out, &u_in, &u_out, &f_in}) {
      if (*c) (*c)->close(0, "");
      c->reset();
    }
  }
  void connect() {
    using kiv::net::testing::await;
    auto a = u->async_accept(asio::use_future);
    auto d = await(f->async_connect(u->addr(), alpn_, asio::use_future));
    if (!d) std::abort();
    f_out = *d;
    u_in = await(a);
    auto b = f->async_accept(asio::use_future);
    auto e = await(u->async_connect(f->addr(), alpn_, asio::use_future));
    if (!e) std::abort();
    u_out = *e;
    f_in = await(b);
  }

  std::string alpn_;
  int inputs_ = 0;
};
