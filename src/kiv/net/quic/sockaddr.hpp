#pragma once
// An IP socket address (IPv4 or IPv6) as the kernel takes it. IP literals only: nothing here
// resolves names.

#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::net::quic {

class SockAddr {
 public:
  SockAddr() = default;
  // Copies `len` bytes of an AF_INET or AF_INET6 address; anything else gives an empty address.
  SockAddr(const sockaddr* sa, socklen_t len);

  // "1.2.3.4:5" or "[::1]:5" (an IPv6 scope suffix "%eth0" or "%2" is accepted inside the brackets).
  static std::optional<SockAddr> parse(std::string_view text);
  static SockAddr v4_any(std::uint16_t port);
  static SockAddr v6_any(std::uint16_t port);
  static SockAddr v4_loopback(std::uint16_t port);
  static SockAddr v6_loopback(std::uint16_t port);

  // The same text form that parse reads.
  std::string to_string() const;

  bool empty() const { return len_ == 0; }
  int family() const { return storage_.ss_family; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  bool is_unspecified() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // What a source is counted under: the family and the address without the port, of an IPv6
  // address only its first `v6_prefix_bytes` (a /64 is what one host is usually given).
  std::string host_key(std::size_t v6_prefix_bytes = 8) const;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  // For recvmsg and friends: the capacity, then the received length.
  static constexpr socklen_t capacity() { return sizeof(sockaddr_storage); }
  void set_size(socklen_t len) { len_ = len; }

  // Compares family, address, port (and IPv6 scope); padding bytes never count.
  friend bool operator==(const SockAddr& a, const SockAddr& b);
  // Of what == compares.
  std::size_t hash() const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

struct SockAddrHash {
  std::size_t operator()(const SockAddr& a) const noexcept { return a.hash(); }
};

}  // namespace kiv::net::quic
