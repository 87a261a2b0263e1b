// The endpoint's datagram entry: whatever arrives on its socket (long headers, client Initials
// with or without tokens, short headers for unknown connections, version negotiation triggers)
// must neither crash it nor make it hold more than its bounds allow. The first byte picks one of
// a few loopback sources, so per-source and global bounds both come into play; the rest is the
// datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kiv/net/endpoint/endpoint.hpp"

namespace {

using namespace kiv::net;

// Sources the endpoint answers to; nobody reads them, so answers just fill and drop.
constexpr int kSources = 4;

struct Harness {
  Harness() : work(asio::make_work_guard(io)) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 1;  // a fixed key: runs stay reproducible
    EndpointConfig cfg;
    cfg.secret_key = seed;
    cfg.alpns = {std::string(kMeshAlpn), std::string(kPairAlpn)};
    cfg.relay = RelaySetting::Disabled;
    cfg.discovery_off = true;
    cfg.bind_mode = BindMode::LoopbackOnly;
    auto bound = Endpoint::bind(io, cfg);
    if (!bound) std::abort();
    ep = *bound;
    for (int k = 0; k < kSources; ++k) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(k));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
      socklen_t len = SocketAddr::capacity();
      SocketAddr a;
      ::getsockname(fd, a.data(), &len);
      a.set_size(len);
      sources.push_back(a);
    }
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::shared_ptr<Endpoint> ep;
  std::vector<SocketAddr> sources;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 1 || size > 1 + kiv::net::quic::kMaxRxDatagram) return 0;
  h.ep->inject_datagram(std::vector<std::uint8_t>(data + 1, data + size), h.sources[data[0] % kSources]);
  h.io.poll();
  return 0;
}
