// An endpoint in a process of its own, for the lookup tests: binds loopback-only under a fresh
// key, with discovery on when the first argument is "on", prints its id and serves until its
// standard input ends.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "kiv/net/endpoint/endpoint.hpp"

int main(int argc, char** argv) {
  using namespace kiv::net;
  alarm(120);  // never outlives a test that lost track of it
  if (sodium_init() < 0) return 1;
  std::array<std::uint8_t, 64> sk{};
  NodeId pk{};
  crypto_sign_keypair(pk.data(), sk.data());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  EndpointConfig cfg;
  cfg.secret_key = sk;
  cfg.alpns = {std::string(kMeshAlpn)};
  cfg.relay = RelaySetting::Disabled;
  cfg.discovery_off = !(argc > 1 && std::string_view(argv[1]) == "on");
  cfg.bind_mode = BindMode::LoopbackOnly;
  auto ep = Endpoint::bind(io, cfg);
  int rc = 0;
  if (ep) {
    std::printf("%s\n", (*ep)->node_id_hex().c_str());
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    (*ep)->close();
    ep->reset();
  } else {
    std::fprintf(stderr, "%s\n", ep.error().message().c_str());
    rc = 1;
  }
  work.reset();
  io.stop();
  runner.join();
  return rc;
}
