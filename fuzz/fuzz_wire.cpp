// The small datagrams and texts a peer or a home file hands us before anything else checks
// them: an SNTP reply, a discovery who-has datagram, a socket-address text. The first byte picks
// one; what any of them accepts must read back the same once written out again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "kiv/net/endpoint/discovery.hpp"
#include "kiv/net/pairing/ntp.hpp"
#include "kiv/net/quic/sockaddr.hpp"

namespace {

using namespace kiv::net;

void sntp_reply(std::span<const std::uint8_t> in) {
  // The timestamp we sent comes from the input too, so replies that echo it are reached.
  pairing::ntp::Timestamp sent{};
  if (in.size() < sent.size()) return;
  std::memcpy(sent.data(), in.data(), sent.size());
  (void)pairing::ntp::parse_reply(in.subspan(sent.size()), sent);
}

void who_has(std::span<const std::uint8_t> in) {
  auto m = discovery::parse(in);
  if (!m) return;
  const auto again = discovery::parse(discovery::encode(*m));
  if (!again || again->kind != m->kind || again->nonce != m->nonce || again->id != m->id ||
      again->addrs != m->addrs) {
    std::abort();
  }
}

void socket_address(std::span<const std::uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  auto a = quic::SockAddr::parse(text);
  if (!a) return;
  if (text.find('\0') != std::string_view::npos) std::abort();
  auto again = quic::SockAddr::parse(a->to_string());
  if (!again || !(*again == *a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: sntp_reply(rest); break;
    case 1: who_has(rest); break;
    default: socket_address(rest); break;
  }
  return 0;
}
