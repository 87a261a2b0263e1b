// IP socket addresses (sockaddr.hpp): parsing literals, their text and ports, and what kind of
// address each is.

#include "kiv/net/quic/sockaddr.hpp"
#include "kiv/store/text.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kiv::net::quic {

// Keeps an IPv4 or IPv6 address in one sockaddr_storage, in the kernel's own layout, and turns it
// to and from text. The parser and the any and loopback builders each fill a zeroed sockaddr_in or
// sockaddr_in6 and pass it to this constructor, which copies it and sets the length. The queries
// then branch on the family found in the storage; an input refused here leaves family and length
// at 0. Ports and IPv4 addresses stay in network byte order and are swapped only where a number is
// needed.
SockAddr::SockAddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&storage_, sa, sizeof(sockaddr_in));
    len_ = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&storage_, sa, sizeof(sockaddr_in6));
    len_ = sizeof(sockaddr_in6);
  }
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  return store::parse_decimal<std::uint16_t>(s);
}

}  // namespace

// An opening bracket selects IPv6, anything else is tried as IPv4, and both forms need a port.
// Each failure gives nullopt, with no partly filled address.
std::optional<SockAddr> SockAddr::parse(std::string_view text) {
  // inet_pton and if_nametoindex read C strings: a NUL would cut the text short unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // Tests the length before looking at the colon: in "[::1]" the bracket is at 4 and the size is
    // 5, so the text is refused without reading past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    // inet_pton takes no zone suffix, so it is cut off the host first: "fe80::1%2" becomes
    // "fe80::1" with scope 2. A number is tried before a name and need not match an interface
    // present on this machine.
    if (auto pct = host.find('%'); pct != std::string::npos) {
      std::string zone = host.substr(pct + 1);
      host.resize(pct);
      if (zone.empty()) return std::nullopt;
      if (const auto numeric = store::parse_decimal<unsigned>(zone)) {
        scope = *numeric;
      } else {
        // if_nametoindex gives 0 for an unknown name; letting that through would silently turn a
        // mistyped zone into no scope at all.
        scope = if_nametoindex(zone.c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(*port);
    sa.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    return SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // Splits at the last colon. An IPv6 literal without brackets, such as "::1:5", leaves "::1" as
  // the host, which inet_pton refuses as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

SockAddr SockAddr::v4_any(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  return SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

SockAddr SockAddr::v6_any(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  return SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

SockAddr SockAddr::v4_loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // INADDR_LOOPBACK is a host-order number, 0x7f000001; without the swap a little-endian machine
  // would store 1.0.0.127.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

SockAddr SockAddr::v6_loopback(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // in6addr_loopback is already a byte array in network order, so unlike the IPv4 constant it
  // takes no swap.
  sa.sin6_addr = in6addr_loopback;
  return SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::string SockAddr::to_string() const {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sa->sin_port));
  }
  if (family() == AF_INET6) {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    // The scope is written as a number, not an interface name, so parse can read the text back
    // even where that interface does not exist. A scope of 0 means none and is left out.
    if (sa->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, sa->sin6_scope_id, ntohs(sa->sin6_port));
    return fmt::format("[{}]:{}", buf, ntohs(sa->sin6_port));
  }
  return "(none)";
}

std::uint16_t SockAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

// Builds a key of raw bytes, not text. The leading "4" or "6" keeps the families apart even where
// their address bytes agree. With 8 prefix bytes, 2001:db8:0:1::5 and 2001:db8:0:1::9 share one
// key. The cap of 16 keeps a larger prefix from reading past the address.
std::string SockAddr::host_key(std::size_t v6_prefix_bytes) const {
  if (family() == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr;
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in), sizeof in);
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
  return std::string("6") + std::string(reinterpret_cast<const char*>(&in6), std::min<std::size_t>(v6_prefix_bytes, 16));
}

// Changes nothing on an empty address, which has no family to say where the port lies.
void SockAddr::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

bool SockAddr::is_unspecified() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
  }
  // An empty address names no host either, so it counts as unspecified.
  return true;
}

bool SockAddr::is_loopback() const {
  if (family() == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr) >> 24) == 127;
  if (family() == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
  return false;
}

bool operator==(const SockAddr& a, const SockAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  // With neither IP family there are no fields to compare, so two empty addresses are equal by
  // their zero lengths.
  return a.len_ == b.len_;
}

// Has to draw only on what operator== compares, or equal addresses could land in different
// buckets. The family starts at bit 32, the port fills the low 16 bits and the scope is mixed in
// from bit 16. The port stays in network order, which does no harm as long as both sides do the
// same.
std::size_t SockAddr::hash() const {
  std::string_view bytes;
  std::uint64_t extra = static_cast<std::uint64_t>(family()) << 32;
  if (family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&storage_);
    bytes = {reinterpret_cast<const char*>(&x->sin_addr), sizeof x->sin_addr};
    extra |= x->sin_port;
  } else if (family() == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&storage_);
    bytes = {reinterpret_cast<const char*>(&x->sin6_addr), sizeof x->sin6_addr};
    extra |= x->sin6_port ^ (static_cast<std::uint64_t>(x->sin6_scope_id) << 16);
  } else {
    extra |= len_;
  }
  return std::hash<std::string_view>{}(bytes) ^ std::hash<std::uint64_t>{}(extra);
}

}  // namespace kiv::net::quic
